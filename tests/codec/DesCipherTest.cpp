/*
 * Checks the DES code at three levels: one 8-byte block through CryptBlock, the 16-byte two-key
 * block through CryptDoubleBlock, and the buffer functions that work under the key from
 * KvDesCipherKey. The two helpers SingleDes and DoubleBlocks drive the class directly with a
 * chosen key, and their results are compared with published vectors, the openssl tool and a Python
 * model. The buffer functions are then compared with DoubleBlocks and with fixed ciphertexts, and
 * tested for sizes, padding, refusals and in-place use. Mode 0 encrypts and mode 1 decrypts
 * throughout.
 */
#include "codec/DesCipher.h"

#include "CodecTestSupport.h"

#include <cstring>
#include <string>

using codectest::Bytes;
using codectest::FromHex;
using codectest::Hex;

namespace {

// The fixed ciphertexts in GoldenVectorsUnderDefaultKey hold only under this key, so that test
// runs only when DefaultKeyInUse finds it.
const char kDefaultKeyHex[] = "3c91e04d7b25f8a6109e4c3b5d82f7a0";

// Runs each 8-byte block on its own under the first schedule, with no chaining. Bytes after the
// last whole block would come back unchanged.
Bytes SingleDes(const Bytes& key, const Bytes& data, int mode)
{
    CDesCipher c;
    c.SetKey(key.data(), mode);
    Bytes out = data;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        // CryptBlock works on two 32-bit words with the first byte highest: 01 23 45 67 becomes
        // 0x01234567. The loop below unpacks them in the same order, with shifts of 24, 16, 8 and
        // 0.
        uint32_t b[2] = {
            (uint32_t{out[i]} << 24) | (uint32_t{out[i + 1]} << 16) | (uint32_t{out[i + 2]} << 8) | out[i + 3],
            (uint32_t{out[i + 4]} << 24) | (uint32_t{out[i + 5]} << 16) | (uint32_t{out[i + 6]} << 8) | out[i + 7]};
        CDesCipher::CryptBlock(b, c.FirstSchedule());
        for (int j = 0; j < 4; ++j) {
            out[i + j] = static_cast<unsigned char>(b[0] >> (24 - 8 * j));
            out[i + 4 + j] = static_cast<unsigned char>(b[1] >> (24 - 8 * j));
        }
    }
    return out;
}

// data must be a whole number of 16-byte blocks, since the loop hands CryptDoubleBlock a full
// block at each step.
Bytes DoubleBlocks(const Bytes& key16, const Bytes& data, int mode)
{
    CDesCipher c;
    c.SetTwoKeys(key16.data(), mode);
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 16)
        c.CryptDoubleBlock(data.data() + i, out.data() + i);
    return out;
}

bool DefaultKeyInUse() { return Hex(KvDesCipherKey(), 16) == kDefaultKeyHex; }

} // namespace

// Validation examples of the DES standard and its companion documents: encryption order
// gives the ciphertext, decryption order gives the plaintext back.
TEST(DesBlock, StandardVectors)
{
    // The key 0101010101010101 has only parity bits set, so its 56 effective bits are all zero.
    // The rows using it set a single plaintext bit, and the last two rows set a single key bit
    // instead.
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"}, // "Now is t"
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"}, // variable plaintext
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"}, // variable key
        {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    };
    for (const Case& c : cases) {
        const Bytes enc = SingleDes(FromHex(c.key), FromHex(c.plain), 0);
        EXPECT_EQ(Hex(enc.data(), 8), c.cipher) << c.key << " " << c.plain;
        const Bytes dec = SingleDes(FromHex(c.key), enc, 1);
        EXPECT_EQ(Hex(dec.data(), 8), c.plain);
    }
}

// Parity bits (the low bit of each key byte) do not change the schedule.
TEST(DesBlock, ParityBitsIgnored)
{
    const Bytes data = FromHex("0123456789abcdef");
    Bytes key = FromHex("133457799bbcdff1");
    const Bytes a = SingleDes(key, data, 0);
    // Flips the parity bit in all eight key bytes, for example 0x13 to 0x12, and leaves the 56 key
    // bits as they were.
    for (auto& k : key)
        k ^= 1;
    EXPECT_EQ(SingleDes(key, data, 0), a);
}

// Single DES against OpenSSL's two-key EDE with the key doubled (E_K D_K E_K = E_K).
TEST(DesBlock, AgreesWithOpenSSL)
{
    std::mt19937 rng(9);
    for (int trial = 0; trial < 8; ++trial) {
        const Bytes key = codectest::RandomBytes(rng, 8);
        const Bytes data = codectest::RandomBytes(rng, 64);
        const std::string kh = Hex(key.data(), 8);
        // -nopad keeps the output at 64 bytes. Without it encryption would add a padding block,
        // and decryption of random data would nearly always fail the padding check.
        std::string cmd = "openssl enc -des-ede-ecb -nopad -K " + kh + kh;
        std::string out = codectest::RunTool(cmd, data.data(), data.size());
        ASSERT_EQ(Bytes(out.begin(), out.end()), SingleDes(key, data, 0)) << kh;
        out = codectest::RunTool(cmd + " -d", data.data(), data.size());
        ASSERT_EQ(Bytes(out.begin(), out.end()), SingleDes(key, data, 1)) << kh;
    }
}

// The double block against the independent model, both ways, under random keys and under
// the library's key through the buffer functions.
TEST(DesDoubleBlock, AgreesWithOracle)
{
    std::mt19937 rng(10);
    std::string script;
    struct Item {
        Bytes key, data;
        bool enc;
    };
    std::vector<Item> items;
    for (int i = 0; i < 12; ++i) {
        // Items are one, two or three blocks long by i % 3, and even ones encrypt while odd ones
        // decrypt. Items 10 and 11 therefore cover both directions under the library's key.
        Item it{codectest::RandomBytes(rng, 16), codectest::RandomBytes(rng, 16 * (1 + i % 3)), i % 2 == 0};
        if (i >= 10)
            it.key.assign(KvDesCipherKey(), KvDesCipherKey() + 16);
        // One line per item: direction, key and data in hex. The model's answers are read back in
        // the same order, one line each.
        script += std::string(it.enc ? "enc " : "dec ") + Hex(it.key.data(), 16) + " " +
                  Hex(it.data.data(), it.data.size()) + "\n";
        items.push_back(it);
    }
    // -W error turns a Python warning into an exception, so the script exits with a failure and
    // RunTool reports it.
    const std::string py = codectest::Python() + " -W error " + KV_SOURCE_DIR "/tests/codec/des_oracle.py";
    std::istringstream lines(codectest::RunTool(py, script.data(), script.size()));
    for (const Item& it : items) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(Hex(DoubleBlocks(it.key, it.data, it.enc ? 0 : 1).data(), it.data.size()), line);
    }
    // The buffer functions use the library's key (the last two items).
    Bytes buf = items[10].data;
    // Item 10 is an encryption of 32 bytes, whole blocks, so the buffer function adds no padding
    // and must equal DoubleBlocks, which the loop above has already compared with the model.
    Bytes out(buf.size());
    size_t outLen = 0;
    ASSERT_EQ(DesEncryptBuffer(buf.data(), buf.size(), buf.size(), out.data(), out.size(), &outLen), 0);
    EXPECT_EQ(out, DoubleBlocks(items[10].key, items[10].data, 0));
}

// Frozen output of the independent model under the built-in key.
TEST(DesDoubleBlock, GoldenVectorsUnderDefaultKey)
{
    if (!DefaultKeyInUse())
        GTEST_SKIP() << "the build sets its own cipher key";
    struct Case {
        // A std::string with an explicit length, because the second plaintext starts with a zero
        // byte and would read as empty from a C string.
        std::string plain;
        const char* cipher;
    } cases[] = {
        {"Korvantis token!", "21964270e39ec9b72848459d8e5a5db3"},
        {std::string(reinterpret_cast<const char*>(
                         FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data()),
                     32),
         "910482d55cdcef69062ac9000085d57f89d11d6f7b5eb74a76825561a33d9b56"},
    };
    for (const Case& c : cases) {
        Bytes buf(c.plain.begin(), c.plain.end());
        Bytes out(buf.size());
        size_t outLen = 0;
        ASSERT_EQ(DesEncryptBuffer(buf.data(), buf.size(), buf.size(), out.data(), out.size(), &outLen), 0);
        EXPECT_EQ(Hex(out.data(), outLen), c.cipher);
        Bytes back(outLen);
        size_t backLen = 0;
        ASSERT_EQ(DesDecryptBuffer(out.data(), outLen, back.data(), back.size(), &backLen), 0);
        EXPECT_EQ(back, Bytes(c.plain.begin(), c.plain.end()));
    }
}

TEST(DesBuffer, EncryptSizesAndPadding)
{
    // Both the input buffer and the output must hold the length rounded up to 16: 17 bytes need 32
    // in each, so a buffer of 17 or an output of 16 is refused. Length 0 still produces one block
    // of zero padding.
    struct Case {
        size_t len, bufSize, outSize;
        int rc;
        size_t outLen;
    } cases[] = {
        {0, 16, 16, 0, 16},  {16, 16, 16, 0, 16}, {17, 32, 32, 0, 32}, {17, 17, 32, -1, 0},
        {17, 32, 16, -1, 0}, {0, 15, 16, -1, 0},  {33, 48, 48, 0, 48},
    };
    for (const Case& c : cases) {
        // The four extra bytes lie beyond the sizes passed in, so a write past the output's end
        // shows up as a changed marker.
        Bytes buf(c.bufSize + 4, 0xEE);
        Bytes out(c.outSize + 4, 0xA5);
        // A marker value: a refused encryption must set the length to 0, not leave it alone.
        size_t outLen = 12345;
        EXPECT_EQ(DesEncryptBuffer(buf.data(), c.bufSize, c.len, out.data(), c.outSize, &outLen), c.rc) << c.len;
        EXPECT_EQ(outLen, c.outLen) << c.len;
        if (c.rc == 0) {
            // The zero padding is written into the caller's input buffer, which is why that buffer
            // needs the rounded-up room.
            for (size_t i = c.len; i < c.outLen; ++i)
                EXPECT_EQ(buf[i], 0) << "padding at " << i;
            for (size_t i = c.outLen; i < out.size(); ++i)
                EXPECT_EQ(out[i], 0xA5);
        } else {
            // A refusal must come before any write, so neither the output nor the input buffer may
            // have changed.
            for (unsigned char x : out)
                ASSERT_EQ(x, 0xA5);
            for (unsigned char x : buf)
                ASSERT_EQ(x, 0xEE);
        }
    }
    size_t outLen = 0;
    unsigned char b[16] = {0};
    EXPECT_EQ(DesEncryptBuffer(b, 16, 0, b, 16, nullptr), -1);
    EXPECT_EQ(DesEncryptBuffer(nullptr, 16, 0, b, 16, &outLen), -1);
    // Rounding SIZE_MAX - 3 up to a multiple of 16 would wrap around, so the length has to be
    // refused.
    EXPECT_EQ(DesEncryptBuffer(b, SIZE_MAX, SIZE_MAX - 3, b, SIZE_MAX, &outLen), -1);
}

TEST(DesBuffer, DecryptSizes)
{
    unsigned char in[32] = {0};
    unsigned char out[32];
    size_t outLen = 777;
    // 20 is not a multiple of 16. Unlike encryption, a refused decryption leaves outLen as it was,
    // hence the check for 777.
    EXPECT_EQ(DesDecryptBuffer(in, 20, out, 32, &outLen), -1);
    EXPECT_EQ(outLen, 777u);
    EXPECT_EQ(DesDecryptBuffer(in, 32, out, 16, &outLen), -1);
    EXPECT_EQ(outLen, 777u);
    // Empty input succeeds with length 0 here, while encrypting length 0 gives a whole block.
    EXPECT_EQ(DesDecryptBuffer(in, 0, out, 0, &outLen), 0);
    EXPECT_EQ(outLen, 0u);
}

// Round trip gives the input and its zero padding; in-place decryption works.
TEST(DesBuffer, RoundTripAndBlockIndependence)
{
    std::mt19937 rng(11);
    for (size_t len : {1u, 15u, 16u, 31u, 100u}) {
        const Bytes data = codectest::RandomBytes(rng, len);
        // Rounds up to whole blocks: 1 gives 16, 16 stays 16, 31 gives 32 and 100 gives 112.
        const size_t total = (len + 15) / 16 * 16;
        Bytes buf(total);
        std::copy(data.begin(), data.end(), buf.begin());
        Bytes enc(total);
        size_t encLen = 0;
        ASSERT_EQ(DesEncryptBuffer(buf.data(), buf.size(), len, enc.data(), enc.size(), &encLen), 0);
        ASSERT_EQ(encLen, total);
        size_t decLen = 0;
        // Input and output are the same buffer, so each block must be read before its result is
        // stored over it.
        ASSERT_EQ(DesDecryptBuffer(enc.data(), encLen, enc.data(), enc.size(), &decLen), 0);
        Bytes expect = data;
        expect.resize(total, 0);
        EXPECT_EQ(enc, expect) << len;
    }
    // Equal blocks give equal output blocks (no chaining); one byte of the left half changes
    // both halves of its block.
    Bytes buf(32, 0x42);
    Bytes out(32);
    size_t n = 0;
    ASSERT_EQ(DesEncryptBuffer(buf.data(), 32, 32, out.data(), 32, &n), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, out.begin() + 16));
    Bytes buf2 = buf;
    // Byte 3 is in the left half of the first block. Both halves of that output block must change,
    // and the second block must stay the same.
    buf2[3] ^= 0x01;
    Bytes out2(32);
    ASSERT_EQ(DesEncryptBuffer(buf2.data(), 32, 32, out2.data(), 32, &n), 0);
    EXPECT_FALSE(std::equal(out.begin(), out.begin() + 8, out2.begin()));
    EXPECT_FALSE(std::equal(out.begin() + 8, out.begin() + 16, out2.begin() + 8));
    EXPECT_TRUE(std::equal(out.begin() + 16, out.end(), out2.begin() + 16));
}
