// The last error, the stream-transport code mapping and the HTTP error text.
#include "core/ExportGuard.h"
#include "core/KvErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LastError, TransportCodesAreMapped)
{
    struct Case {
        int trans;
        int stored;
    } const cases[] = {
        {0, 0},   {5, 52},  {6, 53},  {7, 54}, {8, 55},  {9, 56},    {10, 57},
        {11, 58}, {12, 59}, {13, 51}, {4, 4},  {14, 14}, {300, 300}, {-1, -1},
    };
    for (const Case& c : cases) {
        SetSDKLastError(12345);
        SetSDKLastErrorFromTrans(c.trans);
        EXPECT_EQ(GetSDKLastError(), c.stored) << "transport code " << c.trans;
    }
}

TEST(LastError, KeepsLastStoredCodeAcrossThreads)
{
    SetSDKLastError(7);
    std::thread([] { SetSDKLastError(403); }).join();
    EXPECT_EQ(GetSDKLastError(), 403);
}

TEST(ExportGuard, NoExceptionLeavesAnExport)
{
    SetSDKLastError(0);
    EXPECT_EQ(KvCallExport([]() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_RESOURCE);
    SetSDKLastError(16);
    EXPECT_EQ(KvCallExport([]() -> int { throw std::runtime_error("x"); }), -1);
    EXPECT_EQ(GetSDKLastError(), 16);
    EXPECT_EQ(KvCallExport([] { return 42; }), 42);
}

// Reads the text through a buffer pre-filled with '#', so bytes beyond the copy are visible.
std::string Read(int length, int* result)
{
    std::vector<char> buffer(static_cast<size_t>(length > 0 ? length : 1) + 16, '#');
    *result = GetHTTPLastError(buffer.data(), length);
    return std::string(buffer.data(), buffer.size());
}

TEST(HttpErrorText, CopiesAtMostLengthWithoutTerminator)
{
    struct Case {
        size_t textLength;
        int bufferLength;
        size_t copied;
    } const cases[] = {
        {50, 10, 10},
        {5, 10, 5},
        {10, 10, 10},
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        std::string text(c.textLength, 'x');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        SetHTTPLastError(text.c_str());
        int result = 1;
        std::string out = Read(c.bufferLength, &result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(out.substr(0, c.copied), text.substr(0, c.copied));
        EXPECT_EQ(out[c.copied], '#') << "a terminator or more bytes were written";
    }
}

TEST(HttpErrorText, FailsWhenEmptyOrBufferUnusable)
{
    char buffer[8];
    SetHTTPLastError(nullptr);
    EXPECT_EQ(GetHTTPLastError(buffer, sizeof buffer), -1);
    SetHTTPLastError("");
    EXPECT_EQ(GetHTTPLastError(buffer, sizeof buffer), -1);
    SetHTTPLastError("text");
    EXPECT_EQ(GetHTTPLastError(nullptr, 8), -1);
    EXPECT_EQ(GetHTTPLastError(buffer, 0), -1);
    EXPECT_EQ(GetHTTPLastError(buffer, -5), -1);
    // Reading does not clear it, and failures set no error code.
    SetSDKLastError(77);
    EXPECT_EQ(GetHTTPLastError(buffer, sizeof buffer), 0);
    EXPECT_EQ(GetHTTPLastError(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::memcmp(buffer, "text", 4), 0);
    EXPECT_EQ(GetSDKLastError(), 77);
}

TEST(HttpErrorText, LongTextKeepsItsFirst102399Bytes)
{
    std::string text(KV_HTTP_ERROR_INFO_SIZE + 500, 'q');
    text[KV_HTTP_ERROR_INFO_SIZE - 2] = 'L'; // the last byte kept
    text[KV_HTTP_ERROR_INFO_SIZE - 1] = 'X'; // the first byte dropped
    SetHTTPLastError(text.c_str());
    std::vector<char> out(text.size(), '#');
    ASSERT_EQ(GetHTTPLastError(out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(out[KV_HTTP_ERROR_INFO_SIZE - 2], 'L');
    EXPECT_EQ(out[KV_HTTP_ERROR_INFO_SIZE - 1], '#');
    // A shorter text replaces it whole: nothing of the long one is left behind.
    SetHTTPLastError("ab");
    std::fill(out.begin(), out.end(), '#');
    ASSERT_EQ(GetHTTPLastError(out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(std::string(out.data(), 3), "ab#");
}

// Readers racing two writers always see one whole text, never a mix.
TEST(HttpErrorTextConcurrency, ReadersNeverSeeATornText)
{
    const std::string a(4000, 'a');
    const std::string b(9000, 'b');
    SetHTTPLastError(a.c_str());
    std::atomic<int> writersLeft{2};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (const std::string* text : {&a, &b})
        threads.emplace_back([&, text] {
            for (int i = 0; i < 300; ++i) {
                SetHTTPLastError(text->c_str());
                std::this_thread::yield();
            }
            writersLeft.fetch_sub(1);
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            std::vector<char> buffer(10000);
            do {
                std::fill(buffer.begin(), buffer.end(), '\0');
                if (GetHTTPLastError(buffer.data(), static_cast<int>(buffer.size())) != 0)
                    continue;
                reads.fetch_add(1);
                std::string got(buffer.data());
                if (got != a && got != b)
                    torn.fetch_add(1);
            } while (writersLeft.load() > 0);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
