// The device-information cipher setting: the 16-character key text shared with the devices and
// the initialisation vector they use. The build may give KV_SELF_INFO_KEY (checked when the
// build is configured and handed to the compiler as hexadecimal digits); otherwise the built-in
// defaults stand.
#include "codec/HexKey.h"
#include "session/SelfDecryptInfo.h"

namespace {

#if defined(KV_SELF_INFO_KEY_HEX) && defined(KV_SELF_INFO_IV_HEX)
constexpr char kKeyHex[] = KV_SELF_INFO_KEY_HEX;
constexpr char kIvHex[] = KV_SELF_INFO_IV_HEX;
constexpr KvHexKey16 kKey = KvBuildKey16(kKeyHex);
#else
// The key's character codes are its bytes.
constexpr char kKeyText[] = "PeatCoveTangram5";
static_assert(sizeof kKeyText == 17, "the key text is 16 characters");
constexpr KvHexKey16 Text(const char (&t)[17])
{
    KvHexKey16 k{};
    for (int i = 0; i < 16; ++i)
        k.bytes[i] = static_cast<unsigned char>(t[i]);
    return k;
}
constexpr KvHexKey16 kKey = Text(kKeyText);
constexpr char kIvHex[] = "8d2e61b7049fc35a7e13d9f6a0b4c852";
#endif
constexpr KvHexKey16 kIv = KvBuildKey16(kIvHex);

} // namespace

const unsigned char* KvSelfInfoKey() { return kKey.bytes; }
const unsigned char* KvSelfInfoIv() { return kIv.bytes; }
