// The encrypted content format against independent tools: `openssl enc -aes-128-cbc -nopad`
// for the cipher and Python's base64 for the line text.
#include "codec/ContentCipher.h"

#include "CodecTestSupport.h"

#include <openssl/evp.h>

#include <cstring>

using codectest::Bytes;

namespace {

const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kIv[16] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08,
                               0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

std::string OpensslEnc(bool encrypt, const Bytes& in)
{
    const std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") + " -aes-128-cbc -nopad -K " +
                            codectest::Hex(kKey, 16) + " -iv " + codectest::Hex(kIv, 16);
    return codectest::RunTool(cmd, in.data(), in.size());
}

std::string Oracle(const char* mode, const std::string& in)
{
    return codectest::RunTool(codectest::Python() + " " KV_SOURCE_DIR "/tests/codec/content_oracle.py " + mode,
                              in.data(), in.size());
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Raw AES-128-CBC without padding, for hand-made decrypted texts.
Bytes Encrypt(const Bytes& plain)
{
    Bytes out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

} // namespace

// Sizes around the line length (60 bytes give exactly one full line) and the block size.
TEST(ContentCipher, EncryptedFormIsReadByOpensslAndPython)
{
    std::mt19937 rng(7);
    const struct {
        size_t n;
        size_t encrypted;
    } cases[] = {{1, 16}, {12, 16}, {13, 32}, {59, 80}, {60, 96}, {61, 96}, {120, 176}, {1000, 0}, {100000, 0}};
    for (const auto& c : cases) {
        const Bytes data = codectest::RandomBytes(rng, c.n);
        Bytes enc;
        ASSERT_EQ(EncryptContent(data.data(), data.size(), kKey, kIv, &enc), 0) << c.n;
        EXPECT_EQ(enc.size(), EncryptedContentSize(c.n)) << c.n;
        EXPECT_EQ(enc.size() % 16, 0u) << c.n;
        if (c.encrypted != 0) {
            EXPECT_EQ(enc.size(), c.encrypted) << c.n;
        }
        const std::string text = OpensslEnc(false, enc);
        EXPECT_EQ(ToBytes(Oracle("decode", text)), data) << c.n;
    }
}

TEST(ContentCipher, DecryptReadsWhatTheToolsWrote)
{
    std::mt19937 rng(8);
    for (size_t n : {1u, 12u, 60u, 61u, 4096u, 77777u}) {
        const Bytes data = codectest::RandomBytes(rng, n);
        const std::string text = Oracle("encode", std::string(data.begin(), data.end()));
        const Bytes enc = ToBytes(OpensslEnc(true, ToBytes(text)));
        Bytes back;
        ASSERT_EQ(DecryptContent(enc.data(), enc.size(), kKey, kIv, &back), 0) << n;
        EXPECT_EQ(back, data) << n;
    }
}

// Decrypted texts outside the format: nothing is read before or beyond the buffers.
TEST(ContentCipher, DecryptOfOddTexts)
{
    // 64 Base64 characters and a block of sixteen 0x10 bytes: the block goes, 48 bytes come out.
    Bytes text(64, 'A');
    text.insert(text.end(), 16, 0x10);
    Bytes out;
    Bytes enc = Encrypt(text);
    ASSERT_EQ(DecryptContent(enc.data(), enc.size(), kKey, kIv, &out), 0);
    EXPECT_EQ(out.size(), 48u);

    // A text shorter than one block that ends in 0x10: the strip stops at the start.
    Bytes shortText(16, 0);
    std::memcpy(shortText.data(), "QUJD\x10", 5);
    enc = Encrypt(shortText);
    EXPECT_EQ(DecryptContent(enc.data(), enc.size(), kKey, kIv, &out), -1);

    // An empty text (its first byte zero).
    enc = Encrypt(Bytes(32, 0));
    EXPECT_EQ(DecryptContent(enc.data(), enc.size(), kKey, kIv, &out), -1);

    // Bodies that are not whole blocks.
    const Bytes odd(17, 1);
    for (size_t n : {0u, 1u, 15u, 17u}) {
        EXPECT_EQ(DecryptContent(odd.data(), n, kKey, kIv, &out), -1) << n;
    }
}

TEST(ContentCipher, RefusesEmptyInput)
{
    Bytes out;
    const unsigned char b = 0;
    EXPECT_EQ(EncryptContent(&b, 0, kKey, kIv, &out), -1);
    EXPECT_EQ(EncryptContent(nullptr, 1, kKey, kIv, &out), -1);
    EXPECT_EQ(EncryptedContentSize(0), 0u);
}
