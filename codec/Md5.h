// MD5 digest (RFC 1321). Md5Hex gives the lower-case hexadecimal form used by Digest
// authorisation; the context functions are the RFC steps it is built from.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t count[2];        // bit count of the input so far, low word first
    uint32_t state[4];        // A, B, C, D
    unsigned char buffer[64]; // input block being filled
    unsigned char digest[16];
};

// Count 0 and the RFC 1321 initial state.
void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, size_t len);
// Pads (0x80, zeros to 56 modulo 64, the 64-bit bit count low word first), writes the 16-byte
// digest to digest and to context->digest.
void Md5Final(unsigned char digest[16], Md5Context* context);

// The digest of len bytes of data as 32 lower-case hexadecimal digits and a NUL (33 bytes).
// Does nothing when out is NULL, or data is NULL with len above 0.
void Md5Hex(const void* data, size_t len, char out[33]);
