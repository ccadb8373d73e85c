// 16-byte keys given as 32 hexadecimal digits at build time (the build settings of the ciphers
// and the firmware scramble key), decoded and checked by the compiler.
#pragma once

struct KvHexKey16 {
    unsigned char bytes[16];
};

namespace kv_hexkey {

constexpr int Digit(char c)
{
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

} // namespace kv_hexkey

// True when text is exactly 32 hexadecimal digits.
template <unsigned long N>
constexpr bool KvIsHexKey16(const char (&text)[N])
{
    if (N != 33)
        return false;
    for (unsigned long i = 0; i < 32; ++i)
        if (kv_hexkey::Digit(text[i]) < 0)
            return false;
    return true;
}

template <unsigned long N>
constexpr KvHexKey16 KvParseHexKey16(const char (&text)[N])
{
    KvHexKey16 key{};
    for (int i = 0; i < 16; ++i)
        key.bytes[i] = static_cast<unsigned char>(kv_hexkey::Digit(text[2 * i]) * 16 +
                                                  kv_hexkey::Digit(text[2 * i + 1]));
    return key;
}

// The key of a build setting or its default: 32 hexadecimal digits, else the build fails.
template <unsigned long N>
constexpr KvHexKey16 KvBuildKey16(const char (&text)[N])
{
    return KvIsHexKey16(text) ? KvParseHexKey16(text) : throw "a build key is 32 hexadecimal digits";
}
