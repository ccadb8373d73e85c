// Base64 encoders and decoders. The hot loops work on whole groups (3 bytes <-> 4 characters)
// through lookup tables; the rules for stray characters, padding and short groups are applied
// only where such characters occur.
#include "codec/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kSkip = 0xFF; // not in the alphabet
constexpr uint8_t kPad = 0x40;  // "="

// Character -> 0..63 for the alphabet, kPad for "=", kSkip for everything else.
struct DecodeTable {
    uint8_t value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = kSkip;
        for (int i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<uint8_t>('=')] = kPad;
    }
};
constexpr DecodeTable kDecode;

// The decode table pre-shifted for each place of a group: a group of four alphabet characters
// is the OR of four lookups; anything else ("=" included) sets the top bit.
constexpr uint32_t kNotAlphabet = 0x80000000u;
struct GroupTable {
    uint32_t place[4][256];
    constexpr GroupTable() : place()
    {
        for (int k = 0; k < 4; ++k) {
            for (int c = 0; c < 256; ++c) {
                const uint8_t v = kDecode.value[c];
                place[k][c] = v < 64 ? uint32_t{v} << (18 - 6 * k) : kNotAlphabet;
            }
        }
    }
};
constexpr GroupTable kGroup;

// Two output characters per 12 input bits, so a group needs two lookups.
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair()
    {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = kAlphabet[i >> 6];
            pair[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// The 24 bits of a group of four alphabet characters at p, or a value with kNotAlphabet set.
inline uint32_t GroupBits(const char* p)
{
    return kGroup.place[0][static_cast<uint8_t>(p[0])] | kGroup.place[1][static_cast<uint8_t>(p[1])] |
           kGroup.place[2][static_cast<uint8_t>(p[2])] | kGroup.place[3][static_cast<uint8_t>(p[3])];
}

inline uint8_t Lookup(char c) { return kDecode.value[static_cast<uint8_t>(c)]; }

// Encodes groups full 3-byte groups of in into 4 * groups characters at out.
inline void EncodeGroups(const unsigned char* in, size_t groups, char* out)
{
    for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        memcpy(out, kPairs.pair[v >> 12], 2);
        memcpy(out + 2, kPairs.pair[v & 4095], 2);
    }
}

// Encodes the last 1 or 2 bytes with their padding into 4 characters.
inline void EncodeTail(const unsigned char* in, size_t rest, char* out)
{
    const uint32_t a = in[0];
    const uint32_t b = rest > 1 ? in[1] : 0;
    out[0] = kAlphabet[a >> 2];
    out[1] = kAlphabet[((a & 3) << 4) | (b >> 4)];
    out[2] = rest > 1 ? kAlphabet[(b & 15) << 2] : '=';
    out[3] = '=';
}

// 3 * ceil(n / 4), or 0 when it does not fit.
inline size_t GroupBytes(size_t n)
{
    const size_t groups = n / 4 + (n % 4 != 0);
    if (groups > SIZE_MAX / 3)
        return 0;
    return groups * 3;
}

// Where the next output byte goes; a counting pass has no output and gets none.
template <bool kWrite>
inline unsigned char* OutAt(unsigned char* out, size_t o)
{
    return kWrite ? out + o : nullptr;
}

// Writes the bytes of one plain group: the first always, the second unless the third
// character is "=", the third unless the fourth is "=". Returns the count.
template <bool kWrite>
inline size_t EmitPlainGroup(const uint8_t v[4], const bool pad[4], unsigned char* out)
{
    size_t n = 0;
    if (kWrite)
        out[n] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    ++n;
    if (!pad[2]) {
        if (kWrite)
            out[n] = static_cast<unsigned char>(((v[1] << 4) | (v[2] >> 2)) & 255);
        ++n;
    }
    if (!pad[3]) {
        if (kWrite)
            out[n] = static_cast<unsigned char>(((v[2] << 6) | v[3]) & 255);
        ++n;
    }
    return n;
}

// Decodes whole groups of four alphabet characters from p on, the common case of both
// decoders, and stops before the first group that holds anything else. Returns the bytes.
template <bool kWrite>
inline size_t DecodeWholeGroups(const char*& p, const char* end, unsigned char* out)
{
    size_t o = 0;
    while (end - p >= 4) {
        const uint32_t w = GroupBits(p);
        if (w & kNotAlphabet)
            break;
        if (kWrite) {
            out[o] = static_cast<unsigned char>(w >> 16);
            out[o + 1] = static_cast<unsigned char>(w >> 8);
            out[o + 2] = static_cast<unsigned char>(w);
        }
        o += 3;
        p += 4;
    }
    return o;
}

// The plain decoder over [p, end); with kWrite false it only counts.
template <bool kWrite>
size_t DecodePlain(const char* p, const char* end, unsigned char* out)
{
    size_t o = 0;
    uint8_t v[4];
    bool pad[4];
    int g = 0;
    while (p < end) {
        if (g == 0) {
            o += DecodeWholeGroups<kWrite>(p, end, OutAt<kWrite>(out, o));
            if (p >= end)
                break;
        }
        const uint8_t c = Lookup(*p++);
        if (c == kSkip)
            continue;
        v[g] = c == kPad ? 63 : c;
        pad[g] = c == kPad;
        if (++g == 4) {
            o += EmitPlainGroup<kWrite>(v, pad, OutAt<kWrite>(out, o));
            g = 0;
        }
    }
    if (g > 0) {
        for (; g < 4; ++g) {
            v[g] = 0; // filled with "A"
            pad[g] = false;
        }
        o += EmitPlainGroup<kWrite>(v, pad, OutAt<kWrite>(out, o));
    }
    return o;
}

// Value of a character for the line decoder: outside the alphabet (and "=") counts as 0.
inline uint32_t LineValue(char c)
{
    const uint8_t v = Lookup(c);
    return v < 64 ? v : 0;
}

// The line decoder over n characters; with kWrite false it only counts.
template <bool kWrite>
size_t DecodeLines(const char* in, size_t n, unsigned char* out)
{
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        const char* at = in + i;
        o += DecodeWholeGroups<kWrite>(at, in + n, OutAt<kWrite>(out, o));
        i = static_cast<size_t>(at - in);
        if (i >= n)
            break;
        const char first = in[i];
        if (first == '\r' || first == '\n') {
            ++i;
            continue;
        }
        // A group cut short by n reads its missing places as "=".
        const size_t avail = n - i < 4 ? n - i : 4;
        const char third = avail > 2 ? in[i + 2] : '=';
        const char fourth = avail > 3 ? in[i + 3] : '=';
        const uint32_t p = LineValue(first);
        const uint32_t q = avail > 1 ? LineValue(in[i + 1]) : 0;
        if (kWrite)
            out[o] = static_cast<unsigned char>((p << 2) | (q >> 4));
        ++o;
        if (third != '=') {
            const uint32_t r = LineValue(third);
            if (kWrite)
                out[o] = static_cast<unsigned char>(((q << 4) | (r >> 2)) & 255);
            ++o;
            if (fourth != '=') {
                const uint32_t s = LineValue(fourth);
                if (kWrite)
                    out[o] = static_cast<unsigned char>(((r << 6) | s) & 255);
                ++o;
            }
        }
        i += 4;
    }
    return o;
}

} // namespace

size_t Base64DecodeMaxSize(size_t textLen) { return textLen == 0 ? 0 : GroupBytes(textLen); }

size_t Base64EncodeLinesSize(size_t len)
{
    const size_t full = len / 3;
    const size_t groups = full + (len % 3 != 0);
    if (groups > SIZE_MAX / 4)
        return 0;
    const size_t chars = groups * 4;
    const size_t breaks = full / 20 * 2;
    if (chars > SIZE_MAX - breaks)
        return 0;
    return chars + breaks;
}

size_t Base64DecodeLinesMaxSize(size_t inLen)
{
    const size_t bytes = GroupBytes(inLen);
    if (inLen != 0 && bytes == 0)
        return 0;
    if (bytes == SIZE_MAX)
        return 0;
    return bytes + 1;
}

char* Base64Encode(size_t len, const void* data)
{
    if (data == nullptr)
        return nullptr;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    if (len == 0)
        len = strlen(static_cast<const char*>(data));
    // Room for 4 * len / 3 + 4 bytes: the 4 * ceil(len / 3) characters and the NUL.
    if (len > (SIZE_MAX - 4) / 4)
        return nullptr;
    const size_t size = 4 * len / 3 + 4;
    char* out = static_cast<char*>(malloc(size));
    if (out == nullptr)
        return nullptr;
    const size_t full = len / 3;
    EncodeGroups(in, full, out);
    size_t o = full * 4;
    if (len % 3 != 0) {
        EncodeTail(in + full * 3, len % 3, out + o);
        o += 4;
    }
    memset(out + o, 0, size - o);
    return out;
}

size_t Base64Decode(unsigned char* out, size_t outSize, const char* text)
{
    if (out == nullptr || text == nullptr || text[0] == '\0')
        return 0;
    const size_t n = strlen(text);
    const char* end = text + n;
    const size_t bound = GroupBytes(n);
    // The bound covers the common case; only a tight buffer pays for an exact count first.
    if (bound == 0 || bound > outSize) {
        if (DecodePlain<false>(text, end, nullptr) > outSize)
            return 0;
    }
    return DecodePlain<true>(text, end, out);
}

ptrdiff_t Base64EncodeLines(const unsigned char* in, size_t len, char* out, size_t outSize)
{
    if (in == nullptr || out == nullptr || len == 0)
        return -1;
    const size_t need = Base64EncodeLinesSize(len);
    if (need == 0 || need > outSize || need > static_cast<size_t>(PTRDIFF_MAX))
        return -1;
    size_t full = len / 3;
    char* o = out;
    // A line is 20 groups: 80 characters, then CR LF.
    while (full >= 20) {
        EncodeGroups(in, 20, o);
        in += 60;
        o += 80;
        *o++ = '\r';
        *o++ = '\n';
        full -= 20;
    }
    EncodeGroups(in, full, o);
    in += full * 3;
    o += full * 4;
    if (len % 3 != 0) {
        EncodeTail(in, len % 3, o);
        o += 4;
    }
    return o - out;
}

ptrdiff_t Base64DecodeLines(const char* in, unsigned char* out, size_t inLen, size_t outSize)
{
    if (in == nullptr || out == nullptr || inLen == 0 || outSize == 0)
        return -1;
    const size_t bound = Base64DecodeLinesMaxSize(inLen);
    if (bound == 0 || bound > outSize) {
        const size_t need = DecodeLines<false>(in, inLen, nullptr);
        if (need >= outSize)
            return -1;
    }
    const size_t n = DecodeLines<true>(in, inLen, out);
    out[n] = '\0';
    return static_cast<ptrdiff_t>(n);
}
