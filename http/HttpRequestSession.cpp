#include "http/HttpRequestSession.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "http/DeviceExchange.h"
#include "runtime/OsaString.h"

#include "Korvantis.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

std::atomic<HTTP_REQUEST_CALLBACK> g_HttpRequestCallBack{nullptr};

// The session whose callback runs on this thread, so that a stop from inside the callback
// is recognised and never joins the thread it runs on.
thread_local CHttpRequestSession* t_pInCallback = nullptr;

// The URL as the progress lines show it: without user information, query or fragment, and
// cut before the first "key=" (any letter case) wherever it stands, for they may carry
// passwords and keys; control characters replaced.
void PrintableUrl(const char* url, char* out, size_t size)
{
    const char* end = url + std::strcspn(url, "?#");
    const char* key = OSA_StrCaseStr(url, "key=");
    if (key != nullptr && key < end)
        end = key;
    const char* scheme = std::strstr(url, "://");
    const char* authority = scheme != nullptr && scheme < end ? scheme + 3 : url;
    const char* at = nullptr;
    for (const char* p = authority; p < end && *p != '/'; ++p) {
        if (*p == '@')
            at = p;
    }
    size_t n = 0;
    for (const char* p = url; p < end && n + 1 < size; ++p) {
        if (at != nullptr && p == authority)
            p = at + 1; // skip "user:password@"
        if (p >= end)
            break;
        out[n++] = (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    }
    out[n] = '\0';
}

unsigned int JoinFinishedThread(void* arg)
{
    OSA_ThreadWait(static_cast<OSA_THREAD>(arg));
    return 0;
}

// The start pattern of both request exports: run(session) runs the request or starts its
// thread. The handle can be known before run returns (the synchronous progress line shows it,
// an asynchronous callback gets it), so a stop may run at the same time; it frees the session
// only once the start call has left it. A failed start leaves the session to the table's
// cleanup, which frees it unless such a stop does. -1 when the table is full, the request
// failed, or a stop took a synchronous request while it ran.
template <class Run>
int StartRequest(Run&& run)
{
    return g_HttpRequestMgr.StartSession([&](CHttpRequestSession* session) {
        int r;
        try {
            r = run(session);
        } catch (const std::bad_alloc&) {
            SetSDKLastError(KV_ERROR_RESOURCE);
            r = -1;
        } catch (...) {
            r = -1;
        }
        // The last touch of the session by this call.
        const bool kept = session->LeaveStart();
        return r == 0 && kept ? 0 : -1;
    });
}

} // namespace

CHttpRequestSession::CHttpRequestSession(int index) : m_iIndex(index) {}

CHttpRequestSession::~CHttpRequestSession()
{
    m_HttpClient.Close();
    if (m_bAsync)
        delete[] m_pHttpData;
    delete[] m_pRequestContent;
}

int CHttpRequestSession::CheckAndCopy(bool async, int method, const char* url, const char* auth, const char* body,
                                      int timeoutMs)
{
    m_bAsync = async;
    if (url == nullptr || *url == '\0')
        return -1;
    // The fields hold no more: a longer text is refused rather than cut.
    if (std::strlen(url) >= sizeof m_szUrl || (auth != nullptr && std::strlen(auth) >= sizeof m_szAuth)) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    size_t bodyLen = body ? std::strlen(body) : 0;
    if (bodyLen > static_cast<size_t>(kMaxRequestBody))
        return -1;
    if (body != nullptr) {
        m_pRequestContent = new (std::nothrow) char[bodyLen + 1];
        if (m_pRequestContent == nullptr)
            return -1;
        std::memcpy(m_pRequestContent, body, bodyLen + 1);
    }
    m_iMethod = method;
    m_iTimeout = timeoutMs;
    std::memset(m_szUrl, 0, sizeof m_szUrl);
    std::memset(m_szAuth, 0, sizeof m_szAuth);
    std::strcpy(m_szUrl, url);
    if (auth != nullptr)
        std::strcpy(m_szAuth, auth);
    return 0;
}

int CHttpRequestSession::SubmitHttpRequest(int method, const char* url, const char* auth, const char* body,
                                           int timeoutMs)
{
    if (CheckAndCopy(true, method, url, auth, body, timeoutMs) != 0)
        return -1;
    // The handle is stored before any stop can take it.
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_hThread = OSA_ThreadCreate(&CHttpRequestSession::ThreadProc, this, KV_THREAD_STACK, 0, 0, 0);
    if (m_hThread == nullptr) {
        m_HttpClient.Close();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

int CHttpRequestSession::SendHttpSynRequest(int method, const char* url, const char* auth, const char* body,
                                            int timeoutMs, char* result)
{
    if (CheckAndCopy(false, method, url, auth, body, timeoutMs) != 0)
        return -1;
    m_pHttpData = result;
    return DoRequest();
}

int CHttpRequestSession::OpenAndSend()
{
    DeviceRequest req = KeepAliveRequest(m_iMethod, m_szUrl, m_szAuth, m_pRequestContent, m_iTimeout, m_iTimeout);
    if (m_pRequestContent == nullptr)
        req.headers[1] = {"Content-Length", "0"};
    if (SendDeviceRequest(m_HttpClient, req) != kExchangeOk)
        return -1;
    return 0;
}

int CHttpRequestSession::FailureEnd()
{
    if (m_bAsync) {
        char empty[1] = {'\0'};
        Deliver(empty, 0);
    }
    m_HttpClient.Close();
    return -1;
}

void CHttpRequestSession::Deliver(char* data, int length)
{
    HTTP_REQUEST_CALLBACK cb = g_HttpRequestCallBack.load(std::memory_order_acquire);
    if (cb == nullptr)
        return;
    CHttpRequestSession* outer = t_pInCallback;
    t_pInCallback = this;
    cb(m_iIndex, data, length, 0);
    t_pInCallback = outer;
}

int CHttpRequestSession::DoRequest()
{
    m_iFilled = 0;
    int sent = OpenAndSend();
    delete[] m_pRequestContent;
    m_pRequestContent = nullptr;
    if (sent != 0)
        return FailureEnd();

    std::memset(m_RecvBuf, 0, sizeof m_RecvBuf);
    // The stop flag ends the head wait between polls.
    if (RecvDeviceHead(m_HttpClient, m_iTimeout, &m_bStop) != 0)
        return FailureEnd();

    int status = m_HttpClient.GetResponse()->iStatusCode;
    const long long length = m_HttpClient.GetContentLength();
    if (!m_HttpClient.ResponseHasBody()) {
        // After HEAD and for 1xx, 204 and 304 no body follows, whatever the head declares.
        m_iExpected = 0;
        m_bLengthSeen = true;
    } else if (length != -1 && !m_HttpClient.ResponseIsChunked()) {
        // A length that is no number (-2) or beyond the result's capacity fails.
        if (length < 0 || length > kMaxBody)
            return FailureEnd();
        m_iExpected = static_cast<int>(length);
        m_bLengthSeen = true;
    } else {
        // No length, or a chunked body (the client decodes it and reports its end as -2):
        // read until the end, at most kMaxBody bytes.
        m_iExpected = kMaxBody;
        m_bLengthSeen = false;
    }

    if (m_bAsync) {
        delete[] m_pHttpData;
        m_pHttpData = new (std::nothrow) char[m_iExpected + 4];
    }
    if (m_pHttpData == nullptr)
        return FailureEnd();
    std::memset(m_pHttpData, 0, static_cast<size_t>(m_iExpected) + 4);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", status);
    std::memcpy(m_pHttpData, digits, std::strlen(digits) < 3 ? std::strlen(digits) : 3);
    m_iFilled = 3;

    if (ReadBody() != 0)
        return FailureEnd();

    if (m_bAsync)
        Deliver(m_pHttpData, m_iFilled);
    m_HttpClient.Close();
    return 0;
}

// Fills the result up to the expected length: 0 when the body is complete, -1 otherwise.
// A wait that brings no byte for a whole time-out fails: nothing else would end it for a
// synchronous caller. A stop fails the body at once: its abort ends any wait, and what a read
// returns after it says nothing about the body.
int CHttpRequestSession::ReadBody()
{
    int last = 1;
    m_iFilled = 3 + static_cast<int>(
                        ReadDeviceBody(m_HttpClient, m_pHttpData + 3, 0, m_iExpected, m_iTimeout, 1, &m_bStop, &last));
    if (m_bStop.load(std::memory_order_acquire))
        return -1;
    if (m_iFilled < m_iExpected + 3)
        return last == -2 && !m_bLengthSeen ? 0 : -1; // -2: the device closed, or a chunked body ended
    // A chunked body that fills the result must end there: one byte more is an overrun,
    // which fails like a declared length beyond the capacity.
    if (m_HttpClient.ResponseIsChunked()) {
        const int r = m_HttpClient.RecvContent(m_RecvBuf, 1, m_iTimeout);
        if (r != -2 || m_bStop.load(std::memory_order_acquire))
            return -1;
    }
    return 0;
}

unsigned int CHttpRequestSession::ThreadProc(void* arg)
{
    auto* self = static_cast<CHttpRequestSession*>(arg);
    self->DoRequest();
    bool freeSelf;
    {
        std::lock_guard<std::mutex> lock(self->m_StateLock);
        freeSelf = self->m_bFreeOnReturn;
    }
    if (!freeSelf)
        return 0;
    // Stopped from inside its callback: this thread runs the stop pattern itself, so that a
    // stop of the same handle on another thread either finds the slot being stopped (-1) or,
    // when it came first, joins this thread and frees the session on its own. The release of
    // this thread's handle goes to a short-lived thread: none can join itself.
    OSA_THREAD own = nullptr;
    const int freed = g_HttpRequestMgr.StopSession(self->m_iIndex, true, [&](CHttpRequestSession* s) {
        if (s != self)
            return -1;
        own = s->WaitStartLeftAndTakeThread();
        return 0;
    });
    if (freed == 0 && own != nullptr)
        OSA_ThreadCreateDetached(&JoinFinishedThread, own, KV_THREAD_STACK);
    return 0;
}

bool CHttpRequestSession::LeaveStart()
{
    // The waiting stop wakes only once the lock is released; nothing touches the session after.
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_bStarting = false;
    m_StateChanged.notify_all();
    return m_bAsync || !m_bStopClaimed;
}

OSA_THREAD CHttpRequestSession::WaitStartLeftAndTakeThread()
{
    std::unique_lock<std::mutex> lock(m_StateLock);
    m_StateChanged.wait(lock, [this] { return !m_bStarting; });
    OSA_THREAD thread = m_hThread;
    m_hThread = nullptr;
    return thread;
}

int CHttpRequestSession::StopFromCallback(bool* first)
{
    m_bStop.store(1, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_StateLock);
    *first = !m_bStopClaimed;
    if (*first) {
        m_bStopClaimed = true;
        m_bFreeOnReturn = true;
    }
    return -1;
}

int CHttpRequestSession::StopHttpRequest(bool* first)
{
    m_bStop.store(1, std::memory_order_release);
    // Ends whatever wait the exchange is in, on the request's thread or the caller's.
    m_HttpClient.Abort();
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        *first = !m_bStopClaimed;
        m_bStopClaimed = true;
    }
    OSA_THREAD thread = WaitStartLeftAndTakeThread();
    if (thread != nullptr)
        OSA_ThreadWait(thread);
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_SendHttpSynRequest(int method, const char* url, const char* auth, const char* body,
                                            int timeoutMs, char* result)
{
    return KvCallExport([&]() {
        bool ran = false;
        int length = 0;
        const int handle = StartRequest([&](CHttpRequestSession* s) {
            ran = true;
            char shown[CHttpRequestSession::kUrlSize];
            PrintableUrl(url ? url : "", shown, sizeof shown);
            std::printf("KV_SendHttpSynRequest: handle %d\n", s->Index());
            std::printf("KV_SendHttpSynRequest: method %d, %s\n", method, shown);
            std::fflush(stdout);
            const int r = s->SendHttpSynRequest(method, url, auth, body, timeoutMs, result);
            length = s->ResultLength();
            return r;
        });
        if (handle >= 0)
            std::printf("KV_SendHttpSynRequest: status %.3s, %d bytes\n", result, length);
        else if (ran)
            std::printf("KV_SendHttpSynRequest: failed\n");
        std::fflush(stdout);
        return handle;
    });
}

extern "C" KV_API int KV_SubmitHttpRequest(int method, const char* url, const char* auth, const char* body,
                                           int timeoutMs)
{
    return KvCallExport([&]() {
        return StartRequest(
            [&](CHttpRequestSession* s) { return s->SubmitHttpRequest(method, url, auth, body, timeoutMs); });
    });
}

// Both stops, from inside the request's callback or from anywhere else, go through the stop
// pattern, and the session's own record of the first stop gives the answer: of two stops at
// the same moment exactly one answers 0.
extern "C" KV_API int KV_StopHttpRequest(int handle)
{
    return KvCallExport([&]() {
        bool first = false;
        CHttpRequestSession* s = g_HttpRequestMgr.GetSession(handle);
        if (s != nullptr && s == t_pInCallback) {
            // From inside the request's own callback: no wait; the session stays in its slot
            // and its thread frees it when the callback has returned.
            g_HttpRequestMgr.StopSession(
                handle, true, [&](CHttpRequestSession* x) { return x == s ? x->StopFromCallback(&first) : -1; });
            return first ? 0 : -1;
        }
        const int r = g_HttpRequestMgr.StopSession(handle, true,
                                                   [&](CHttpRequestSession* x) { return x->StopHttpRequest(&first); });
        return r == 0 && first ? 0 : -1;
    });
}

extern "C" KV_API int KV_SetHttpRequestCallBack(HTTP_REQUEST_CALLBACK callback)
{
    g_HttpRequestCallBack.store(callback, std::memory_order_release);
    return 0;
}
