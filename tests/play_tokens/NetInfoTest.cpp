// The stream key, KV_Encrypt tokens (checked by decrypting them again) and KV_GetNetworkInfo
// over the adapters of a network namespace of the test's own.
#include "Korvantis.h"
#include "codec/Base64.h"
#include "codec/DesCipher.h"
#include "play/NetInfo.h"
#include "play/PlayMgr.h"

#include <gtest/gtest.h>

#include "common/NetNamespace.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Hexadecimal cipher text back to the plain token (zero padding dropped).
std::string DecryptHex(const char* hex, int cipherBytes)
{
    unsigned char cipher[160], plain[161] = {};
    for (int i = 0; i < cipherBytes; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2X", &v);
        cipher[i] = static_cast<unsigned char>(v);
    }
    size_t n = 0;
    EXPECT_EQ(DesDecryptBuffer(cipher, size_t(cipherBytes), plain, 160, &n), 0);
    return reinterpret_cast<char*>(plain);
}

bool UpperHex(const char* s, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

TEST(StreamKey, StoredCutAndRemoved)
{
    EXPECT_EQ(KV_SetSecretKey(1, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    int type = 0;
    char text[KV_SECRET_KEY_SIZE];
    ASSERT_EQ(KV_SetSecretKey(2, "a2V5"), 0);
    GetPlaySecretKey(&type, text);
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(text, "a2V5");
    ASSERT_EQ(KV_SetSecretKey(3, std::string(150, 'k').c_str()), 0);
    GetPlaySecretKey(&type, text);
    EXPECT_EQ(std::string(text), std::string(99, 'k'));
    ASSERT_EQ(KV_SetSecretKey(3, ""), 0);
    GetPlaySecretKey(&type, text);
    EXPECT_STREQ(text, "") << "an empty text removes the key";
}

TEST(Tokens, TypeOneCarriesTextAddressMacAndNumber)
{
    CLocalAddresses none{};
    char out[400];
    std::memset(out, '#', sizeof out);
    int length = -1;
    ASSERT_EQ(none.Encrypt(1, "abc", out, &length, 0), 0);
    EXPECT_EQ(length, 32);
    EXPECT_TRUE(UpperHex(out, 64));
    EXPECT_EQ(out[64], '#') << "no terminator";
    const std::string plain = DecryptHex(out, length);
    ASSERT_EQ(plain.rfind("abc??00:00:00:00:00:00?", 0), 0u) << plain;
    const int number = std::atoi(plain.c_str() + 23);
    EXPECT_GE(number, 0);
    EXPECT_LE(number, 32767);
    EXPECT_GE(plain.size(), 24u);
    EXPECT_LE(plain.size(), 28u);

    CLocalAddresses one{};
    std::strcpy(one.m_stIPv4[0].szAddr, "192.0.2.10");
    std::memcpy(one.m_stIPv4[0].byMac, "\x00\x1a\x2b\x3c\x4d\x5e", 6);
    ASSERT_EQ(one.Encrypt(1, "host", out, &length, 0), 0);
    EXPECT_EQ(DecryptHex(out, length).rfind("host?192.0.2.10?00:1a:2b:3c:4d:5e?", 0), 0u);

    // A token of more than 160 characters: its first 160 are encrypted.
    const std::string longText(170, 'x');
    ASSERT_EQ(none.Encrypt(1, longText.c_str(), out, &length, 0), 0);
    EXPECT_EQ(length, 160);
    EXPECT_TRUE(UpperHex(out, 320));
    EXPECT_EQ(DecryptHex(out, length), std::string(160, 'x'));
}

TEST(Tokens, RenewalChangesOnlyTheNumber)
{
    CLocalAddresses none{};
    char token[321] = {}, renewed[321] = {}, again[321] = {};
    int length = 0, renewedLength = 0, againLength = 0;
    ASSERT_EQ(none.Encrypt(1, "user-7", token, &length, 0), 0);
    std::string renewedPlain, againPlain;
    for (int attempt = 0; attempt < 3; ++attempt) { // two renewals within one second
        ASSERT_EQ(none.Encrypt(1, token, renewed, &renewedLength, 1), 0);
        ASSERT_EQ(none.Encrypt(1, token, again, &againLength, 1), 0);
        renewedPlain = DecryptHex(renewed, renewedLength);
        againPlain = DecryptHex(again, againLength);
        if (renewedPlain == againPlain)
            break;
    }
    const std::string plain = DecryptHex(token, length);
    EXPECT_EQ(renewedPlain.substr(0, renewedPlain.rfind('?')), plain.substr(0, plain.rfind('?')));
    EXPECT_EQ(renewedPlain, againPlain) << "the same second gives the same number";
    EXPECT_EQ(std::string(renewed, size_t(2 * renewedLength)), std::string(again, size_t(2 * againLength)));

    // A text that is no token leaves the output alone.
    char out[8] = "keep";
    int untouched = 99;
    EXPECT_EQ(none.Encrypt(1, "zz", out, &untouched, 1), 0);
    EXPECT_EQ(untouched, 99);
    EXPECT_STREQ(out, "keep");
}

TEST(Tokens, TypeThreeIsBase64AndOtherTypesWriteNothing)
{
    char out[300];
    std::memset(out, '#', sizeof out);
    int length = 0;
    ASSERT_EQ(KV_Encrypt(3, "0123456789abcdef", out, &length, 0, 0), 0);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(out[24], '#');
    const std::string encoded(out, 24);
    unsigned char cipher[32], plain[33] = {};
    ASSERT_EQ(Base64Decode(cipher, sizeof cipher, encoded.c_str()), 16u);
    size_t n = 0;
    ASSERT_EQ(DesDecryptBuffer(cipher, 16, plain, 32, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 16), "0123456789abcdef");

    char untouched[8] = "same";
    int keep = 5;
    EXPECT_EQ(KV_Encrypt(2, "text", untouched, &keep, 0, 0), 0);
    EXPECT_EQ(keep, 5);
    EXPECT_STREQ(untouched, "same");
    EXPECT_EQ(KV_Encrypt(1, nullptr, out, &length, 0, 0), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    EXPECT_EQ(KV_Encrypt(1, "x", nullptr, &length, 0, 0), -1);
    EXPECT_EQ(KV_Encrypt(1, "x", out, nullptr, 0, 0), -1);
    EXPECT_EQ(KV_GetNetworkInfo(nullptr), -1);
}

// ---- the adapters of a network namespace of our own ----

const char* const kChildFlag = "KV_NETINFO_NAMESPACE_CHILD";

void CheckInsideNamespace()
{
    char out[256];
    // Only the loopback adapter: no address to report.
    ASSERT_TRUE(kvtest::QuietShell("ip link set lo up"));
    EXPECT_EQ(KV_GetNetworkInfo(out), -1);

    // One IPv4 address on an adapter that is down, so it gets no IPv6 link-local address.
    ASSERT_TRUE(kvtest::QuietShell("ip link add kv0 type veth peer name kv1"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kv0 address 00:1a:2b:3c:4d:5e"));
    ASSERT_TRUE(kvtest::QuietShell("ip addr add 192.168.1.20/24 dev kv0"));
    ASSERT_EQ(KV_GetNetworkInfo(out), 0);
    EXPECT_STREQ(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?><NetInfo><IPv4><IP>192.168.1.20</IP>"
                      "<MAC>00:1a:2b:3c:4d:5e</MAC></IPv4><IPv6><IP>[0000:0000:0000:0000:0000:0000:0000:0000]</IP>"
                      "<MAC>00:00:00:00:00:00</MAC></IPv6></NetInfo>");
    EXPECT_EQ(g_PlayMgr.m_stIPv4[0].uAddr, 0xC0A80114u) << "host byte order";
    EXPECT_EQ(g_PlayMgr.m_stIPv4[0].byValid, 1);

    // An IPv6 address too; the token then carries the IPv4 address and its MAC.
    ASSERT_TRUE(kvtest::QuietShell("ip -6 addr add 2001:db8::1:20/64 dev kv0 nodad"));
    ASSERT_EQ(KV_GetNetworkInfo(out), 0);
    EXPECT_NE(std::strstr(out, "<IPv6><IP>[2001:0db8:0000:0000:0000:0000:0001:0020]</IP><MAC>00:1a:2b:3c:4d:5e</MAC>"),
              nullptr)
        << out;
    EXPECT_LE(std::strlen(out), 213u);
    char token[321];
    int length = 0;
    ASSERT_EQ(KV_Encrypt(1, "t", token, &length, 0, 0), 0);
    EXPECT_EQ(DecryptHex(token, length).rfind("t?192.168.1.20?00:1a:2b:3c:4d:5e?", 0), 0u);
}

TEST(NetworkInfo, AdaptersOfAPrivateNetworkNamespace)
{
    if (std::getenv(kChildFlag) != nullptr) {
        CheckInsideNamespace();
        return;
    }
    if (!kvtest::QuietShell("unshare -rn sh -c 'ip link add v0 type veth peer name v1'"))
        GTEST_SKIP() << "no veth devices in a user network namespace here (unshare -rn)";
    std::string output;
    EXPECT_EQ(kvtest::RunSelfInNetNamespace(kChildFlag, "NetworkInfo.*", &output), 0) << output;
}

} // namespace
