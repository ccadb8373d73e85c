#include "session/DownloadSession.h"

#include "codec/TextUtils.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "core/Timeouts.h"
#include "play/StreamConvert.h"
#include "session/DeviceFetch.h"

#include "Korvantis.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kRecvWaitMs = 100;
constexpr int kPieceOpenFlags = OSA_WRITE | OSA_CREATE | OSA_TRUNCATE;
// The target format of converted downloads in the conversion library.
constexpr int kConvertTarget = 5;

} // namespace

CDownloadSession::CDownloadSession(int index) : m_iIndex(index), m_pRecvBuf(new char[kRecvSize]()) {}

CDownloadSession::~CDownloadSession()
{
    EndConverter();
    if (m_hFile != OSA_INVALID_FILE)
        OSA_CloseFile(m_hFile);
    m_HttpClient.Close();
    delete[] m_pRecvBuf;
}

int CDownloadSession::SplitFileName(const char* name)
{
    if (name == nullptr)
        return -1;
    const size_t len = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot[1] == '\0' || len >= kNameSize)
        return -1;
    const size_t baseLen = static_cast<size_t>(dot - name);
    const size_t extLen = len - baseLen - 1;
    if (baseLen >= kBaseSize || extLen >= kExtSize)
        return -1;
    std::memcpy(m_szBaseName, name, baseLen);
    m_szBaseName[baseLen] = '\0';
    std::memcpy(m_szExtName, dot + 1, extLen + 1);
    return 0;
}

int CDownloadSession::GetNewPackageName()
{
    int n;
    if (m_uPieceCount <= 1)
        n = std::snprintf(m_szPieceName, sizeof m_szPieceName, "%s.%s", m_szBaseName, m_szExtName);
    else
        n = std::snprintf(m_szPieceName, sizeof m_szPieceName, "%s_%d.%s", m_szBaseName, static_cast<int>(m_uPieceNo),
                          m_szExtName);
    return (n < 0 || n >= static_cast<int>(sizeof m_szPieceName)) ? -1 : 0;
}

bool CDownloadSession::OpenPiece()
{
    m_hFile = OSA_OpenFile(m_szPieceName, kPieceOpenFlags, OSA_MODE_WRITE);
    m_llPieceBytes = 0;
    return m_hFile != OSA_INVALID_FILE;
}

int CDownloadSession::OpenAndReadHead(const char* url, const char* auth, const char* xml)
{
    const DeviceExchangeResult r = FetchFromDevice(m_HttpClient, kMethodGet, url, auth, xml, &m_bStop);
    if (r == kExchangeOpenFailed || r == kExchangeSendFailed)
        SetSDKLastError(KV_ERROR_NETWORK_CONNECT);
    if (r != kExchangeOk)
        return -1;
    // Only a valid length is a length (the client's reading of it): a missing, negative or
    // non-numeric one, or a chunked body, leaves the end of the download unknown.
    m_llTotal = m_HttpClient.GetContentLength();
    if (m_llTotal < 0) {
        m_HttpClient.Close();
        return -1;
    }
    return 0;
}

int CDownloadSession::StartThread()
{
    if (m_bStop.load(std::memory_order_acquire))
        return -1;
    return m_Thread.Start(
               &OsaLockedEntry<CDownloadSession, &CDownloadSession::m_StartLock, &CDownloadSession::DoDownload>, this,
               KV_THREAD_STACK)
               ? 0
               : -1;
}

int CDownloadSession::StartDownload(const char* url, const char* auth, const char* fileName, const char* xml)
{
    COsaMutexGuard guard(m_StartLock);
    if (OpenAndReadHead(url, auth, xml) != 0)
        return -1;
    if (GetLocalDiskFreeSpace(FolderOfFile(fileName).c_str(), m_llTotal) != 1) {
        SetSDKLastError(KV_ERROR_DISK_SPACE);
        m_HttpClient.Close();
        return -1;
    }
    m_llPieceSize = KvGetTime(KvTime::DownloadPieceBytes);
    const double pieces = static_cast<double>(m_llTotal) / static_cast<double>(m_llPieceSize);
    m_uPieceCount = pieces > 1.0 ? static_cast<unsigned int>(pieces) : 1u;
    m_uPieceNo = 1;
    if (SplitFileName(fileName) != 0 || GetNewPackageName() != 0) {
        m_HttpClient.Close();
        return -1;
    }
    if (!OpenPiece()) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        m_HttpClient.Close();
        return -1;
    }
    if (StartThread() != 0) {
        m_HttpClient.Close();
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

int CDownloadSession::StartConverted(const char* url, const char* auth, const char* fileName, const char* xml)
{
    COsaMutexGuard guard(m_StartLock);
    if (OpenAndReadHead(url, auth, xml) != 0)
        return -1;
    if (m_HttpClient.RecvExact(reinterpret_cast<char*>(m_StreamHead), kStreamHeadSize, kRecvWaitMs, kStreamHeadSize) !=
        kStreamHeadSize) {
        m_HttpClient.Close();
        return -1;
    }
    m_llReceived = kStreamHeadSize;
    if (GetLocalDiskFreeSpace(FolderOfFile(fileName).c_str(), m_llTotal) != 1) {
        SetSDKLastError(KV_ERROR_DISK_SPACE);
        m_HttpClient.Close();
        return -1;
    }
    m_pConverter = new (std::nothrow) CStreamConvert();
    if (m_pConverter == nullptr) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        m_HttpClient.Close();
        return -1;
    }
    if (!CStreamConvert::LoadConvertLib()) {
        delete m_pConverter;
        m_pConverter = nullptr;
        SetSDKLastError(KV_ERROR_LOAD_CONVERT_LIB_FAILED);
        m_HttpClient.Close();
        return -1;
    }
    if (m_pConverter->GreateHead(fileName, m_StreamHead, kConvertTarget, 1) != 0) {
        CStreamConvert::UnloadConvertLib();
        delete m_pConverter;
        m_pConverter = nullptr;
        SetSDKLastError(KV_ERROR_RECORD_HEAD);
        m_HttpClient.Close();
        return -1;
    }
    if (StartThread() != 0) {
        EndConverter();
        m_HttpClient.Close();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

int CDownloadSession::StartDownloadEx(const char* url, const char* auth, const char* fileName, int kind,
                                      const char* xml)
{
    m_iKind = kind;
    if (kind == kConvertKind)
        return StartConverted(url, auth, fileName, xml);
    return StartDownload(url, auth, fileName, xml);
}

void CDownloadSession::EndConverter()
{
    if (m_pConverter == nullptr)
        return;
    m_pConverter->Stop();
    CStreamConvert::UnloadConvertLib();
    delete m_pConverter;
    m_pConverter = nullptr;
}

void CDownloadSession::DoDownload()
{
    bool failed = false;
    while (!m_bStop.load(std::memory_order_acquire)) {
        // Finished: every announced byte arrived (at once for an empty body).
        if (m_llReceived >= m_llTotal) {
            m_iPercent.store(100, std::memory_order_release);
            EndConverter();
            m_HttpClient.Close();
            return;
        }
        // Never more than the announced length: bytes beyond it belong to no download.
        const int64_t left = m_llTotal - m_llReceived;
        const int want = left < kRecvSize ? static_cast<int>(left) : kRecvSize;
        const int n = m_HttpClient.RecvContent(m_pRecvBuf, want, kRecvWaitMs);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            continue;
        if (m_iKind == kConvertKind) {
            m_pConverter->Convert(reinterpret_cast<const unsigned char*>(m_pRecvBuf), n);
        } else {
            int put = 0;
            if (OSA_WriteFile(m_hFile, m_pRecvBuf, n, &put) != 0 || put != n) {
                failed = true;
                break;
            }
            m_llPieceBytes += n;
        }
        m_llReceived += n;
        if (m_llReceived >= m_llTotal)
            continue; // finished at the top of the loop
        if (m_iKind != kConvertKind && m_uPieceNo < m_uPieceCount && m_llPieceBytes >= m_llPieceSize) {
            OSA_CloseFile(m_hFile);
            m_hFile = OSA_INVALID_FILE;
            OSA_Sleep(10);
            ++m_uPieceNo;
            if (GetNewPackageName() != 0) {
                failed = true;
                break;
            }
            if (!OpenPiece()) {
                SetSDKLastError(KV_ERROR_OPEN_FILE);
                failed = true;
                break;
            }
        }
        if (m_llTotal != 0) {
            const double percent = static_cast<double>(m_llReceived) / static_cast<double>(m_llTotal) * 100.0;
            m_iPercent.store(static_cast<int>(percent), std::memory_order_release);
        }
    }
    (void)failed; // a failure and a stop end the same way
    m_iState.store(1, std::memory_order_release);
    m_HttpClient.Close();
}

int CDownloadSession::StopDownload()
{
    m_bStop.store(1, std::memory_order_release);
    // A start still running finishes first (its waits test the stop flag).
    COsaMutexGuard guard(m_StartLock);
    COsaWorker thread = m_Thread.Take();
    guard.Release();
    thread.Join();
    EndConverter();
    if (m_hFile != OSA_INVALID_FILE) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
    }
    m_HttpClient.Close();
    return 0;
}

int CDownloadSession::GetDownloadStatus(int* state, int* percent) const
{
    *state = m_iState.load(std::memory_order_acquire);
    *percent = m_iPercent.load(std::memory_order_acquire);
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_StartDownload(const char* url, const char* auth, const char* fileName, const char* xml)
{
    return KvCallExport([&]() {
        if (url == nullptr || fileName == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_DownloadMgr.StartSession(
            [&](CDownloadSession* s) { return s->StartDownload(url, auth, fileName, xml); });
    });
}

extern "C" KV_API int KV_StartDownloadEx(const char* url, const char* auth, const char* fileName, int kind,
                                         const char* xml)
{
    return KvCallExport([&]() {
        if (url == nullptr || fileName == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_DownloadMgr.StartSession(
            [&](CDownloadSession* s) { return s->StartDownloadEx(url, auth, fileName, kind, xml); });
    });
}

extern "C" KV_API int KV_StopDownload(int handle)
{
    return KvCallExport([&]() {
        return g_DownloadMgr.StopSession(handle, false, [](CDownloadSession* s) { return s->StopDownload(); });
    });
}

extern "C" KV_API int KV_GetDownloadStatus(int handle, int* state, int* percent)
{
    return KvCallExport([&]() {
        return g_DownloadMgr.QuerySession(handle, [&](CDownloadSession* s) {
            if (state == nullptr || percent == nullptr) {
                SetSDKLastError(KV_ERROR_PARAMETER);
                return -1;
            }
            return s->GetDownloadStatus(state, percent);
        });
    });
}

extern "C" KV_API int KV_Download(const char* url, const char* auth, const char* fileName, const char* xml, int kind)
{
    (void)url;
    (void)auth;
    (void)fileName;
    (void)xml;
    (void)kind;
    return -1;
}
