// Device information decryption against `openssl enc -aes-128-cbc`: texts encrypted by the tool
// with the library's key and vector come back as the Base64 of their plain text.
#include "Korvantis.h"
#include "common/HexText.h"
#include "LogTestSupport.h"
#include "session/SelfDecryptInfo.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

using namespace logtest;

namespace {

using Bytes = std::string;

std::string Hex(const unsigned char* p, size_t n, bool upper = false) { return HexText(p, n, upper); }

std::string Hex(const Bytes& b, bool upper = false) { return HexText(b.data(), b.size(), upper); }

// The ciphertext of plain (a whole number of blocks) by the openssl tool.
Bytes OpensslEncrypt(const Bytes& plain)
{
    TempFolder dir;
    WriteText(dir / "plain", plain);
    const std::string line = "openssl enc -aes-128-cbc -nopad -K " + Hex(KvSelfInfoKey(), 16) + " -iv " +
                             Hex(KvSelfInfoIv(), 16) + " -in " + ShellQuote(dir / "plain") + " -out " +
                             ShellQuote(dir / "cipher");
    EXPECT_TRUE(RunShell(line, dir / "log")) << ReadText(dir / "log");
    return ReadText(dir / "cipher");
}

// Base64 by OpenSSL's encoder.
std::string Base64(const Bytes& b)
{
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Result {
    int rc;
    std::string written; // up to the first untouched byte of the '#'-filled buffer
};

Result Decrypt(const char* hex, int length)
{
    std::string out(800, '#');
    Result r;
    r.rc = KV_SelfDecryptInfo(hex, &out[0], &length);
    r.written = out.substr(0, out.find('#'));
    return r;
}

Bytes RandomBytes(std::mt19937& rng, size_t n, bool noZero)
{
    Bytes b(n, '\0');
    for (auto& c : b) {
        c = static_cast<char>(rng());
        if (noZero && c == 0)
            c = 1;
    }
    return b;
}

} // namespace

TEST(SelfDecryptInfo, DefaultKeyText)
{
    const std::string key(reinterpret_cast<const char*>(KvSelfInfoKey()), 16);
    if (key != "PeatCoveTangram5")
        GTEST_SKIP() << "the build gives its own key";
    EXPECT_EQ(Hex(KvSelfInfoIv(), 16), "8d2e61b7049fc35a7e13d9f6a0b4c852");
}

// Plain texts of several shapes, encrypted by the tool, decrypted by the library.
TEST(SelfDecryptInfo, AgainstOpenssl)
{
    const Bytes twenty = "device serial 0123ab";
    struct Case {
        const char* what;
        Bytes plain;
        int length;
        Bytes expect; // the plain bytes that are encoded
    } cases[] = {
        {"20 characters and 12 zeros", twenty + Bytes(12, '\0'), 0, twenty},
        {"first 3 bytes", twenty + Bytes(12, '\0'), 3, twenty.substr(0, 3)},
        {"count beyond the plain text", twenty + Bytes(12, '\0'), 1000, twenty},
        {"count of the whole text", twenty + Bytes(12, '\0'), 20, twenty},
        {"one block, no zero", Bytes("0123456789abcdef"), 0, Bytes("0123456789abcdef")},
        {"zero inside", Bytes("abc") + Bytes(1, '\0') + Bytes("defghijklmno"), 0, Bytes("abc")},
        {"zero first", Bytes(1, '\0') + Bytes(15, 'x'), 0, Bytes()},
        {"zero first, count 5", Bytes(1, '\0') + Bytes(15, 'x'), 5, Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes cipher = OpensslEncrypt(c.plain);
        ASSERT_EQ(cipher.size(), c.plain.size());
        for (bool upper : {false, true}) {
            const Result r = Decrypt(Hex(cipher, upper).c_str(), c.length);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.written, Base64(c.expect));
        }
    }

    // Random texts up to the largest one (512 bytes, 684 Base64 characters); some ciphertexts
    // hold zero bytes, which are decrypted like any other.
    std::mt19937 rng(18);
    int withZero = 0;
    for (size_t blocks : {1, 2, 5, 17, 32, 32}) {
        const Bytes plain = RandomBytes(rng, 16 * blocks, true);
        const Bytes cipher = OpensslEncrypt(plain);
        withZero += cipher.find('\0') != Bytes::npos;
        const Result r = Decrypt(Hex(cipher).c_str(), 0);
        EXPECT_EQ(r.rc, 0) << blocks;
        EXPECT_EQ(r.written, Base64(plain)) << blocks;
        if (blocks == 32) {
            EXPECT_EQ(r.written.size(), 684u);
        }
    }
    EXPECT_GT(withZero, 0);
}

TEST(SelfDecryptInfo, RefusedInput)
{
    const std::string block(32, 'a');
    struct Case {
        const char* what;
        std::string hex;
        int length;
    } cases[] = {
        {"empty", "", 0},
        {"33 digits", std::string(33, 'a'), 0},
        {"1026 digits", std::string(1026, 'a'), 0},
        {"1025 digits", std::string(1025, 'a'), 0},
        {"2 digits: not a block", "ab", 0},
        {"34 digits: not whole blocks", std::string(34, 'a'), 0},
        {"a letter beyond f", block.substr(0, 31) + "g", 0},
        {"a space", " " + block.substr(1), 0},
        {"a sign", "-" + block.substr(1), 0},
        {"negative count", block, -1},
    };
    for (const Case& c : cases) {
        const Result r = Decrypt(c.hex.c_str(), c.length);
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.written, "") << c.what;
    }
    char out[8];
    int zero = 0;
    EXPECT_EQ(KV_SelfDecryptInfo(nullptr, out, &zero), -1);
    EXPECT_EQ(KV_SelfDecryptInfo(block.c_str(), nullptr, &zero), -1);
    EXPECT_EQ(KV_SelfDecryptInfo(block.c_str(), out, nullptr), -1);

    // A text without a terminator is read no further than the longest text accepted.
    std::unique_ptr<char[]> unterminated(new char[kSelfInfoMaxHexDigits + 1]);
    std::memset(unterminated.get(), 'a', kSelfInfoMaxHexDigits + 1);
    EXPECT_EQ(Decrypt(unterminated.get(), 0).rc, -1);

    EXPECT_FALSE(DecryptSelfInfo(reinterpret_cast<const unsigned char*>("0123456789abcdef0"), 17));
    EXPECT_FALSE(DecryptSelfInfo(nullptr, 16));
    EXPECT_FALSE(DecryptSelfInfo(reinterpret_cast<const unsigned char*>(""), 0));
}
