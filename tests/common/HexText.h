// Test helper: bytes as hexadecimal digits, two a byte, for messages and for the command lines
// of independent tools (openssl).
#pragma once

#include <cstddef>
#include <string>

inline std::string HexText(const void* data, size_t n, bool upper = false)
{
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
