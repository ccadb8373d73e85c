#include "core/KvErrors.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// One value for the whole process, written by any thread.
std::atomic<int> g_iSDKLastError{0};

// The HTTP error text: always terminated, at most KV_HTTP_ERROR_INFO_SIZE - 1 bytes of text.
// The mutex keeps a reader from copying a text that a writer is replacing.
char g_szHttpErrorInfo[KV_HTTP_ERROR_INFO_SIZE];
std::mutex g_HttpErrorLock; // constant-initialised: usable from any static initialiser

} // namespace

void SetSDKLastError(int code) { g_iSDKLastError.store(code, std::memory_order_relaxed); }

int GetSDKLastError() { return g_iSDKLastError.load(std::memory_order_relaxed); }

void SetSDKLastErrorFromTrans(int transError)
{
    int code = transError;
    if (transError >= 5 && transError <= 12)
        code = transError + 47;
    else if (transError == 13)
        code = 51;
    SetSDKLastError(code);
}

void SetHTTPLastError(const char* text)
{
    std::lock_guard<std::mutex> guard(g_HttpErrorLock);
    std::memset(g_szHttpErrorInfo, 0, sizeof g_szHttpErrorInfo);
    if (text == nullptr)
        return;
    size_t n = strnlen(text, KV_HTTP_ERROR_INFO_SIZE - 1);
    std::memcpy(g_szHttpErrorInfo, text, n);
}

int GetHTTPLastError(char* buffer, int length)
{
    if (buffer == nullptr || length < 1)
        return -1;
    std::lock_guard<std::mutex> guard(g_HttpErrorLock);
    size_t n = strnlen(g_szHttpErrorInfo, sizeof g_szHttpErrorInfo);
    if (n == 0)
        return -1;
    if (n > static_cast<size_t>(length))
        n = static_cast<size_t>(length);
    std::memcpy(buffer, g_szHttpErrorInfo, n);
    return 0;
}

void DebugTrace(const char* format, ...) { (void)format; }
