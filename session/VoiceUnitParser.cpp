#include "session/VoiceUnitParser.h"

uint32_t CVoiceUnitParser::Wanted() const { return m_bBroken ? 0 : m_uExpected - m_uGot; }

bool CVoiceUnitParser::Feed(const unsigned char* data, int n, EventSink sink, void* user)
{
    if (m_bBroken)
        return false;
    if (data == nullptr || n <= 0)
        return true;
    while (n > 0) {
        const uint32_t missing = m_uExpected - m_uGot;
        const uint32_t take = static_cast<uint32_t>(n) < missing ? static_cast<uint32_t>(n) : missing;
        if (m_bHeader) {
            for (uint32_t i = 0; i < take; ++i)
                m_aHead[m_uGot + i] = data[i];
            m_uGot += take;
            if (m_uGot == m_uExpected) {
                const uint32_t length = (uint32_t(m_aHead[0]) << 24) | (uint32_t(m_aHead[1]) << 16) |
                                        (uint32_t(m_aHead[2]) << 8) | uint32_t(m_aHead[3]);
                m_uGot = 0;
                if (length > kMaxUnitLength) {
                    m_bBroken = true;
                    if (sink != nullptr)
                        sink(kLost, nullptr, 0, user);
                    return false;
                }
                if (length != 0) { // an empty unit has no body: the next header follows
                    m_bHeader = false;
                    m_uExpected = length;
                }
            }
        } else {
            if (sink != nullptr)
                sink(kAudio, data, static_cast<int>(take), user);
            m_uGot += take;
            if (m_uGot == m_uExpected) {
                m_bHeader = true;
                m_uExpected = kHeaderLength;
                m_uGot = 0;
            }
        }
        data += take;
        n -= static_cast<int>(take);
    }
    return true;
}
