/*
 * Cuts complete frames out of a byte stream by appending each chunk to one buffer and walking it
 * from the front. Push tests the current position with FrameStartsAt, hands a whole frame to the
 * sink, and searches forward byte by byte where no frame starts. The unread rest is moved to the
 * buffer's front, so the next Push begins at offset 0 again. Allocate has to succeed before Push
 * can hold anything.
 */
#include "play/FrameAssembler.h"

#include "runtime/OsaThread.h"

#include <cstring>
#include <new>

bool CFrameAssembler::Allocate()
{
    m_pTcpBuf.reset();
    m_pTcpBuf.reset(new (std::nothrow) unsigned char[static_cast<size_t>(m_iCapacity)]);
    m_iTcpDataLen = 0;
    return m_pTcpBuf != nullptr;
}

void CFrameAssembler::Free()
{
    m_pTcpBuf.reset();
    m_iTcpDataLen = 0;
}

bool CFrameAssembler::FrameStartsAt(const unsigned char* p) const
{
    static const unsigned char kMarkA[4] = {0x55, 0x66, 0x77, 0x88};
    static const unsigned char kMarkB[4] = {0x11, 0x22, 0x33, 0x44};
    if (p[0] != 0x03 && p[0] != 0x24)
        return false;
    if (p[1] != 0 && p[1] != 2 && p[1] != 4)
        return false;
    if (std::memcmp(p + 12, kMarkB, 4) != 0) {
        if (std::memcmp(p + 12, kMarkA, 4) != 0)
            return false;
        if (m_eRule == MarkRule::RtspTcp && !(p[0] == 0x03 && p[1] == 0))
            return false;
    }
    // A frame shorter than its mark area cannot be one.
    const unsigned length = static_cast<unsigned>(p[2]) | (static_cast<unsigned>(p[3]) << 8);
    // The minimum of 16 also makes Push advance with each frame and gives the sink at least 12
    // bytes.
    return length >= kFrameMarkSize;
}

void CFrameAssembler::Push(const unsigned char* data, uint32_t length, FRAME_SINK sink, void* user)
{
    unsigned char* buf = m_pTcpBuf.get();
    if (!buf || !data)
        return;
    // With a capacity of 100 and 60 bytes held, 39 more fit and 40 are dropped.
    if (static_cast<uint64_t>(length) >= static_cast<uint64_t>(m_iCapacity - m_iTcpDataLen))
        return;
    std::memcpy(buf + m_iTcpDataLen, data, length);
    m_iTcpDataLen += static_cast<int>(length);

    int p = 0;
    for (;;) {
        const int held = m_iTcpDataLen - p;
        if (held < kFrameMarkSize)
            break;
        if (FrameStartsAt(buf + p)) {
            // Length bytes 20 01 (hex) give 0x0120 = 288: the loop waits until 288 bytes are held,
            // then the sink gets 284.
            const int frameLen = buf[p + 2] | (buf[p + 3] << 8);
            if (frameLen > held)
                break;
            sink(user, buf + p + 4, frameLen - 4);
            p += frameLen;
            continue;
        }
        int i = 1;
        // The bound keeps 16 bytes readable at each tested offset: with 20 held, i runs from 1 to
        // 4, and reaching 5 means nothing was found.
        while (i < held - (kFrameMarkSize - 1) && !FrameStartsAt(buf + p + i))
            ++i;
        if (m_iResyncPauseMs > 0)
            OSA_Sleep(m_iResyncPauseMs);
        if (i < held - (kFrameMarkSize - 1)) {
            p += i;
            continue;
        }
        // No frame start: only the last 15 bytes may still begin one.
        p = m_iTcpDataLen - (kFrameMarkSize - 1);
        break;
    }
    // The ranges may overlap, hence memmove. It runs after the sink calls because their packets
    // point into this buffer.
    if (p > 0) {
        std::memmove(buf, buf + p, static_cast<size_t>(m_iTcpDataLen - p));
        m_iTcpDataLen -= p;
    }
}
