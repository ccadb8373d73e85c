// The byte-wise text helpers: ASCII-only case folding, whatever the locale.
#include "runtime/OsaString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(String, CaseInsensitiveComparisons)
{
    const struct {
        const char* a;
        const char* b;
        int n;        // -1: OSA_StrCaseCmp, else OSA_StrNCaseCmp with n
        int expected; // exact result
    } cases[] = {
        {"Content-Type", "content-type", -1, 0},
        {"abc", "ABD", -1, 'C' - 'D'},
        {"abc", "ab", -1, 'C'}, // the terminator takes part
        {"", "", -1, 0},
        {"\xc4", "\xe4", -1, 0xc4 - 0xe4}, // bytes beyond ASCII are not folded
        {"HTTP/1.1", "http/1.0", 7, 0},
        {"HTTP/1.1", "http/1.0", 8, '1' - '0'},
        {"abc", "xyz", 0, 0},
        {"ab", "AB", 5, 0}, // both end within n
        {"ab", "ABC", 5, -'C'},
    };
    std::setlocale(LC_ALL, "C.UTF-8");
    for (const auto& c : cases) {
        const int r = c.n < 0 ? OSA_StrCaseCmp(c.a, c.b) : OSA_StrNCaseCmp(c.a, c.b, c.n);
        EXPECT_EQ(r, c.expected) << c.a << " / " << c.b << " / " << c.n;
    }
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(Sign(OSA_StrCaseCmp(nullptr, "a")), -1);
    EXPECT_EQ(OSA_StrCaseCmp(nullptr, nullptr), 0);
}

TEST(String, Searches)
{
    const char* text = "Content-Type: application/XML; charset=utf-8";
    EXPECT_EQ(OSA_StrCaseStr(text, "xml"), std::strstr(text, "XML"));
    EXPECT_EQ(OSA_StrCaseStr(text, "CHARSET"), std::strstr(text, "charset"));
    EXPECT_EQ(OSA_StrCaseStr(text, ""), text);
    EXPECT_EQ(OSA_StrCaseStr(text, "utf-8x"), nullptr);
    EXPECT_EQ(OSA_StrCaseStr("aaab", "AAB"), static_cast<const char*>("aaab") + 1);
    EXPECT_EQ(OSA_StrStr(text, "xml"), nullptr); // case matters
    EXPECT_EQ(OSA_StrStr(text, "XML"), std::strstr(text, "XML"));
    EXPECT_EQ(OSA_StrStr(text, ""), text);
    EXPECT_EQ(OSA_StrChr(text, ':'), text + 12);
    EXPECT_EQ(OSA_StrChr(text, 0), nullptr);
    EXPECT_EQ(OSA_StrChr(text, '#'), nullptr);
    EXPECT_EQ(OSA_StrCaseStr(nullptr, "a"), nullptr);
    EXPECT_EQ(OSA_StrStr(text, nullptr), nullptr);
    EXPECT_EQ(OSA_AsciiUpper('q'), 'Q');
    EXPECT_EQ(OSA_AsciiLower(0xC4), 0xC4);
    const char* digits = "0123456789abcdefABCDEF";
    for (int i = 0; digits[i]; ++i)
        EXPECT_EQ(OSA_HexDigitValue(digits[i]), i < 16 ? i : i - 6) << digits[i];
    for (int c : {int('g'), int('G'), int(' '), int('/'), int(':'), int('@'), int('`'), 0, 0xff})
        EXPECT_EQ(OSA_HexDigitValue(c), -1) << c;
}

} // namespace
