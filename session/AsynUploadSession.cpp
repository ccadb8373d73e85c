#include "session/AsynUploadSession.h"

#include "core/DeviceStatus.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "session/AnswerText.h"
#include "session/HeadOnlyUpload.h"
#include "session/Upload.h"

#include "Korvantis.h"

#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 10000;
// Failed status requests in a row after which the upload is given up.
constexpr int kMaxStatusFailures = 3;

// The answer text of the last asynchronous upload answer or status answer, of any upload.
CAnswerText<CAsynUploadSession::kAnswerSize> g_szUploadErrorInfo;

} // namespace

CAsynUploadSession::CAsynUploadSession(int index) : m_iIndex(index)
{
    if (!m_Wakeup.IsValid())
        throw std::bad_alloc();
}

CAsynUploadSession::~CAsynUploadSession()
{
    m_HttpClient.Close();
    CloseFile();
}

void CAsynUploadSession::CloseFile()
{
    if (m_hFile != OSA_INVALID_FILE) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
    }
}

int CAsynUploadSession::GetUploadErrorInfo(char* out)
{
    g_szUploadErrorInfo.CopyTo(out);
    return 0;
}

int CAsynUploadSession::OpenUploadFile(const char* filePath)
{
    CloseFile();
    return OpenUploadFileChecked(filePath, &m_hFile, &m_uFileSize);
}

int CAsynUploadSession::OpenHttpConnection(const char* url, const char* auth, const char* filePath,
                                           const char* contentType)
{
    const UploadHead head{url, auth, m_uFileSize,
                          contentType != nullptr ? contentType : CUpload::GetContentType(filePath)};
    return SendUploadHead(m_HttpClient, head);
}

int CAsynUploadSession::RecvHttpBody(CHttpclient& client, bool parse, bool final)
{
    if (m_bStop.load(std::memory_order_acquire))
        return -1;
    char text[kAnswerSize];
    const int n = ReadUploadAnswer(client, text, sizeof text, &m_bStop);
    if (n == 0)
        return -1;
    if (parse) {
        const int code = ParseResponseStatus(text);
        SetSDKLastError(code != 0 ? code : client.GetResponse()->iStatusCode);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    if (m_bFinalStored)
        return 0;
    g_szUploadErrorInfo.Store(text);
    m_bFinalStored = final;
    return 0;
}

int CAsynUploadSession::StartAsynUpload(const char* url, const char* statusUrl, const char* auth, const char* filePath,
                                        const char* contentType)
{
    if (url == nullptr || filePath == nullptr || *filePath == '\0') {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    COsaMutexGuard guard(m_StartLock);
    m_strStatusUrl = statusUrl != nullptr ? statusUrl : "";
    m_strAuth = auth != nullptr ? auth : "";
    if (OpenUploadFile(filePath) != 0)
        return -1;
    if (OpenHttpConnection(url, auth, filePath, contentType) != 0) {
        CloseFile();
        return -1;
    }
    g_szUploadErrorInfo.Store("");
    if (WaitEarlyRefusal(m_HttpClient)) {
        RecvHttpBody(m_HttpClient, true, false);
        m_HttpClient.Close();
        CloseFile();
        return -1;
    }
    if (m_bStop.load(std::memory_order_acquire)) {
        m_HttpClient.Close();
        CloseFile();
        return -1;
    }
    if (!m_strStatusUrl.empty()) {
        if (!m_StatusThread.Start(&OsaLockedEntry<CAsynUploadSession, &CAsynUploadSession::m_StartLock,
                                                  &CAsynUploadSession::DoGetUploadStatus>,
                                  this, KV_THREAD_STACK)) {
            m_HttpClient.Close();
            CloseFile();
            SetSDKLastError(KV_ERROR_RESOURCE);
            return -1;
        }
    }
    if (!m_UploadThread.Start(
            &OsaLockedEntry<CAsynUploadSession, &CAsynUploadSession::m_StartLock, &CAsynUploadSession::DoUpload>, this,
            KV_THREAD_STACK)) {
        m_bStop.store(1, std::memory_order_release);
        m_Wakeup.Post();
        COsaWorker status = m_StatusThread.Take();
        guard.Release();
        status.Join();
        m_HttpClient.Close();
        CloseFile();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

void CAsynUploadSession::DoUpload()
{
    uint32_t remaining = m_uFileSize;
    bool stopped = false;
    while (remaining > 0) {
        if (m_Wakeup.Wait(0)) {
            stopped = true;
            break;
        }
        const int piece = remaining < static_cast<uint32_t>(kPieceSize) ? static_cast<int>(remaining) : kPieceSize;
        int got = 0;
        // A short read is a failed read: bytes that did not come from the file are never sent.
        if (OSA_ReadFile(m_hFile, m_SendBuf, piece, &got) != 0 || got != piece) {
            SetSDKLastError(KV_ERROR_READ_FILE);
            break;
        }
        if (SendUploadBody(m_HttpClient, m_SendBuf, piece, true, &m_bStop) != kUploadSent)
            break;
        remaining -= static_cast<uint32_t>(piece);
    }
    if (!stopped && !m_bStop.load(std::memory_order_acquire) && RecvDeviceHead(m_HttpClient, -1, &m_bStop) == 0) {
        const int status = m_HttpClient.GetResponse()->iStatusCode;
        RecvHttpBody(m_HttpClient, false, true);
        m_bStop.store(1, std::memory_order_release);
        if (status < 300)
            m_bSuccess.store(1, std::memory_order_release);
        else
            SetSDKLastError(KV_ERROR_NETWORK_RECV_ERROR);
    }
    m_HttpClient.Close();
    CloseFile();
}

void CAsynUploadSession::DoGetUploadStatus()
{
    int failures = 0;
    while (!m_bStop.load(std::memory_order_acquire)) {
        if (m_Wakeup.Wait(KvGetTime(KvTime::UploadStatusPeriodMs)))
            return;
        if (m_bStop.load(std::memory_order_acquire))
            return;
        if (GetUploadStatus() == 0) {
            failures = 0;
        } else if (++failures > kMaxStatusFailures) {
            m_bStop.store(1, std::memory_order_release);
            return;
        }
    }
}

int CAsynUploadSession::GetUploadStatus()
{
    if (m_bSuccess.load(std::memory_order_acquire))
        return 0;
    CHttpclient client;
    const DeviceRequest req{kMethodGet, m_strStatusUrl.c_str(), m_strAuth.empty() ? nullptr : m_strAuth.c_str(),
                            kConnectTimeoutMs, KvGetTime(KvTime::UploadAnswerWaitMs)};
    if (SendDeviceRequest(client, req) != kExchangeOk) {
        client.Close();
        return -1;
    }
    if (RecvDeviceHead(client, KvGetTime(KvTime::UploadAnswerWaitMs), &m_bStop) == 0)
        RecvHttpBody(client, false, false);
    client.Close();
    return 0;
}

int CAsynUploadSession::StopUpload()
{
    m_bStop.store(1, std::memory_order_release);
    COsaMutexGuard guard(m_StartLock);
    COsaWorker upload = m_UploadThread.Take();
    COsaWorker status = m_StatusThread.Take();
    guard.Release();
    if (upload.IsStarted()) {
        m_Wakeup.Post();
        upload.Join();
    }
    if (status.IsStarted()) {
        m_Wakeup.Post();
        status.Join();
    }
    m_strStatusUrl.clear();
    m_strAuth.clear();
    m_bSuccess.store(0, std::memory_order_release);
    m_HttpClient.Close();
    CloseFile();
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_StartAsynUpload(const char* url, const char* statusUrl, const char* auth, const char* filePath,
                                         const char* contentType, int reserved)
{
    (void)reserved;
    return KvCallExport([&]() {
        if (url == nullptr || filePath == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_AsynUploadMgr.StartSession(
            [&](CAsynUploadSession* s) { return s->StartAsynUpload(url, statusUrl, auth, filePath, contentType); });
    });
}

extern "C" KV_API int KV_StopAsynUpload(int handle)
{
    return KvCallExport([&]() {
        return g_AsynUploadMgr.StopSession(handle, false, [](CAsynUploadSession* s) { return s->StopUpload(); });
    });
}

extern "C" KV_API int KV_GetUploadErrorInfo(int handle, char* out)
{
    return KvCallExport([&]() {
        return g_AsynUploadMgr.QuerySession(handle, [&](CAsynUploadSession*) {
            if (out == nullptr) {
                SetSDKLastError(KV_ERROR_PARAMETER);
                return -1;
            }
            return CAsynUploadSession::GetUploadErrorInfo(out);
        });
    });
}
