// Reassembly of the framed byte stream that both stream transports may receive in chunks of any
// size: a frame is a 4-byte prefix (bytes 0-1 recognise it, bytes 2-3 hold the frame length L,
// prefix included, as an unsigned 16-bit little-endian value), the packet, and a mark at frame
// bytes 12-15. Complete frames go to the sink without their prefix; an incomplete one waits at
// the buffer's start for the next chunk; bytes before a frame start are dropped.
//
// One thread at a time calls Push (the owner serialises Allocate, Free and Push).
#pragma once

#include <cstdint>
#include <memory>

class CFrameAssembler {
public:
    static constexpr int kFrameMarkSize = 16; // bytes that recognise a frame start; L below it is none

    // Which prefix bytes each mark needs. The mark 11 22 33 44 counts after 0x03 or 0x24
    // followed by 0, 2 or 4 in both. The private protocol accepts 55 66 77 88 after the same
    // prefixes; RTSP transfer mode 1 only after 0x03, 0 (its devices send nothing else there).
    enum class MarkRule {
        AnyPrefix,
        RtspTcp,
    };

    // The packet of a complete frame (L - 4 bytes), valid during the call.
    typedef void (*FRAME_SINK)(void* user, unsigned char* packet, int length);

    CFrameAssembler(int capacity, MarkRule rule) : m_iCapacity(capacity), m_eRule(rule) {}

    // A new, empty buffer of the capacity (the old one is freed first); false when none can be had.
    bool Allocate();
    // Frees the buffer and forgets the bytes held; a Push without a buffer drops its chunk.
    void Free();
    bool HasBuffer() const { return m_pTcpBuf != nullptr; }
    int Held() const { return m_iTcpDataLen; }
    const unsigned char* HeldBytes() const { return m_pTcpBuf.get(); }
    int Capacity() const { return m_iCapacity; }

    // Appends a chunk and delivers every complete frame. A chunk that does not fit (length at
    // least the capacity minus the bytes held) is dropped; the bytes held stay.
    void Push(const unsigned char* data, uint32_t length, FRAME_SINK sink, void* user);
    // A frame starts at p (at least kFrameMarkSize bytes readable there).
    bool FrameStartsAt(const unsigned char* p) const;

    // The pause after each resynchronisation (1 ms, which yields to the sender); fuzzers set 0.
    void SetResyncPauseMs(int ms) { m_iResyncPauseMs = ms; }

private:
    const int m_iCapacity;
    const MarkRule m_eRule;
    int m_iResyncPauseMs = 1;
    std::unique_ptr<unsigned char[]> m_pTcpBuf;
    int m_iTcpDataLen = 0;
};
