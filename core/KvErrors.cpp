#include "core/KvErrors.h"

#include <atomic>
#include <cstring>
#include <mutex>

// The numbers are part of the binary interface: hosts compare the last error with them.
static_assert(KV_ERROR_NONE == 0 && KV_ERROR_LOAD_LIB_FAILED == 1 && KV_ERROR_LOAD_DECODE_LIB_FAILED == 2 &&
                  KV_ERROR_LOAD_CONVERT_LIB_FAILED == 3 && KV_ERROR_PARAMETER == 5 && KV_ERROR_ORDER == 6 &&
                  KV_ERROR_RESOURCE == 7 && KV_ERROR_NOT_SUPPORT == 9 && KV_ERROR_OPEN_FILE == 10 &&
                  KV_ERROR_WRITE_FILE == 11 && KV_ERROR_READ_FILE == 12 && KV_ERROR_INIT_RUNTIME == 13 &&
                  KV_ERROR_SOUND_BUSY == 14 && KV_ERROR_CREATE_SOCKET == 15 && KV_ERROR_NETWORK_CONNECT == 16 &&
                  KV_ERROR_NETWORK_SEND_ERROR == 17 && KV_ERROR_NETWORK_RECV_ERROR == 18 &&
                  KV_ERROR_NETWORK_SEND_TIMEOUT == 19 && KV_ERROR_RESOLVE_ADDRESS == 21 && KV_ERROR_XML_PARSE == 22 &&
                  KV_ERROR_XML_NODE_MISSING == 23 && KV_ERROR_URL == 25 && KV_ERROR_TRANS_FUNC_MISSING == 26 &&
                  KV_ERROR_DECODE_FUNC_MISSING == 27 && KV_ERROR_DISK_SPACE == 33 && KV_ERROR_TRANS_INIT == 50 &&
                  KV_ERROR_DECODE_UNKNOWN == 99 && KV_ERROR_DECODE_BASE == 100 && KV_ERROR_RECORD_HEAD == 181 &&
                  KV_ERROR_RECORD_SWITCH == 182 && KV_ERROR_AUDIO == 600,
              "error numbers of the public header");

namespace {

// Transport codes 13 and 5..12 are stored as 51..59, a range no code of the table uses.
constexpr int kTransMappedFirst = 51;
constexpr int kTransMappedLast = 59;
static_assert(KV_ERROR_TRANS_INIT < kTransMappedFirst && kTransMappedLast < KV_ERROR_DECODE_UNKNOWN,
              "mapped transport codes lie between the table's codes");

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
        code = transError - 5 + kTransMappedFirst + 1;
    else if (transError == 13)
        code = kTransMappedFirst;
    static_assert(12 - 5 + kTransMappedFirst + 1 == kTransMappedLast, "5..12 fill 52..59");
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
