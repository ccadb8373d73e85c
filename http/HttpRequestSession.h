// HTTP request sessions: one request of the host (method, URL, authorisation text, optional
// XML body, time-out) whose result is the three status digits followed by the answer body.
// The synchronous form runs on the caller's thread into the caller's buffer; the asynchronous
// form runs on a thread of its own and ends with the host's HTTP request callback. Either way
// the session keeps its slot of g_HttpRequestMgr until KV_StopHttpRequest.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaThread.h"

#include <atomic>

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
    // Sets the stop flag and joins the request's thread; the caller then destroys the session.
    // Never called on the request's own thread. 0.
    int StopHttpRequest();
    // A stop from inside this session's own callback: sets the stop flag without a join; the
    // request's thread frees the session once the callback has returned. 0, or -1 when such
    // a stop was made already.
    int StopFromCallback();

    int Index() const { return m_iIndex; }
    // Result of the last run (for the progress lines): bytes in the result, 0 before one.
    int ResultLength() const { return m_iFilled; }
    const char* ResultData() const { return m_pHttpData; }

private:
    int CheckAndCopy(bool async, int method, const char* url, const char* auth, const char* body, int timeoutMs);
    int OpenAndSend();
    int DoRequest();
    int ReadBody();
    int FailureEnd();
    // Hands a result to the host's callback, when one is set.
    void Deliver(char* data, int length);
    static unsigned int ThreadProc(void* arg);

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
    OSA_THREAD m_hThread = nullptr;
    std::atomic<bool> m_bStop{false};
    bool m_bLengthSeen = false;
    // Set by a stop from inside this session's callback: the thread frees the session after it.
    std::atomic<bool> m_bFreeOnReturn{false};
    // Orders "start the thread, store its handle" before the thread's use of the handle.
    COsaMutex m_lock;
};
