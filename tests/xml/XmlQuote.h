// Quoting of texts in test dumps: ', \ and bytes outside printable ASCII become \xHH.
#pragma once

#include <cstdio>
#include <string>

namespace xmltest {

inline std::string Quote(const char* s)
{
    std::string out = "'";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p < 0x20 || *p >= 0x7F || *p == '\'' || *p == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", *p);
            out += buf;
        } else {
            out += char(*p);
        }
    }
    return out + "'";
}

} // namespace xmltest
