// HTTP request sessions: one request of the host (method, URL, authorisation text, optional
// XML body, time-out) whose result is the three status digits followed by the answer body.
// The synchronous form runs on the caller's thread into the caller's buffer; the asynchronous
// form runs on a thread of its own and ends with the host's HTTP request callback. Either way
// the session keeps its slot of g_HttpRequestMgr until KV_StopHttpRequest. A stop ends any
// wait of the exchange at once (the client's Abort) and frees the session only once the call
// that started it has left it and its thread has been joined.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CHttpRequestSession {
public:
    // Largest body a result holds: 3 status digits + body + terminator fit 102400 bytes.
    static constexpr int kMaxBody = 102396;
    // Largest request body accepted from the host.
    static constexpr int kMaxRequestBody = 102400;
    static constexpr int kUrlSize = 512;
    static constexpr int kAuthSize = 256;
    static constexpr int kRecvSize = 16384;

    explicit CHttpRequestSession(int index);
    ~CHttpRequestSession();
    CHttpRequestSession(const CHttpRequestSession&) = delete;
    CHttpRequestSession& operator=(const CHttpRequestSession&) = delete;

    // Checks and copies the request, then starts its thread: 0, or -1.
    int SubmitHttpRequest(int method, const char* url, const char* auth, const char* body, int timeoutMs);
    // Checks and copies the request and runs it on the calling thread into result: 0, or -1.
    int SendHttpSynRequest(int method, const char* url, const char* auth, const char* body, int timeoutMs,
                           char* result);
    // The start call's last touch of the session: from here on a stop may free it. False
    // when a stop has already taken a synchronous request, whose call then fails.
    bool LeaveStart();

    // The stop, run by the stop pattern on any thread but the request's own: ends every wait
    // of the exchange, waits until the start call has left the session, joins the request's
    // thread. *first tells whether this stop is the first of the session. 0.
    int StopHttpRequest(bool* first);
    // The stop from inside this session's own callback: no wait; the request's thread frees
    // the session once the callback has returned. *first as above. -1, so that the stop
    // pattern keeps the session in its slot.
    int StopFromCallback(bool* first);

    int Index() const { return m_iIndex; }
    // Result of the last run (for the progress lines): bytes in the result, 0 before one.
    int ResultLength() const { return m_iFilled; }

private:
    int CheckAndCopy(bool async, int method, const char* url, const char* auth, const char* body, int timeoutMs);
    int OpenAndSend();
    int DoRequest();
    int ReadBody();
    int FailureEnd();
    // Hands a result to the host's callback, when one is set.
    void Deliver(char* data, int length);
    static unsigned int ThreadProc(void* arg);
    // The part of a stop that waits: until the start call has left the session; then the
    // request's thread handle is taken (NULL when none or already taken).
    OSA_THREAD WaitStartLeftAndTakeThread();

    int m_iIndex;
    bool m_bAsync = false;
    int m_iMethod = 0;
    char m_szUrl[kUrlSize] = {};
    char m_szAuth[kAuthSize] = {};
    char* m_pRequestContent = nullptr;
    int m_iTimeout = 1000;
    char* m_pHttpData = nullptr;
    char m_RecvBuf[kRecvSize] = {};
    int m_iExpected = 0;
    int m_iFilled = 0;
    CHttpclient m_HttpClient;
    std::atomic<uint8_t> m_bStop{0};
    bool m_bLengthSeen = false;

    // Guards the fields below; m_StateChanged tells a waiting stop that the start call left.
    std::mutex m_StateLock;
    std::condition_variable m_StateChanged;
    OSA_THREAD m_hThread = nullptr;
    // The export that created the session is still inside it: no stop frees it meanwhile.
    bool m_bStarting = true;
    // A stop has answered 0 for this session; any later stop answers -1.
    bool m_bStopClaimed = false;
    // Stopped from inside its callback: the request's thread frees the session after it.
    bool m_bFreeOnReturn = false;
};
