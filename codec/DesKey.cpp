// The cipher key setting. The build may give KV_DES_KEY_HEX (32 hex digits, checked when the
// build is configured); otherwise the built-in default stands.
#include "codec/DesCipher.h"
#include "codec/HexKey.h"

namespace {

#if defined(KV_DES_KEY_HEX)
constexpr char kKeyHex[] = KV_DES_KEY_HEX;
#else
constexpr char kKeyHex[] = "3c91e04d7b25f8a6109e4c3b5d82f7a0";
#endif
constexpr KvHexKey16 kKey = KvBuildKey16(kKeyHex);

} // namespace

const unsigned char* KvDesCipherKey() { return kKey.bytes; }
