// The strict "Content-Length" reader: only decimal digits, blanks around them allowed.
#include "http/ContentLength.h"

#include <gtest/gtest.h>

// Each row pairs a text with its verdict. The largest accepted value is INT64_MAX, and the text
// one above it is refused rather than wrapped or clamped.
TEST(ContentLength, Values)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {" 42\t", true, 42},
        {"007", true, 7},
        {"2147483648", true, 2147483648LL},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"12abc", false, 0},
        {"1 2", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& c : cases) {
        // The sentinel -99 shows that a refused text leaves the output alone: after "12abc" v must
        // still be -99.
        int64_t v = -99;
        EXPECT_EQ(ReadContentLength(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
    }
    int64_t v = 0;
    EXPECT_FALSE(ReadContentLength(nullptr, &v));
}
