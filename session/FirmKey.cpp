// The scramble key of firm pack heads. The build may give KV_FIRM_SCRAMBLE_KEY_HEX (32 hex
// digits, checked when the build is configured); otherwise the built-in default stands. It must
// equal the key the device maker's packages are scrambled with.
#include "codec/HexKey.h"
#include "session/FirmPackage.h"

#include <atomic>
#include <cstring>

namespace {

#if defined(KV_FIRM_SCRAMBLE_KEY_HEX)
constexpr char kKeyHex[] = KV_FIRM_SCRAMBLE_KEY_HEX;
#else
constexpr char kKeyHex[] = "5e8a13c7f0429bd6a17e3c0584f2b96d";
#endif
constexpr KvHexKey16 kKey = KvBuildKey16(kKeyHex);

KvHexKey16 g_testKey;
std::atomic<const unsigned char*> g_key{kKey.bytes};

} // namespace

const unsigned char* KvFirmScrambleKey() { return g_key.load(std::memory_order_acquire); }

void KvSetFirmScrambleKeyForTest(const unsigned char* key16)
{
    if (key16 == nullptr) {
        g_key.store(kKey.bytes, std::memory_order_release);
        return;
    }
    std::memcpy(g_testKey.bytes, key16, sizeof g_testKey.bytes);
    g_key.store(g_testKey.bytes, std::memory_order_release);
}
