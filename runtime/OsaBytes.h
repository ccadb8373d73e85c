// Big-endian (network order) integers in byte buffers, for the binary records devices send.
// The caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t OSA_GetBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t OSA_GetBe32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void OSA_PutBe16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void OSA_PutBe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
