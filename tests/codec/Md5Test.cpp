/*
 * Compares the one-shot Md5Hex and the Md5Init, Md5Update, Md5Final sequence with fixed digests
 * and with OpenSSL's MD5. Both helpers return hex text, so a mismatch prints as two readable
 * digests. The random inputs come from generators with fixed seeds, so the generator yields the
 * same sequence on each run.
 */
#include "codec/Md5.h"

#include "CodecTestSupport.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

using codectest::Bytes;

namespace {

std::string OpenSslMd5(const unsigned char* p, size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(p, n, md, &len, EVP_md5(), nullptr), 1);
    return codectest::Hex(md, len);
}

std::string Ours(const void* p, size_t n)
{
    // Room for 32 hex digits and the terminator. The 'x' fill and strnlen turn a missing
    // terminator into a 33-character string that fails the comparison, instead of a read past the
    // buffer.
    char out[33];
    memset(out, 'x', sizeof(out));
    Md5Hex(p, n, out);
    return std::string(out, strnlen(out, sizeof(out)));
}

} // namespace

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ours(c.text, strlen(c.text)), c.digest) << '"' << c.text << '"';
    EXPECT_EQ(Ours(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

// Every length 0..200 covers each padding position (one and two final blocks) and the
// 56-byte boundary; a larger input covers many blocks.
TEST(Md5, AgreesWithOpenSSL)
{
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 200; ++n) {
        const Bytes data = codectest::RandomBytes(rng, n);
        ASSERT_EQ(Ours(data.data(), n), OpenSslMd5(data.data(), n)) << "length " << n;
    }
    const Bytes big = codectest::RandomBytes(rng, 1 << 20);
    EXPECT_EQ(Ours(big.data(), big.size()), OpenSslMd5(big.data(), big.size()));
}

// Feeding the same bytes in arbitrary pieces gives the same digest.
TEST(Md5, PiecewiseUpdates)
{
    std::mt19937 rng(8);
    const Bytes data = codectest::RandomBytes(rng, 3000);
    for (int trial = 0; trial < 50; ++trial) {
        Md5Context ctx;
        Md5Init(&ctx);
        size_t off = 0;
        while (off < data.size()) {
            // The piece length is 0 to 129, so empty updates and pieces longer than two 64-byte
            // blocks both occur. The min cuts the last piece so that the offsets end exactly at
            // 3000.
            const size_t piece = std::min<size_t>(rng() % 130, data.size() - off);
            Md5Update(&ctx, data.data() + off, piece);
            off += piece;
        }
        unsigned char digest[16];
        Md5Final(digest, &ctx);
        ASSERT_EQ(codectest::Hex(digest, 16), OpenSslMd5(data.data(), data.size()));
        // The digest must also stay in the context, so an Md5Final that wiped the whole structure
        // would fail here.
        ASSERT_EQ(memcmp(digest, ctx.digest, 16), 0);
    }
}
