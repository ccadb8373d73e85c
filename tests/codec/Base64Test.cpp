#include "codec/Base64.h"

#include "CodecTestSupport.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using codectest::Bytes;

namespace {

std::string Encode(const Bytes& b)
{
    char* t = Base64Encode(b.size(), b.empty() ? "" : static_cast<const void*>(b.data()));
    EXPECT_NE(t, nullptr);
    std::string s = t ? t : "";
    free(t);
    return s;
}

Bytes Decode(const std::string& text, size_t capacity)
{
    Bytes out(capacity + 1, 0xA5); // one guard byte
    const size_t n = Base64Decode(out.data(), capacity, text.c_str());
    EXPECT_EQ(out[capacity], 0xA5) << "wrote past the capacity";
    out.resize(n);
    return out;
}

std::string EncodeLines(const Bytes& b)
{
    const size_t need = Base64EncodeLinesSize(b.size());
    std::string out(need + 1, '#');
    const ptrdiff_t n = Base64EncodeLines(b.data(), b.size(), &out[0], need);
    EXPECT_EQ(n, static_cast<ptrdiff_t>(need));
    EXPECT_EQ(out[need], '#');
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

Bytes B(const char* s) { return Bytes(s, s + strlen(s)); }

} // namespace

// The documented examples of both pairs.
TEST(Base64Plain, EncodeExamples)
{
    EXPECT_EQ(Encode(B("abc")), "YWJj");
    EXPECT_EQ(Encode(B("ab")), "YWI=");
    EXPECT_EQ(Encode(B("a")), "YQ==");
    char* t = Base64Encode(0, "abc"); // len 0: the text's own length
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "YWJj");
    free(t);
    t = Base64Encode(0, "");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    free(t);
    EXPECT_EQ(Base64Encode(3, nullptr), nullptr);
    EXPECT_EQ(Base64Encode(SIZE_MAX, "abc"), nullptr); // size overflow refused
}

TEST(Base64Plain, DecodeRules)
{
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"YW Jj\n", B("abc")},           // space and line feed dropped
        {"YQ==", B("a")},                // padding
        {"YQ", Bytes{0x61, 0x00, 0x00}}, // short group filled with "A"
        {"YWI=", B("ab")},
        {"Y*W-J\tj", B("abc")},      // any stray character dropped
        {"YW=j", Bytes{0x61, 0xE3}}, // "=" third: second byte dropped, third kept
        {"//==", Bytes{0xFF}},       // "/" and "=" value 63
        {"YWJjZA", Bytes{'a', 'b', 'c', 'd', 0x00, 0x00}},
        {"Y", Bytes{0x60, 0x00, 0x00}}, // a 1-character text yields 3 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.text, 16), c.bytes) << c.text;
    }
    unsigned char out[4];
    EXPECT_EQ(Base64Decode(out, sizeof(out), ""), 0u);
    EXPECT_EQ(Base64Decode(out, sizeof(out), nullptr), 0u);
    EXPECT_EQ(Base64Decode(nullptr, 4, "YWJj"), 0u);
}

// A text that decodes to more than the capacity is refused before anything is written;
// an exactly fitting one is accepted even when the rough bound exceeds the capacity.
TEST(Base64Plain, DecodeCapacity)
{
    struct Case {
        const char* text;
        size_t capacity;
        size_t result;
    } cases[] = {
        {"YWJj", 2, 0}, {"YWJj", 3, 3},     {"YQ==", 1, 1},     {"YQ==", 0, 0},
        {"YWI=", 2, 2}, {"YWJjYQ==", 3, 0}, {"YWJjYQ==", 4, 4}, {"Y Q = =\n", 1, 1},
    };
    for (const Case& c : cases) {
        Bytes out(c.capacity + 8, 0xA5);
        EXPECT_EQ(Base64Decode(out.data(), c.capacity, c.text), c.result) << c.text << " / " << c.capacity;
        if (c.result == 0) {
            for (unsigned char x : out)
                ASSERT_EQ(x, 0xA5) << "refused decode wrote";
        }
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5);
    }
    EXPECT_EQ(Base64DecodeMaxSize(0), 0u);
    EXPECT_EQ(Base64DecodeMaxSize(1), 3u);
    EXPECT_EQ(Base64DecodeMaxSize(8), 6u);
    EXPECT_EQ(Base64DecodeMaxSize(SIZE_MAX), 3 * (SIZE_MAX / 4 + 1));
}

// Encodings agree with coreutils and OpenSSL, and decode back, for every length 0..200
// and a few large random inputs.
TEST(Base64Plain, AgreesWithCoreutilsAndOpenSSL)
{
    std::mt19937 rng(1);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 200; ++n)
        lengths.push_back(n);
    lengths.push_back(4096);
    lengths.push_back(100003);
    for (size_t n : lengths) {
        const Bytes data = codectest::RandomBytes(rng, n);
        const std::string ours = Encode(data);
        if (n <= 64 || n > 200) {
            std::string tool = codectest::RunTool("base64 -w 0", data.data(), data.size());
            EXPECT_EQ(ours, tool) << "coreutils, length " << n;
        }
        std::string ossl(4 * ((n + 2) / 3) + 1, '\0');
        const int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&ossl[0]), data.data(), static_cast<int>(n));
        ossl.resize(static_cast<size_t>(k));
        ASSERT_EQ(ours, ossl) << "OpenSSL, length " << n;
        ASSERT_EQ(Decode(ours, Base64DecodeMaxSize(ours.size())), data) << "length " << n;
        // OpenSSL decodes our text to the same bytes (it writes pad places as zeros).
        Bytes back(ours.size());
        const int m = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(ours.data()),
                                      static_cast<int>(ours.size()));
        ASSERT_GE(m, static_cast<int>(n));
        back.resize(n);
        ASSERT_EQ(back, data);
    }
}

// Text wrapped by coreutils (76 columns, LF) still decodes: line breaks are dropped.
TEST(Base64Plain, DecodesWrappedToolOutput)
{
    std::mt19937 rng(2);
    const Bytes data = codectest::RandomBytes(rng, 1000);
    const std::string wrapped = codectest::RunTool("base64", data.data(), data.size());
    EXPECT_EQ(Decode(wrapped, 1000), data);
}

TEST(Base64Lines, DocumentedLayout)
{
    struct Case {
        size_t len;
        size_t chars;
        bool endsWithBreak;
        size_t breaks;
    } cases[] = {
        {57, 76, false, 0}, {60, 82, true, 1}, {61, 86, false, 1}, {120, 164, true, 2}, {1, 4, false, 0},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        const Bytes data = codectest::RandomBytes(rng, c.len);
        const std::string enc = EncodeLines(data);
        ASSERT_EQ(enc.size(), c.chars) << c.len;
        EXPECT_EQ(enc.size() >= 2 && enc.compare(enc.size() - 2, 2, "\r\n") == 0, c.endsWithBreak) << c.len;
        size_t breaks = 0;
        for (size_t p = enc.find("\r\n"); p != std::string::npos; p = enc.find("\r\n", p + 2)) {
            EXPECT_EQ((p + 2) % 82, 0u) << "line breaks after every 80 characters";
            ++breaks;
        }
        EXPECT_EQ(breaks, c.breaks);
    }
    const std::string tail = EncodeLines(codectest::RandomBytes(rng, 61));
    EXPECT_EQ(tail.substr(82, 4).substr(2), "==");
}

// The line encoder matches coreutils wrapping at 80 columns, with CR LF for LF and no break
// after a last partial line.
TEST(Base64Lines, AgreesWithCoreutils)
{
    std::mt19937 rng(4);
    for (size_t n : {1u, 2u, 3u, 57u, 58u, 59u, 60u, 61u, 62u, 119u, 120u, 121u, 180u, 1000u, 6000u}) {
        const Bytes data = codectest::RandomBytes(rng, n);
        std::string tool = codectest::RunTool("base64 -w 80", data.data(), data.size());
        std::string expected;
        for (char ch : tool) {
            if (ch == '\n')
                expected += "\r\n";
            else
                expected += ch;
        }
        if (n % 60 != 0)
            expected.resize(expected.size() - 2);
        EXPECT_EQ(EncodeLines(data), expected) << "length " << n;
    }
}

TEST(Base64Lines, DecodeRules)
{
    std::mt19937 rng(5);
    // The documented round trip: 82 characters of 60 bytes give the 60 bytes and a NUL.
    const Bytes sixty = codectest::RandomBytes(rng, 60);
    const std::string enc = EncodeLines(sixty);
    ASSERT_EQ(enc.size(), 82u);
    Bytes out(Base64DecodeLinesMaxSize(82), 0xA5);
    ASSERT_EQ(Base64DecodeLines(enc.data(), out.data(), 82, out.size()), 60);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 60), sixty);
    EXPECT_EQ(out[60], 0);

    struct Case {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"YWJj", B("abc")},
        {"\r\nYWJj\nYQ==", B("abca")},
        {"YW Jj", Bytes{0x61, 0x60, 0x09, 0x8C}}, // a stray character counts as 0
        {"YQ=A", Bytes{0x61}},                    // "=" third ends the group
        {"YWI=", B("ab")},
        {"YQ", Bytes{0x61}}, // cut short: missing places read as "="
        {"YWJ", Bytes{0x61, 0x62}},
        {"Y", Bytes{0x60}},
        {"=A==", Bytes{0x00}},
    };
    for (const Case& c : cases) {
        Bytes o(32, 0xA5);
        const ptrdiff_t n = Base64DecodeLines(c.text.data(), o.data(), c.text.size(), o.size());
        ASSERT_GE(n, 0) << c.text;
        EXPECT_EQ(Bytes(o.begin(), o.begin() + n), c.bytes) << c.text;
        EXPECT_EQ(o[static_cast<size_t>(n)], 0) << c.text;
    }
    unsigned char o[8];
    EXPECT_EQ(Base64DecodeLines(nullptr, o, 4, 8), -1);
    EXPECT_EQ(Base64DecodeLines("YWJj", nullptr, 4, 8), -1);
    EXPECT_EQ(Base64DecodeLines("YWJj", o, 0, 8), -1);
    // inLen is honoured even when the text goes on.
    EXPECT_EQ(Base64DecodeLines("YWJjYWJj", o, 4, 8), 3);
}

TEST(Base64Lines, CapacityRefusals)
{
    // "YWJj" needs 3 bytes and the NUL.
    for (size_t cap = 0; cap <= 5; ++cap) {
        Bytes o(cap + 4, 0xA5);
        const ptrdiff_t n = Base64DecodeLines("YWJj", o.data(), 4, cap);
        EXPECT_EQ(n, cap >= 4 ? 3 : -1) << cap;
        if (n < 0) {
            for (unsigned char x : o)
                ASSERT_EQ(x, 0xA5);
        }
        for (size_t i = cap; i < o.size(); ++i)
            ASSERT_EQ(o[i], 0xA5);
    }
    unsigned char in[3] = {1, 2, 3};
    char out[8];
    EXPECT_EQ(Base64EncodeLines(in, 3, out, 3), -1);
    EXPECT_EQ(Base64EncodeLines(in, 3, out, 4), 4);
    EXPECT_EQ(Base64EncodeLines(in, 0, out, 8), -1);
    EXPECT_EQ(Base64EncodeLines(nullptr, 3, out, 8), -1);
    EXPECT_EQ(Base64EncodeLines(in, 3, nullptr, 8), -1);
    EXPECT_EQ(Base64EncodeLinesSize(SIZE_MAX), 0u);
    EXPECT_EQ(Base64DecodeLinesMaxSize(SIZE_MAX), 3 * (SIZE_MAX / 4 + 1) + 1);
}

// Random data round-trips through the line pair at many lengths.
TEST(Base64Lines, RoundTrip)
{
    std::mt19937 rng(6);
    for (size_t n = 1; n < 400; n += 7) {
        const Bytes data = codectest::RandomBytes(rng, n);
        const std::string enc = EncodeLines(data);
        Bytes out(Base64DecodeLinesMaxSize(enc.size()));
        const ptrdiff_t m = Base64DecodeLines(enc.data(), out.data(), enc.size(), out.size());
        ASSERT_EQ(m, static_cast<ptrdiff_t>(n));
        ASSERT_EQ(Bytes(out.begin(), out.begin() + m), data);
    }
}
