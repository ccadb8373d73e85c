// Address texts from outside: the strict parser and the record builder must never crash, and
// what they accept must print and read back to the same bytes. Where the C library accepts
// a text we must agree with it (we also read IPv4 parts with leading zeros).
#include "runtime/OsaSocket.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at an embedded NUL, as a C caller's text would

    uint8_t a4[4], a6[16], b[16];
    char printed[64];
    if (OSA_InetPton(OSA_AF_INET, t, a4) == 0) {
        if (OSA_InetNtop(OSA_AF_INET, a4, printed, sizeof printed) == nullptr ||
            OSA_InetPton(OSA_AF_INET, printed, b) != 0 || std::memcmp(a4, b, 4) != 0)
            __builtin_trap();
    } else if (inet_pton(AF_INET, t, b) == 1) {
        __builtin_trap();
    }
    if (OSA_InetPton(OSA_AF_INET6, t, a6) == 0) {
        if (OSA_InetNtop(OSA_AF_INET6, a6, printed, sizeof printed) == nullptr ||
            OSA_InetPton(OSA_AF_INET6, printed, b) != 0 || std::memcmp(a6, b, 16) != 0)
            __builtin_trap();
        if (inet_pton(AF_INET6, t, b) == 1 && std::memcmp(a6, b, 16) != 0)
            __builtin_trap();
    } else if (std::strchr(t, '.') == nullptr && inet_pton(AF_INET6, t, b) == 1) {
        __builtin_trap();
    }

    const int port = size > 0 ? data[0] * 257 : 0;
    for (int family : {OSA_AF_INET, OSA_AF_INET6, 0}) {
        OSA_ADDR addr;
        std::memset(&addr, 0, sizeof addr);
        const int rc = OSA_MakeAddrByString(family, t, port, &addr);
        if (rc == 0) {
            if (addr.family != family || OSA_GetAddrString(&addr) == nullptr)
                __builtin_trap();
        } else if (addr.family != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
