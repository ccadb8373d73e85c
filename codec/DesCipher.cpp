// The double-block DES cipher. DES itself works on two 32-bit words: the S-boxes are merged
// with the P permutation into eight tables of 64 words, the initial and final permutations
// are done by shift-and-mask exchanges, and each round's subkey is kept as two words laid out
// so that a round needs two rotations, two XORs and eight table lookups.
#include "codec/DesCipher.h"

#include <cstring>

namespace {

// Key schedule tables, bit numbers counted from 1 at the most significant bit.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Running sums of the left-rotation schedule 1,1,2,2,2,2,2,2,1,2,2,2,2,2,2,1.
constexpr uint8_t kTotalRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
// Mask of bit j (0..7) of a key byte, most significant bit first.
constexpr uint8_t kByteBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The S-boxes followed by P: sp[j][v] is P applied to S-box j's output for the 6 bits v,
// placed in that box's 4 output bits.
struct SpTables {
    uint32_t sp[8][64];
    constexpr SpTables() : sp()
    {
        for (int j = 0; j < 8; ++j) {
            for (int v = 0; v < 64; ++v) {
                const int row = ((v >> 4) & 2) | (v & 1);
                const int col = (v >> 1) & 15;
                const uint32_t s = uint32_t{kS[j][row * 16 + col]} << (28 - 4 * j);
                uint32_t p = 0;
                for (int i = 0; i < 32; ++i) {
                    if (s & (0x80000000u >> (kP[i] - 1)))
                        p |= 0x80000000u >> i;
                }
                sp[j][v] = p;
            }
        }
    }
};
constexpr SpTables kSp;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }

inline uint32_t Load32Be(const unsigned char* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Store32Be(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void SwapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask)
{
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// The initial permutation of the block held in l, r; the final permutation is its inverse.
inline void InitialPermutation(uint32_t& l, uint32_t& r)
{
    SwapBits(l, r, 4, 0x0f0f0f0fu);
    SwapBits(l, r, 16, 0x0000ffffu);
    SwapBits(r, l, 2, 0x33333333u);
    SwapBits(r, l, 8, 0x00ff00ffu);
    SwapBits(l, r, 1, 0x55555555u);
}

inline void FinalPermutation(uint32_t& l, uint32_t& r)
{
    SwapBits(l, r, 1, 0x55555555u);
    SwapBits(r, l, 8, 0x00ff00ffu);
    SwapBits(r, l, 2, 0x33333333u);
    SwapBits(l, r, 16, 0x0000ffffu);
    SwapBits(l, r, 4, 0x0f0f0f0fu);
}

// The round function f(r, k) with k as the two words of SetKey.
inline uint32_t RoundF(uint32_t r, uint32_t ka, uint32_t kb)
{
    const uint32_t x = Rotr(r, 27) ^ ka;
    const uint32_t y = Rotr(r, 23) ^ kb;
    return kSp.sp[0][x & 63] ^ kSp.sp[6][(x >> 8) & 63] ^ kSp.sp[4][(x >> 16) & 63] ^ kSp.sp[2][(x >> 24) & 63] ^
           kSp.sp[1][y & 63] ^ kSp.sp[7][(y >> 8) & 63] ^ kSp.sp[5][(y >> 16) & 63] ^ kSp.sp[3][(y >> 24) & 63];
}

} // namespace

CDesCipher::CDesCipher()
{
    memset(m_uSchedule1, 0, sizeof(m_uSchedule1));
    memset(m_uSchedule2, 0, sizeof(m_uSchedule2));
    memset(m_uSchedule3, 0, sizeof(m_uSchedule3));
}

void CDesCipher::CryptBlock(uint32_t block[2], const uint32_t schedule[32])
{
    uint32_t l = block[0];
    uint32_t r = block[1];
    InitialPermutation(l, r);
    for (int round = 0; round < 16; round += 2) {
        l ^= RoundF(r, schedule[2 * round], schedule[2 * round + 1]);
        r ^= RoundF(l, schedule[2 * round + 2], schedule[2 * round + 3]);
    }
    // The halves leave the last round exchanged: (R16, L16).
    FinalPermutation(r, l);
    block[0] = r;
    block[1] = l;
}

void CDesCipher::SetKey(const unsigned char key[8], int mode)
{
    // PC-1: the 56 key bits that matter, as C (first 28) and D (last 28).
    uint8_t pc1[56];
    for (int i = 0; i < 56; ++i) {
        const int bit = kPC1[i] - 1;
        pc1[i] = (key[bit >> 3] & kByteBit[bit & 7]) ? 1 : 0;
    }
    for (int round = 0; round < 16; ++round) {
        uint8_t cd[56];
        const int shift = kTotalRotations[round];
        for (int i = 0; i < 28; ++i) {
            cd[i] = pc1[(i + shift) % 28];
            cd[28 + i] = pc1[28 + (i + shift) % 28];
        }
        // PC-2 gives eight 6-bit groups; group j feeds S-box j.
        uint32_t group[8];
        for (int j = 0; j < 8; ++j) {
            uint32_t g = 0;
            for (int b = 0; b < 6; ++b)
                g = (g << 1) | cd[kPC2[6 * j + b] - 1];
            group[j] = g;
        }
        const int slot = mode == 1 ? 15 - round : round;
        m_uSchedule1[2 * slot] = group[0] | (group[6] << 8) | (group[4] << 16) | (group[2] << 24);
        m_uSchedule1[2 * slot + 1] = group[1] | (group[7] << 8) | (group[5] << 16) | (group[3] << 24);
    }
}

void CDesCipher::SetTwoKeys(const unsigned char key[16], int mode)
{
    SetKey(key + 8, mode == 0 ? 1 : 0);
    memcpy(m_uSchedule2, m_uSchedule1, sizeof(m_uSchedule1));
    SetKey(key, mode);
    memcpy(m_uSchedule3, m_uSchedule1, sizeof(m_uSchedule1));
}

void CDesCipher::CryptDoubleBlock(const unsigned char in[16], unsigned char out[16]) const
{
    uint32_t left[2] = {Load32Be(in), Load32Be(in + 4)};
    uint32_t right[2] = {Load32Be(in + 8), Load32Be(in + 12)};
    CryptBlock(left, m_uSchedule1);
    CryptBlock(right, m_uSchedule1);
    uint32_t t = left[1];
    left[1] = right[0];
    right[0] = t;
    CryptBlock(left, m_uSchedule2);
    CryptBlock(right, m_uSchedule2);
    t = left[1];
    left[1] = right[0];
    right[0] = t;
    CryptBlock(left, m_uSchedule3);
    CryptBlock(right, m_uSchedule3);
    Store32Be(out, left[0]);
    Store32Be(out + 4, left[1]);
    Store32Be(out + 8, right[0]);
    Store32Be(out + 12, right[1]);
}

int DesEncryptBuffer(unsigned char* buf, size_t bufSize, size_t len, unsigned char* out, size_t outSize, size_t* outLen)
{
    if (outLen == nullptr)
        return -1;
    *outLen = 0;
    if (buf == nullptr || out == nullptr)
        return -1;
    if (len > SIZE_MAX - 15)
        return -1;
    size_t blocks = (len + 15) / 16;
    if (blocks == 0)
        blocks = 1;
    const size_t total = blocks * 16;
    if (bufSize < total || outSize < total)
        return -1;
    memset(buf + len, 0, total - len);
    CDesCipher cipher;
    cipher.SetTwoKeys(KvDesCipherKey(), 0);
    for (size_t i = 0; i < blocks; ++i)
        cipher.CryptDoubleBlock(buf + 16 * i, out + 16 * i);
    *outLen = total;
    return 0;
}

int DesDecryptBuffer(const unsigned char* in, size_t len, unsigned char* out, size_t outSize, size_t* outLen)
{
    if (outLen == nullptr || len % 16 != 0 || outSize < len)
        return -1;
    if (len > 0 && (in == nullptr || out == nullptr))
        return -1;
    CDesCipher cipher;
    cipher.SetTwoKeys(KvDesCipherKey(), 1);
    for (size_t i = 0; i < len; i += 16)
        cipher.CryptDoubleBlock(in + i, out + i);
    *outLen = len;
    return 0;
}
