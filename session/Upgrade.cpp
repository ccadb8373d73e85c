#include "session/Upgrade.h"

#include "core/DeviceStatus.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "session/HeadOnlyUpload.h"
#include "xml/XmlNode.h"

#include "Korvantis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kStatusBodySize = 2048;
constexpr char kOctetStream[] = "application/octet-stream";

bool HasText(const char* s) { return s != nullptr && *s != '\0'; }

// The status of the head just read, 0 when none.
int HeadStatus(const CHttpclient& client)
{
    const HttpResponseLine* line = client.GetResponse();
    return line != nullptr ? line->iStatusCode : 0;
}

int Clamp100(long long v) { return v < 0 ? 0 : (v > 100 ? 100 : int(v)); }

} // namespace

int UpgradeStateForCode(int code)
{
    switch (code) {
    case 0: return UPGRADE_STATE_FAILED;
    case 7030: return UPGRADE_STATE_BAD_LANGUAGE;
    case 7008: return UPGRADE_STATE_REFUSED_7008;
    case 7003: return UPGRADE_STATE_BUSY;
    case 35: return UPGRADE_STATE_NO_MEMORY;
    case 7032: return UPGRADE_STATE_FORMATTING;
    case 7029: return UPGRADE_STATE_BAD_DEV_TYPE;
    case 7028: return UPGRADE_STATE_BAD_VERSION;
    default: return UPGRADE_STATE_OTHER;
    }
}

CUpgrade::CUpgrade(int index) : m_iIndex(index)
{
    m_pSendBuf = new (std::nothrow) char[kBufferSize]();
    m_pRecvBuf = new (std::nothrow) char[kBufferSize + 1]();
}

CUpgrade::~CUpgrade()
{
    CloseAll();
    delete[] m_pSendBuf;
    delete[] m_pRecvBuf;
}

int CUpgrade::GetUpgradeStatus(int* state, int* progress) const
{
    *state = m_iState.load();
    *progress = m_iProgress.load();
    return 0;
}

void CUpgrade::CloseAll()
{
    m_HttpClient.Close();
    if (m_hFile != OSA_INVALID_FILE) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
    }
    m_Package.CloseZip();
}

void CUpgrade::DeleteTempFile() { m_Package.DeleteTempFile(); }

// The stop posts the semaphore once; whoever finds it posted posts it again for the other.
bool CUpgrade::StopPosted() { return m_Wakeup.Wait(0); }

int CUpgrade::OpenUpgradeFile(const char* path)
{
    if (m_hFile != OSA_INVALID_FILE) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
    }
    std::memset(m_Package.m_aZipHead, 0, sizeof m_Package.m_aZipHead);
    m_hFile = OSA_OpenFile(path, OSA_READ | OSA_BINARY, 0);
    if (m_hFile == OSA_INVALID_FILE) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        return -1;
    }
    OSA_FILE_STAT info{};
    // The size goes out as a signed decimal length: 2 GiB and more cannot be announced.
    if (OSA_FileStat(m_hFile, &info) != 0 || info.size < 0 || info.size > 0x7FFFFFFF) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
        SetSDKLastError(KV_ERROR_READ_FILE);
        return -1;
    }
    m_uFileSize = uint32_t(info.size);
    return 0;
}

int CUpgrade::SendUploadHead(uint32_t length)
{
    UploadHead head{m_strUrl.c_str(), m_strAuth.c_str(), length, kOctetStream};
    head.connectMs = KvGetTime(KvTime::UpgradeConnectMs);
    head.sendMs = KvGetTime(KvTime::UpgradeSendMs);
    return ::SendUploadHead(m_HttpClient, head);
}

void CUpgrade::Refuse(int code)
{
    m_iState.store(UpgradeStateForCode(code));
    SetSDKLastError(code != 0 ? code : m_iLastStatus);
}

void CUpgrade::HandleAnswer(bool wholeStream)
{
    const int status = HeadStatus(m_HttpClient);
    m_iLastStatus = status;
    std::memset(m_pRecvBuf, 0, kBufferSize + 1);
    RecvHttpBody(m_HttpClient, m_pRecvBuf, kBufferSize, KvGetTime(KvTime::UpgradeAnswerMs), m_bStop);
    if (status < 300) {
        if (wholeStream)
            m_iProgress.store(100);
        return;
    }
    Refuse(ParseResponseStatus(m_pRecvBuf));
}

// A head right after the request head: a refusal ends the start or the sub-package. An
// acceptance that early only lets the data go: it was read with its body, the data is sent in
// full, and the answer after the data decides.
int CUpgrade::CheckEarlyAnswer()
{
    const int status = WaitEarlyAnswer(m_HttpClient, KvGetTime(KvTime::UpgradeEarlyAnswerMs));
    if (status == 0)
        return 0;
    m_iLastStatus = status;
    if (m_iLastStatus < 300)
        return 0;
    std::memset(m_pRecvBuf, 0, kBufferSize + 1);
    RecvHttpBody(m_HttpClient, m_pRecvBuf, kBufferSize, KvGetTime(KvTime::UpgradeAnswerMs), m_bStop);
    Refuse(ParseResponseStatus(m_pRecvBuf));
    return 1;
}

// Looks for an answer without reading; once its first bytes are there the whole head is read
// with a real wait, so it is neither split nor swallowed. A refusal is kept whenever it comes;
// an acceptance only once every byte has gone: one that comes while data remains is read with
// its body and passed over, and the sending goes on.
int CUpgrade::TakeWaitingAnswer(bool allSent)
{
    const int ready = m_HttpClient.WaitReadable(0);
    if (ready <= 0)
        return ready;
    if (RecvDeviceHead(m_HttpClient, KvGetTime(KvTime::UpgradeAnswerMs), &m_bStop) != 0)
        return -1;
    m_iLastStatus = HeadStatus(m_HttpClient);
    if (m_iLastStatus < 200)
        return 0; // an interim answer: the final one is still to come
    if (m_iLastStatus < 300 && !allSent) {
        DropAnswerBody(m_HttpClient, KvGetTime(KvTime::UpgradeAnswerMs));
        return 0;
    }
    return 1;
}

int CUpgrade::SendFileBytes(uint64_t length, bool probe, bool* answered)
{
    *answered = false;
    while (length > 0) {
        if (m_bStop.load() || (probe && StopPosted()))
            return -1;
        const int n = length < uint64_t(kBufferSize) ? int(length) : kBufferSize;
        int got = 0;
        if (OSA_ReadFile(m_hFile, m_pSendBuf, n, &got) != 0 || got != n)
            return -1;
        length -= uint64_t(n);
        int sent = 0;
        while (sent < n) {
            if (m_bStop.load())
                return -1;
            const int r = m_HttpClient.SendData(m_pSendBuf + sent, n - sent, KvGetTime(KvTime::UpgradeSendStepMs));
            if (r < 0)
                return -1;
            sent += r;
        }
        if (probe) {
            const int taken = TakeWaitingAnswer(length == 0);
            if (taken != 0) {
                *answered = taken > 0;
                return taken > 0 ? 0 : -1;
            }
        }
    }
    return 0;
}

void CUpgrade::SmallUpgrade()
{
    bool answered = false;
    SendFileBytes(m_uFileSize, true, &answered);
    if (m_bStop.load()) {
        Refuse(0);
    } else if (answered || RecvDeviceHead(m_HttpClient, -1, &m_bStop) == 0) {
        HandleAnswer(true);
    } else {
        Refuse(0);
    }
    CloseAll();
}

void CUpgrade::BigUpgrade()
{
    const int count = m_Package.m_nPackageNum;
    for (int i = 0; i < count; ++i) {
        if (StopPosted())
            break;
        m_bSending.store(1);
        m_nPackageIndex.store(i);
        const uint32_t offset = m_Package.m_aOffset[i];
        const uint32_t length = m_Package.m_aLength[i];
        if (SendUploadHead(length) != 0) {
            m_iState.store(UPGRADE_STATE_FAILED);
            break;
        }
        if (CheckEarlyAnswer() != 0)
            break;
        bool answered = false;
        // A sub-package that cannot be reached ends the upgrade as failed.
        if (OSA_FileSeek(m_hFile, int(offset), 0, OSA_SEEK_SET, nullptr) != 0 ||
            SendFileBytes(length, false, &answered) != 0) {
            m_iState.store(UPGRADE_STATE_FAILED);
            break;
        }
        if (answered || (!m_bStop.load() && RecvDeviceHead(m_HttpClient, -1, &m_bStop) == 0)) {
            HandleAnswer(false);
        } else {
            m_iState.store(UPGRADE_STATE_FAILED);
            SetSDKLastError(m_iLastStatus);
        }
        m_HttpClient.Close();
        m_bSending.store(0);
        if (i == count - 1)
            m_iProgress.store(100);
    }
    m_bSending.store(0);
    CloseAll();
}

unsigned int CUpgrade::UpgradeThread(void* arg)
{
    CUpgrade* self = static_cast<CUpgrade*>(arg);
    if (self->m_Package.m_iPackageKind == 1)
        self->BigUpgrade();
    else
        self->SmallUpgrade();
    self->m_bUpgradeDone.store(1);
    return 0;
}

unsigned int CUpgrade::StatusThread(void* arg)
{
    CUpgrade* self = static_cast<CUpgrade*>(arg);
    int failures = 0;
    for (;;) {
        if (self->m_Wakeup.Wait(KvGetTime(KvTime::UpgradeStatusIntervalMs)))
            break;
        // The progress is final once the upgrade thread has ended (also between sub-packages the
        // upgrade is still under way).
        if (self->m_bUpgradeDone.load())
            break;
        if (self->QueryUpgradeStatus() == 0) {
            failures = 0;
        } else if (++failures > 3) {
            self->m_bStop.store(1);
            self->m_iState.store(UPGRADE_STATE_FAILED);
        }
    }
    return 0;
}

int CUpgrade::QueryUpgradeStatus()
{
    if (m_iProgress.load() == 100)
        return 0;
    CHttpclient client;
    int result = -1;
    const DeviceRequest req{kMethodGet, m_strStatusUrl.c_str(), m_strAuth.empty() ? nullptr : m_strAuth.c_str(),
                            KvGetTime(KvTime::UpgradeConnectMs), KvGetTime(KvTime::UpgradeSendMs)};
    if (SendDeviceRequest(client, req) == kExchangeOk)
        result = RecvUpgradeStatus(client);
    client.Close();
    return result;
}

int CUpgrade::RecvUpgradeStatus(CHttpclient& client)
{
    if (RecvDeviceHead(client, KvGetTime(KvTime::UpgradeAnswerMs), &m_bStop) != 0)
        return -1;
    const int httpStatus = HeadStatus(client);
    if (httpStatus == 0 || httpStatus >= 300)
        return -1;
    char body[kStatusBodySize] = {};
    if (RecvHttpBody(client, body, kStatusBodySize - 1, KvGetTime(KvTime::UpgradeAnswerMs), m_bStop) != 0)
        return -1;
    CXmlNode doc = CXmlNode::ParseString(body);
    CXmlNode status = XmlFindRoot(doc, "upgradeStatus");
    if (status.IsEmpty())
        return -1;
    CXmlNode upgrading = status.GetChildNode("upgrading");
    CXmlNode percentNode = status.GetChildNode("percent");
    if (upgrading.IsEmpty() || percentNode.IsEmpty())
        return -1;
    const char* flag = upgrading.GetText(0);
    if (flag == nullptr || std::strcmp(flag, "true") != 0 || m_iProgress.load() == 100)
        return 0;
    const char* text = percentNode.GetText(0);
    const long long percent = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
    const int count = m_Package.m_nPackageNum;
    if (m_Package.m_iPackageKind == 1 && count > 0) {
        const double share = (double(percent) + 100.0 * m_nPackageIndex.load()) / double(count);
        m_iProgress.store(Clamp100(static_cast<long long>(share)));
    } else {
        m_iProgress.store(Clamp100(percent));
    }
    return 0;
}

int CUpgrade::RecvHttpBody(CHttpclient& client, char* buffer, int size, int timeoutMs, const std::atomic<uint8_t>& stop)
{
    const unsigned emptyAllowed = timeoutMs < 0 ? 0xFFFFFFFFu : unsigned(timeoutMs) / 1000u;
    return ReadDeviceBody(client, buffer, 0, size, 1000, emptyAllowed, &stop) > 0 ? 0 : -1;
}

int CUpgrade::StartUpgrade(const char* url, const char* statusUrl, const char* auth, const char* path,
                           const char* deviceType)
{
    if (url == nullptr || statusUrl == nullptr || !HasText(path) || !m_Wakeup.IsValid() || m_pSendBuf == nullptr ||
        m_pRecvBuf == nullptr) {
        SetSDKLastError(url == nullptr || statusUrl == nullptr || !HasText(path) ? KV_ERROR_PARAMETER
                                                                                 : KV_ERROR_RESOURCE);
        return -1;
    }
    m_strUrl = url;
    m_strStatusUrl = statusUrl;
    m_strAuth = auth ? auth : "";
    m_Package.Reset(path);
    m_nPackageIndex.store(0);
    OSA_DIR dir = OSA_OpenDir(path);
    const bool folder = dir != nullptr;
    if (dir != nullptr)
        OSA_CloseDir(dir);
    const std::string type = m_Package.ParseDoubleBackFlag(deviceType);

    if (!type.empty()) {
        if (folder) {
            if (m_Package.FindPackage(path, type.c_str()) != 0)
                return -1;
            if (m_Package.m_iZipFlag == 1) {
                if (m_Package.Decompression() != 0)
                    return -1;
                m_Package.UnPackEntry(m_Package.m_strPackagePath.c_str(), type.c_str());
            }
        } else {
            if (std::strstr(path, ".zip") != nullptr && m_Package.GetFirstFileInZip(path) != 0)
                return -1;
            m_Package.UnPackEntry(m_Package.m_strPackagePath.c_str(), type.c_str());
        }
    }

    if (OpenUpgradeFile(m_Package.m_strPackagePath.c_str()) != 0) {
        m_Package.CloseZip();
        DeleteTempFile();
        return -1;
    }
    if (m_Package.m_iPackageKind != 1) {
        if (SendUploadHead(m_uFileSize) != 0 || CheckEarlyAnswer() != 0) {
            CloseAll();
            DeleteTempFile();
            return -1;
        }
    }

    m_iState.store(UPGRADE_STATE_RUNNING);
    m_iProgress.store(0);
    if (!m_StatusThread.Start(&CUpgrade::StatusThread, this, KV_THREAD_STACK)) {
        CloseAll();
        DeleteTempFile();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    if (!m_UpgradeThread.Start(&CUpgrade::UpgradeThread, this, KV_THREAD_STACK)) {
        m_Wakeup.Post();
        m_StatusThread.Join();
        CloseAll();
        DeleteTempFile();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

// The threads are joined before the temporary file goes, so nothing still reads it.
int CUpgrade::StopUpgrade()
{
    m_bStop.store(1);
    if (m_UpgradeThread.IsStarted()) {
        m_Wakeup.Post();
        m_UpgradeThread.Join();
        m_StatusThread.Join();
    }
    CloseAll();
    DeleteTempFile();
    m_strUrl.clear();
    m_strStatusUrl.clear();
    m_strAuth.clear();
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_StartUpgrade(const char* url, const char* statusUrl, const char* auth, const char* path,
                                      const char* deviceType, int reserved)
{
    (void)reserved;
    return KvCallExport([&]() {
        if (url == nullptr || statusUrl == nullptr || path == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_UpgradeMgr.StartSession(
            [&](CUpgrade* s) { return s->StartUpgrade(url, statusUrl, auth, path, deviceType); });
    });
}

extern "C" KV_API int KV_StopUpgrade(int handle)
{
    return KvCallExport(
        [&]() { return g_UpgradeMgr.StopSession(handle, false, [](CUpgrade* s) { return s->StopUpgrade(); }); });
}

extern "C" KV_API int KV_UpgradeStatus(int handle, int* state, int* progress)
{
    return KvCallExport([&]() {
        return g_UpgradeMgr.QuerySession(handle, [&](CUpgrade* s) {
            if (state == nullptr || progress == nullptr) {
                SetSDKLastError(KV_ERROR_PARAMETER);
                return -1;
            }
            return s->GetUpgradeStatus(state, progress);
        });
    });
}
