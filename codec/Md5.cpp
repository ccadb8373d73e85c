// MD5 (RFC 1321).
#include "codec/Md5.h"

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t Load32Le(const unsigned char* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void Store32Le(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The four round functions in forms that need no NOT where one can be avoided.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)

// The block transform over nblocks consecutive 64-byte blocks.
void Transform(uint32_t state[4], const unsigned char* block, size_t nblocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; nblocks > 0; --nblocks, block += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = Load32Le(block + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

} // namespace

void Md5Init(Md5Context* context)
{
    if (context == nullptr)
        return;
    memset(context, 0, sizeof(*context));
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
}

void Md5Update(Md5Context* context, const void* data, size_t len)
{
    if (context == nullptr || len == 0 || data == nullptr)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const size_t index = (context->count[0] >> 3) & 63;
    // The bit count is kept modulo 2^64, as the padding carries it.
    const uint64_t bits = ((uint64_t{context->count[1]} << 32) | context->count[0]) + (uint64_t{len} << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t i = 0;
    const size_t room = 64 - index;
    if (len >= room) {
        if (index != 0) {
            memcpy(context->buffer + index, in, room);
            Transform(context->state, context->buffer, 1);
            i = room;
        }
        const size_t blocks = (len - i) / 64;
        Transform(context->state, in + i, blocks);
        i += blocks * 64;
        memcpy(context->buffer, in + i, len - i);
    } else {
        memcpy(context->buffer + index, in, len);
    }
}

void Md5Final(unsigned char digest[16], Md5Context* context)
{
    if (context == nullptr)
        return;
    unsigned char bits[8];
    Store32Le(bits, context->count[0]);
    Store32Le(bits + 4, context->count[1]);
    static const unsigned char kPadding[64] = {0x80};
    const size_t index = (context->count[0] >> 3) & 63;
    const size_t padLen = index < 56 ? 56 - index : 120 - index;
    Md5Update(context, kPadding, padLen);
    Md5Update(context, bits, 8);
    for (int i = 0; i < 4; ++i)
        Store32Le(context->digest + 4 * i, context->state[i]);
    if (digest != nullptr)
        memcpy(digest, context->digest, 16);
}

void Md5Hex(const void* data, size_t len, char out[33])
{
    if (out == nullptr || (data == nullptr && len > 0))
        return;
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, data, len);
    unsigned char digest[16];
    Md5Final(digest, &context);
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[32] = '\0';
}
