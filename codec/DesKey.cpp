// The cipher key setting. The build may give KV_DES_KEY_HEX (32 hex digits, checked when the
// build is configured); otherwise the built-in default stands.
#include "codec/DesCipher.h"

namespace {

#if defined(KV_DES_KEY_HEX)
constexpr char kKeyHex[] = KV_DES_KEY_HEX;
#else
constexpr char kKeyHex[] = "3c91e04d7b25f8a6109e4c3b5d82f7a0";
#endif
static_assert(sizeof(kKeyHex) == 33, "the cipher key is 32 hexadecimal digits");

constexpr int HexValue(char c) {
    return (c >= '0' && c <= '9') ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

struct Key {
    unsigned char bytes[16];
    constexpr Key() : bytes() {
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<unsigned char>(HexValue(kKeyHex[2 * i]) * 16 + HexValue(kKeyHex[2 * i + 1]));
    }
};

constexpr bool AllHex() {
    for (int i = 0; i < 32; ++i)
        if (HexValue(kKeyHex[i]) < 0) return false;
    return true;
}
static_assert(AllHex(), "the cipher key is 32 hexadecimal digits");

constexpr Key kKey;

} // namespace

const unsigned char* KvDesCipherKey() { return kKey.bytes; }
