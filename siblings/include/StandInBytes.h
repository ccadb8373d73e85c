// Byte helpers that the stand-ins share: the big-endian (network order) integers of RTP, RTCP,
// interleaved frames and aggregation packets, and the hexadecimal text of bytes (digests,
// nonces, stream heads in the describe message). The caller has checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline uint16_t KvGetBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t KvGetBe32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void KvPutBe16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Two hexadecimal digits a byte, upper-case unless lower is set.
inline std::string KvHexText(const unsigned char* p, size_t n, bool lower = false)
{
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
