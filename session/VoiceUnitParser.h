// The framed receive channel of voice talk as a pure state machine: bytes go in as they were
// read, audio pieces and a loss come out. A unit is a 4-byte big-endian length L followed by
// L audio bytes; the body is handed on in the pieces in which it arrives, never reassembled.
#pragma once

#include <cstdint>

class CVoiceUnitParser {
public:
    static constexpr int kHeaderLength = 4;
    // A unit longer than this cannot be audio: the stream is taken as broken.
    static constexpr uint32_t kMaxUnitLength = 1024 * 1024;

    enum Event { kAudio = 0, kLost = 1 };
    // Receives each event: kAudio with a piece of body (valid only during the call), kLost
    // once with no data when the stream is broken.
    typedef void (*EventSink)(int event, const unsigned char* data, int length, void* user);

    // Bytes still missing of the header or body being read: what the next read may ask for.
    // 0 only after the stream has broken.
    uint32_t Wanted() const;
    // Takes n bytes read from the channel (any n; more than Wanted() runs into the next units).
    // An empty unit is skipped; a length above kMaxUnitLength breaks the stream. Returns false
    // once the stream is broken (kLost has then been delivered, and later input is ignored).
    bool Feed(const unsigned char* data, int n, EventSink sink, void* user);
    bool Broken() const { return m_bBroken; }
    bool ExpectingHeader() const { return m_bHeader; }

private:
    bool m_bHeader = true;
    bool m_bBroken = false;
    uint32_t m_uExpected = kHeaderLength;
    uint32_t m_uGot = 0;
    unsigned char m_aHead[kHeaderLength] = {};
};
