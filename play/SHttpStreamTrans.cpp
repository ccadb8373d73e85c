#include "play/SHttpStreamTrans.h"

#include "core/KvErrors.h"
#include "core/SessionMgr.h"
#include "core/Timeouts.h"
#include "play/UrlHost.h"
#include "runtime/OsaSocket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kPauseSleepMs = 10;
constexpr int kPlaybackIdleSleepMs = 10;
constexpr size_t kMaxLowerUrl = 1023;

void PutBe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBe32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        char a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

std::string LowerCopy(const std::string& text)
{
    std::string lower = text.substr(0, kMaxLowerUrl);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Decimal value of the leading digits of text (0 when there are none), bounded so that a long
// run of digits cannot overflow.
int DecimalValue(const std::string& text)
{
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        if (v > 0x7fffffff)
            return 0x7fffffff;
    }
    return static_cast<int>(v);
}

} // namespace

CSHttpStreamTrans::CSHttpStreamTrans()
    : m_bOpened(0),
      m_bPaused(0),
      m_bStop(0),
      m_bNewStyleDevice(1),
      m_pfnDataCallBack(nullptr),
      m_pUser(nullptr),
      m_hHeadSem(nullptr),
      m_iPlayHeadLen(0),
      m_iPackType(2),
      m_TcpFrames(kTcpBufSize, CFrameAssembler::MarkRule::AnyPrefix),
      m_bTranscode(0),
      m_stTranscode(),
      m_iHeartBeatCmd(DEF_DVR_PREVIEW_HEARTBEAT),
      m_iStartCmd(DEF_DVR_PREVIEW),
      m_iSessionMode(SHTTP_MODE_PREVIEW),
      m_bHeartBeatFailed(0)
{
    std::memset(m_byCmdHead, 0, sizeof(m_byCmdHead));
    std::memset(m_byPreviewBody, 0, sizeof(m_byPreviewBody));
    std::memset(m_byPlayBackBody, 0, sizeof(m_byPlayBackBody));
    std::memset(m_iStartTime, 0, sizeof(m_iStartTime));
    std::memset(m_iEndTime, 0, sizeof(m_iEndTime));
    OSA_SemCreate(&m_hHeadSem, 0);
}

CSHttpStreamTrans::~CSHttpStreamTrans()
{
    Close();
    OSA_SemDestroy(&m_hHeadSem);
    m_HttpClient.Close();
}

// ---- URL analysis ---------------------------------------------------------------------------------

int CSHttpStreamTrans::ResolveURLHost(const char* url, std::string* out, size_t capacity, std::string* hostName)
{
    if (!url || !out || capacity == 0)
        return -1;
    size_t prefix;
    if (StartsWithNoCase(url, "http://"))
        prefix = 7;
    else if (StartsWithNoCase(url, "https://"))
        prefix = 8;
    else
        return -1;
    std::vector<char> buffer(capacity);
    std::string host;
    if (!ResolveURLHostAfterPrefix(url, prefix, buffer.data(), capacity, &host))
        return -1;
    *out = buffer.data();
    if (hostName)
        *hostName = host;
    return 0;
}

std::string CSHttpStreamTrans::GetRequestURL(const std::string& resolvedUrl)
{
    const std::string lower = LowerCopy(resolvedUrl);
    size_t cut;
    size_t pos = lower.find("playback");
    if (pos != std::string::npos) {
        m_iSessionMode = lower.find("reverseplay") != std::string::npos ? SHTTP_MODE_REVERSE_PLAYBACK
                                                                        : SHTTP_MODE_PLAYBACK;
        cut = pos + 8;
    } else if ((pos = lower.find("play")) != std::string::npos) {
        m_iSessionMode = lower.find("zerostreaming") != std::string::npos ? SHTTP_MODE_ZERO_PREVIEW
                                                                          : SHTTP_MODE_PREVIEW;
        cut = pos + 4;
    } else {
        return std::string();
    }
    return resolvedUrl.substr(0, cut);
}

int CSHttpStreamTrans::AnalysisURL(const char* resolvedUrl)
{
    if (!resolvedUrl)
        return -1;
    const std::string url = resolvedUrl;
    m_strRequestUrl = GetRequestURL(url);
    const bool live = m_iSessionMode == SHTTP_MODE_PREVIEW || m_iSessionMode == SHTTP_MODE_ZERO_PREVIEW;
    switch (m_iSessionMode) {
    case SHTTP_MODE_PREVIEW:
        m_iStartCmd = DEF_DVR_PREVIEW;
        m_iHeartBeatCmd = DEF_DVR_PREVIEW_HEARTBEAT;
        break;
    case SHTTP_MODE_ZERO_PREVIEW:
        m_iStartCmd = DEF_DVR_ZERO_PREVIEW;
        m_iHeartBeatCmd = DEF_DVR_PREVIEW_HEARTBEAT;
        break;
    case SHTTP_MODE_REVERSE_PLAYBACK:
        m_iStartCmd = DEF_DVR_REVERSE_PLAYBACK;
        m_iHeartBeatCmd = DEF_DVR_PLAYBACK_HEARTBEAT;
        break;
    default:
        m_iStartCmd = DEF_DVR_PLAYBACK;
        m_iHeartBeatCmd = DEF_DVR_PLAYBACK_HEARTBEAT;
        break;
    }
    PutCmdHead(m_byCmdHead, live ? kLiveOpenSize : kPlayBackOpenSize, m_iStartCmd);
    const std::string lower = LowerCopy(url);
    if (lower.find("sdk/play") == std::string::npos)
        return -1;
    return live ? ParsePreviewURL(lower) : ParsePlayBackURL(lower);
}

int CSHttpStreamTrans::ParsePreviewURL(const std::string& lowerUrl)
{
    const size_t play = lowerUrl.find("play");
    if (play == std::string::npos || lowerUrl.size() < play + 4 + 8) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    const size_t trackStart = play + 5; // after "play/"
    const size_t slash = lowerUrl.find('/', trackStart);
    if (slash == std::string::npos) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    const size_t trackLen = slash - trackStart;
    if (trackLen < 3 || trackLen > 5)
        return -1;
    const int track = DecimalValue(lowerUrl.substr(trackStart, trackLen));
    unsigned char digits[3];
    for (int i = 0; i < 3; ++i) {
        // A digit missing at the end of the URL counts like a non-digit.
        const size_t at = slash + 1 + static_cast<size_t>(i);
        const char c = at < lowerUrl.size() ? lowerUrl[at] : '\0';
        digits[i] = (c >= '0' && c <= '9') ? static_cast<unsigned char>(c - '0') : 0;
    }
    PutBe32(m_byPreviewBody, static_cast<uint32_t>(track / 100));
    PutBe32(m_byPreviewBody + 4, static_cast<uint32_t>(track % 100));
    m_byPreviewBody[8] = digits[0];
    m_byPreviewBody[9] = digits[1];
    m_byPreviewBody[10] = digits[2];
    m_byPreviewBody[11] = 0;
    return 0;
}

int CSHttpStreamTrans::ParsePlayBackURL(const std::string& lowerUrl)
{
    const size_t pos = lowerUrl.find("playback/");
    if (pos == std::string::npos) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    std::string track = lowerUrl.substr(pos + 9);
    if (lowerUrl.find("/reverseplay") != std::string::npos)
        track = track.size() > 12 ? track.substr(0, track.size() - 12) : std::string();
    if (track.empty()) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    int channel, streamType;
    if (track.size() < 3) {
        channel = DecimalValue(track);
        streamType = 0;
    } else {
        channel = DecimalValue(track.substr(0, track.size() - 2));
        streamType = DecimalValue(track.substr(track.size() - 1));
    }
    unsigned char* p = m_byPlayBackBody;
    std::memset(p, 0, kPlayBackBodySize);
    PutBe32(p, static_cast<uint32_t>(channel));
    for (int i = 0; i < 6; ++i) {
        PutBe32(p + 4 + 4 * i, static_cast<uint32_t>(m_iStartTime[i]));
        PutBe32(p + 28 + 4 * i, static_cast<uint32_t>(m_iEndTime[i]));
    }
    p[60] = static_cast<unsigned char>(streamType & 0xff);
    return 0;
}

void CSHttpStreamTrans::StrToTime(const char* text, int out[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = 0;
    if (text)
        std::sscanf(text, "%4d%2d%2dT%2d%2d%2dZ", &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
}

void CSHttpStreamTrans::SetTranscodeParam(char* url, const TRANSCODE_PARAM* block)
{
    m_bTranscode = 0;
    if (!url || !*url || !block)
        return;
    const std::string lower = LowerCopy(url);
    const size_t pos = lower.find("/transcoding");
    if (pos == std::string::npos)
        return;
    url[pos] = '\0';
    std::memcpy(&m_stTranscode, block, sizeof(m_stTranscode));
    m_bTranscode = 1;
}

// ---- messages -------------------------------------------------------------------------------------

void CSHttpStreamTrans::PutCmdHead(unsigned char* out, uint32_t length, uint32_t command)
{
    std::memset(out, 0, kCmdHeadSize);
    PutBe32(out, length);
    PutBe32(out + 12, command);
}

int CSHttpStreamTrans::BuildOpenMessage(unsigned char* out) const
{
    const bool live = m_iSessionMode == SHTTP_MODE_PREVIEW || m_iSessionMode == SHTTP_MODE_ZERO_PREVIEW;
    std::memcpy(out, m_byCmdHead, kCmdHeadSize);
    if (live) {
        std::memcpy(out + kCmdHeadSize, m_byPreviewBody, kPreviewBodySize);
        return kLiveOpenSize;
    }
    std::memcpy(out + kCmdHeadSize, m_byPlayBackBody, kPlayBackBodySize);
    return kPlayBackOpenSize;
}

int CSHttpStreamTrans::BuildCommand(uint32_t command, unsigned char* out) const
{
    if (command == DEF_DVR_CONVERT_PLAYBACK_CFG) {
        PutCmdHead(out, kConvertMsgSize, command);
        // Words 2 and 3 go out in network order, the others as the host gave them.
        std::memcpy(out + kCmdHeadSize, &m_stTranscode, sizeof(m_stTranscode));
        PutBe32(out + 36, m_stTranscode.dwParam[1]);
        PutBe32(out + 40, m_stTranscode.dwParam[2]);
        return kConvertMsgSize;
    }
    if (command != DEF_DVR_STARTPLAY && command != DEF_DVR_PAUSE && command != DEF_DVR_RESUME)
        return -1;
    PutCmdHead(out, kCmdMsgSize, command);
    std::memset(out + kCmdHeadSize, 0, 4);
    return kCmdMsgSize;
}

int CSHttpStreamTrans::BuildHeartBeat(unsigned char* out) const
{
    if (m_iHeartBeatCmd == DEF_DVR_PLAYBACK_HEARTBEAT) {
        PutCmdHead(out, kCmdMsgSize, m_iHeartBeatCmd);
        std::memset(out + kCmdHeadSize, 0, 4);
        return kCmdMsgSize;
    }
    PutCmdHead(out, kCmdHeadSize, m_iHeartBeatCmd);
    return kCmdHeadSize;
}

int CSHttpStreamTrans::SendWhole(const unsigned char* data, int length, int stepMs, bool timeoutFails)
{
    COsaMutexGuard lock(m_SendLock);
    int sent = 0;
    while (sent < length) {
        if (m_bStop.load())
            return -1;
        const int n = m_HttpClient.SendData(reinterpret_cast<const char*>(data) + sent, length - sent, stepMs);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (timeoutFails)
                return -1;
            continue;
        }
        sent += n;
    }
    return 0;
}

int CSHttpStreamTrans::SendPlayBackCMD(uint32_t command)
{
    unsigned char msg[kConvertMsgSize];
    const int length = BuildCommand(command, msg);
    if (length < 0)
        return -1;
    // A start or conversion command that stalls fails the opening; pause and resume go on
    // through time-outs until they are out or the stream is closed.
    const bool timeoutFails = command == DEF_DVR_STARTPLAY || command == DEF_DVR_CONVERT_PLAYBACK_CFG;
    return SendWhole(msg, length, KvGetTime(KvTime::SHttpCmdSendMs), timeoutFails);
}

// ---- replies of the opening -----------------------------------------------------------------------

int CSHttpStreamTrans::ReadPart(unsigned char* buffer, int count, int waitMs, int allowedTimeouts)
{
    int have = 0;
    int timeouts = 0;
    while (have < count) {
        const int n = m_HttpClient.RecvContent(reinterpret_cast<char*>(buffer) + have, count - have, waitMs);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (++timeouts > allowedTimeouts)
                return -1;
            continue;
        }
        timeouts = 0;
        have += n;
    }
    return 0;
}

int CSHttpStreamTrans::SetPlayHead(const unsigned char* data, int64_t length)
{
    if (!data || length < 1 || length > kMaxPlayHead || !m_byPlayHead)
        return -1;
    std::memcpy(m_byPlayHead.get(), data, static_cast<size_t>(length));
    m_iPlayHeadLen = static_cast<int>(length);
    OSA_SemPost(&m_hHeadSem);
    return 0;
}

int CSHttpStreamTrans::GetViewSDKStatus()
{
    unsigned char* buf = m_pRecvBuf.get();
    const int waitMs = KvGetTime(KvTime::SHttpReplyWaitMs);
    if (!buf || ReadPart(buf, kReplyHeadSize, waitMs, 4) != 0)
        return -1;
    const uint32_t status = GetBe32(buf + 8);
    if (status != 1) {
        SetSDKLastError(status == 4 ? 403 : static_cast<int>(status));
        return -1;
    }
    // The body: head length, head, packaging byte, unused rest. Each part is checked against
    // the announced total before it is read, and each fits the buffer it is read into.
    const int64_t bodyLen = static_cast<int64_t>(GetBe32(buf)) - kReplyHeadSize;
    if (bodyLen < 4) {
        SetSDKLastError(KV_ERROR_NETWORK_RECV_ERROR);
        return -1;
    }
    if (ReadPart(buf, 4, waitMs, 4) != 0)
        return -1;
    const int64_t headLen = GetBe32(buf);
    if (headLen == 0 || headLen > kMaxPlayHead)
        return -1;
    const int64_t rest = bodyLen - 4 - headLen;
    if (rest < 1 || rest > kRecvBufSize) {
        SetSDKLastError(KV_ERROR_NETWORK_RECV_ERROR);
        return -1;
    }
    if (ReadPart(buf, static_cast<int>(headLen), waitMs, 4) != 0 || SetPlayHead(buf, headLen) != 0)
        return -1;
    if (ReadPart(buf, static_cast<int>(rest), waitMs, 4) != 0)
        return -1;
    const signed char pack = static_cast<signed char>(buf[0]);
    if (pack >= 0 && pack <= 4)
        m_iPackType = pack;
    return 0;
}

int CSHttpStreamTrans::GetPlayBackStatus()
{
    unsigned char buf[kReplyHeadSize + 28];
    const int waitMs = KvGetTime(KvTime::SHttpReplyWaitMs);
    if (ReadPart(buf, kReplyHeadSize, waitMs, 0) != 0)
        return -1;
    if (GetBe32(buf) != 44 && GetBe32(buf + 4) == DEF_DVR_NEEDRECVHEADER) {
        m_bNewStyleDevice = 0;
        return 0;
    }
    m_bNewStyleDevice = 1;
    const uint32_t status = GetBe32(buf + 8);
    if (status != 1) {
        SetSDKLastError(status == 4 ? 403 : static_cast<int>(status));
        return -1;
    }
    return ReadPart(buf + kReplyHeadSize, 28, waitMs, 0);
}

int CSHttpStreamTrans::SendExCmd(uint32_t command)
{
    if (SendPlayBackCMD(command) != 0)
        return -1;
    unsigned char reply[12];
    if (ReadPart(reply, sizeof(reply), KvGetTime(KvTime::SHttpCmdReplyWaitMs), 0) != 0)
        return -1;
    return (GetBe32(reply + 4) == DEF_RET_CONVERT_PLAYBACK_CFG && GetBe32(reply + 8) == 1) ? 0 : -1;
}

int CSHttpStreamTrans::RecvCmdStatus()
{
    unsigned char reply[8];
    if (ReadPart(reply, sizeof(reply), KvGetTime(KvTime::SHttpCmdReplyWaitMs), 0) != 0)
        return -1;
    const uint32_t state = GetBe32(reply + 4);
    if (state != DEF_DVR_NEEDRECVHEADER) {
        SetSDKLastError(static_cast<int>(state));
        return -1;
    }
    return 0;
}

int CSHttpStreamTrans::GetPlayHeadData()
{
    unsigned char prefix[16];
    const int size = m_bNewStyleDevice ? 16 : 8;
    const int waitMs = KvGetTime(KvTime::SHttpReplyWaitMs);
    if (ReadPart(prefix, size, waitMs, 0) != 0)
        return -1;
    const int32_t headLen = static_cast<int32_t>(GetBe32(prefix + size - 4));
    if (headLen <= 0 || headLen > kMaxPlayHead || !m_pRecvBuf)
        return -1;
    if (ReadPart(m_pRecvBuf.get(), headLen, waitMs, 0) != 0)
        return -1;
    return SetPlayHead(m_pRecvBuf.get(), headLen);
}

int CSHttpStreamTrans::GetPlayBackSDKStatus()
{
    if (GetPlayBackStatus() != 0)
        return -1;
    if (m_bNewStyleDevice) {
        if (m_bTranscode && SendExCmd(DEF_DVR_CONVERT_PLAYBACK_CFG) != 0)
            return -1;
        if (SendPlayBackCMD(DEF_DVR_STARTPLAY) != 0)
            return -1;
        if (RecvCmdStatus() != 0)
            return -1;
    }
    return GetPlayHeadData();
}

// ---- opening --------------------------------------------------------------------------------------

int CSHttpStreamTrans::StartHeartBeat()
{
    m_bHeartBeatFailed.store(0);
    return m_hHeartBeatThread.Start(&CSHttpStreamTrans::HeartBeatThread, this, KV_THREAD_STACK) ? 0 : -1;
}

void CSHttpStreamTrans::StopHeartBeat()
{
    if (!m_hHeartBeatThread.IsStarted())
        return;
    m_hHeartBeatSem.Post();
    m_hHeartBeatThread.Join();
    // This wake-up must not end the next heartbeat thread at once.
    m_hHeartBeatSem.Clear();
}

void CSHttpStreamTrans::FailOpening()
{
    // The stop flag keeps a heartbeat that waits for the send lock from going out; the abort
    // ends one that is being sent.
    m_bStop.store(1);
    m_HttpClient.Abort();
    StopHeartBeat();
    COsaMutexGuard lock(m_SendLock);
    m_HttpClient.Close();
}

int CSHttpStreamTrans::Start(const char* url, const char* auth, unsigned char* head, int* headLen,
                             STREAM_DATA_CALLBACK callback, void* user, const char* startTime, const char* endTime)
{
    if (!url || !auth || !callback || !user || !head || !headLen) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    COsaMutexGuard openLock(m_OpenLock);
    if (m_bOpened.load())
        return -1;
    if (m_bAbortOpen.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    m_bPaused.store(0);
    m_bStop.store(0);
    m_pfnDataCallBack = callback;
    m_pUser = user;
    if (startTime && endTime) {
        StrToTime(startTime, m_iStartTime);
        StrToTime(endTime, m_iEndTime);
    }
    if (!m_pRecvBuf)
        m_pRecvBuf.reset(new (std::nothrow) unsigned char[kRecvBufSize]);
    if (!m_byPlayHead)
        m_byPlayHead.reset(new (std::nothrow) unsigned char[kMaxPlayHead]);
    if (!m_pRecvBuf || !m_byPlayHead) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    std::string resolved;
    try {
        if (ResolveURLHost(url, &resolved, kUrlCapacity, &m_strHostName) != 0) {
            SetSDKLastError(KV_ERROR_URL);
            return -1;
        }
        if (AnalysisURL(resolved.c_str()) != 0)
            return -1;
    } catch (const std::bad_alloc&) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    unsigned char message[kPlayBackOpenSize];
    const int messageLen = BuildOpenMessage(message);
    // A head stored by an earlier opening must not satisfy this one.
    while (OSA_SemTimedWait(&m_hHeadSem, 0) == 0) {
    }

    // A heartbeat thread left from an earlier opening ends before the new connection opens.
    StopHeartBeat();
    {
        // The request, a Digest close, reconnect and resend, and the response head are one
        // message exchange: no heartbeat goes out in between.
        COsaMutexGuard sendLock(m_SendLock);
        m_HttpClient.SetTlsName(m_strHostName.c_str());
        if (m_HttpClient.Open(1, m_strRequestUrl.c_str(), auth, KvGetTime(KvTime::SHttpConnectMs)) != 0) {
            m_HttpClient.Close();
            return -1;
        }
        m_HttpClient.SetHeader("Connection", "keep-alive");
        if (m_HttpClient.SendRequest("application/octet-stream", reinterpret_cast<const char*>(message), messageLen,
                                     KvGetTime(KvTime::SHttpRequestMs)) != 0) {
            m_HttpClient.Close();
            return -1;
        }
        if (StartHeartBeat() != 0) {
            m_HttpClient.Close();
            return -1;
        }
        if (m_HttpClient.RecvHead_Ex(KvGetTime(KvTime::SHttpRequestMs), nullptr, 100) != 0) {
            sendLock.Release();
            FailOpening();
            return -1;
        }
        if (m_HttpClient.GetResponse()->iStatusCode >= 300) {
            SetSDKLastError(m_HttpClient.GetResponseError());
            sendLock.Release();
            FailOpening();
            return -1;
        }
    }

    const bool live = m_iSessionMode == SHTTP_MODE_PREVIEW || m_iSessionMode == SHTTP_MODE_ZERO_PREVIEW;
    if ((live ? GetViewSDKStatus() : GetPlayBackSDKStatus()) != 0) {
        FailOpening();
        return -1;
    }
    if (OSA_SemTimedWait(&m_hHeadSem, KvGetTime(KvTime::SHttpHeadWaitMs)) != 0 || m_bAbortOpen.load()) {
        SetSDKLastError(m_bAbortOpen.load() ? KV_ERROR_ORDER : KV_ERROR_NETWORK_RECV_ERROR);
        FailOpening();
        return -1;
    }
    if (*headLen < m_iPlayHeadLen) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        FailOpening();
        return -1;
    }
    std::memcpy(head, m_byPlayHead.get(), static_cast<size_t>(m_iPlayHeadLen));
    *headLen = m_iPlayHeadLen;
    m_bOpened.store(1);
    return 0;
}

// ---- receiving ------------------------------------------------------------------------------------

int CSHttpStreamTrans::StartRecvData()
{
    COsaMutexGuard openLock(m_OpenLock);
    if (!m_bOpened.load() || m_hRecvThread.IsStarted()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (!m_TcpFrames.Allocate()) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    if (!m_hRecvThread.Start(&CSHttpStreamTrans::RecvDataThread, this, KV_THREAD_STACK)) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

int CSHttpStreamTrans::PrepareForTest(STREAM_DATA_CALLBACK callback, void* user)
{
    m_pfnDataCallBack = callback;
    m_pUser = user;
    m_bStop.store(0);
    if (!m_pRecvBuf)
        m_pRecvBuf.reset(new (std::nothrow) unsigned char[kRecvBufSize]);
    if (!m_byPlayHead)
        m_byPlayHead.reset(new (std::nothrow) unsigned char[kMaxPlayHead]);
    const bool frames = m_TcpFrames.HasBuffer() || m_TcpFrames.Allocate();
    return (m_pRecvBuf && m_byPlayHead && frames) ? 0 : -1;
}

unsigned int CSHttpStreamTrans::RecvDataThread(void* self)
{
    auto* t = static_cast<CSHttpStreamTrans*>(self);
    if (t->m_iSessionMode == SHTTP_MODE_PREVIEW || t->m_iSessionMode == SHTTP_MODE_ZERO_PREVIEW)
        t->DoRecvData();
    else
        t->DoPlayBackRecData();
    return 0;
}

void CSHttpStreamTrans::Deliver(int type, int state, unsigned char* data, int length)
{
    if (m_pfnDataCallBack)
        m_pfnDataCallBack(type, state, data, length, m_pUser);
}

void CSHttpStreamTrans::EndLoop(int type, int state)
{
    m_bStop.store(1);
    Deliver(type, state, nullptr, 0);
}

void CSHttpStreamTrans::DoRecvData()
{
    unsigned char* buf = m_pRecvBuf.get();
    if (m_bStop.load() || !buf)
        return;
    const int waitMs = KvGetTime(KvTime::SHttpLiveRecvMs);
    int timeouts = 0;
    for (;;) {
        const int n = m_HttpClient.RecvContent(reinterpret_cast<char*>(buf), kRecvBufSize, waitMs);
        // A close wakes the read; it ends the loop without an event.
        if (m_bStop.load())
            return;
        if (n > 0) {
            timeouts = 0;
            if (m_iPackType == 4)
                ProcTcpData(buf, static_cast<uint32_t>(n));
            else
                Deliver(STREAM_DATA, STREAM_STATE_DATA, buf, n);
            if (m_bStop.load())
                return;
            continue;
        }
        if (n == 0) {
            if (++timeouts >= kLiveTimeoutLimit) {
                EndLoop(STREAM_TIMEOUT, STREAM_STATE_HEAD);
                return;
            }
            continue;
        }
        if (n == -1)
            EndLoop(STREAM_EXCEPTION, STREAM_STATE_HEAD);
        else if (n == -2)
            EndLoop(STREAM_CLOSED, STREAM_STATE_HEAD);
        else
            EndLoop(STREAM_TIMEOUT, STREAM_STATE_HEAD);
        return;
    }
}

void CSHttpStreamTrans::DoPlayBackRecData()
{
    unsigned char* buf = m_pRecvBuf.get();
    if (m_bStop.load() || !buf)
        return;
    m_iPackType = 2;
    const int waitMs = KvGetTime(KvTime::SHttpPlaybackRecvMs);
    int phase = STREAM_STATE_HEAD;
    int budget = kPlaybackTimeoutLimit;
    unsigned char blockHead[kBlockHeadSize];
    int headHave = 0;
    bool inPayload = false;
    uint32_t type = 0;
    uint64_t payloadLen = 0;
    uint64_t payloadHave = 0;

    for (;;) {
        if (m_bStop.load())
            return;
        if (m_bPaused.load()) {
            OSA_Sleep(kPauseSleepMs);
            continue;
        }
        int n;
        if (!inPayload) {
            n = m_HttpClient.RecvContent(reinterpret_cast<char*>(blockHead) + headHave, kBlockHeadSize - headHave,
                                         waitMs);
        } else if (type == DEF_DVR_STREAMDATA) {
            const uint64_t left = payloadLen - payloadHave;
            const int want = left < static_cast<uint64_t>(kRecvBufSize) ? static_cast<int>(left) : kRecvBufSize;
            n = m_HttpClient.RecvContent(reinterpret_cast<char*>(buf), want, waitMs);
        } else {
            // A head block gathers its whole payload, which was checked to fit the buffer.
            n = m_HttpClient.RecvContent(reinterpret_cast<char*>(buf) + payloadHave,
                                         static_cast<int>(payloadLen - payloadHave), waitMs);
        }
        if (m_bStop.load())
            return;
        if (n == -2) {
            EndLoop(STREAM_CLOSED, phase);
            return;
        }
        if (n < 0) {
            EndLoop(STREAM_EXCEPTION, phase);
            return;
        }
        if (n == 0) {
            if (--budget <= 0) {
                EndLoop(STREAM_TIMEOUT, phase);
                return;
            }
            OSA_Sleep(kPlaybackIdleSleepMs);
            continue;
        }
        budget = kPlaybackTimeoutLimit;

        if (!inPayload) {
            headHave += n;
            if (headHave < kBlockHeadSize)
                continue;
            headHave = 0;
            const uint64_t total = GetBe32(blockHead);
            type = GetBe32(blockHead + 4);
            if (total < kBlockHeadSize) {
                EndLoop(STREAM_EXCEPTION, phase);
                return;
            }
            payloadLen = total - kBlockHeadSize;
            payloadHave = 0;
            if (type == DEF_DVR_STREAMDATA) {
                phase = STREAM_STATE_DATA;
                inPayload = payloadLen > 0;
            } else if (type == DEF_DVR_NEEDRECVHEADER) {
                phase = STREAM_STATE_HEAD;
                // The payload holds 16 bytes before the head and must fit the buffer.
                if (payloadLen < 16 || payloadLen > static_cast<uint64_t>(kRecvBufSize)) {
                    EndLoop(STREAM_EXCEPTION, STREAM_STATE_HEAD);
                    return;
                }
                inPayload = true;
            } else if (type == DEF_DVR_PLAYBACK_FINISH) {
                EndLoop(STREAM_CLOSED, STREAM_STATE_DATA);
                return;
            } else {
                EndLoop(STREAM_EXCEPTION, phase);
                return;
            }
            continue;
        }

        payloadHave += static_cast<uint64_t>(n);
        if (type == DEF_DVR_STREAMDATA) {
            Deliver(STREAM_DATA, STREAM_STATE_DATA, buf, n);
        } else if (payloadHave == payloadLen) {
            const uint64_t headLen = GetBe32(buf + 12);
            if (headLen == 0 || headLen > payloadLen - 16) {
                EndLoop(STREAM_EXCEPTION, STREAM_STATE_HEAD);
                return;
            }
            Deliver(STREAM_DATA, STREAM_STATE_HEAD, buf + 16, static_cast<int>(headLen));
        }
        if (payloadHave == payloadLen)
            inPayload = false;
    }
}

void CSHttpStreamTrans::ProcTcpData(const unsigned char* data, uint32_t length)
{
    m_TcpFrames.Push(data, length, &DeliverFrame, this);
}

void CSHttpStreamTrans::DeliverFrame(void* self, unsigned char* packet, int length)
{
    static_cast<CSHttpStreamTrans*>(self)->Deliver(STREAM_DATA, STREAM_STATE_DATA, packet, length);
}

// ---- heartbeat ------------------------------------------------------------------------------------

unsigned int CSHttpStreamTrans::HeartBeatThread(void* self)
{
    static_cast<CSHttpStreamTrans*>(self)->DoNetHeartBeat();
    return 0;
}

void CSHttpStreamTrans::DoNetHeartBeat()
{
    unsigned char msg[kCmdMsgSize];
    const int length = BuildHeartBeat(msg);
    for (;;) {
        if (m_hHeartBeatSem.Wait(KvGetTime(KvTime::SHttpHeartBeatMs)))
            return;
        if (m_bHeartBeatFailed.load() && m_bOpened.load()) {
            m_bHeartBeatFailed.store(0);
            Deliver(STREAM_EXCEPTION, STREAM_STATE_DATA, nullptr, 0);
        }
        if (m_bStop.load())
            continue;
        const int r = SendWhole(msg, length, KvGetTime(KvTime::SHttpHeartBeatSendMs), false);
        if (r == 0 || m_bStop.load())
            continue;
        // A failure while the opening runs is reported once the stream is open.
        if (m_bOpened.load())
            Deliver(STREAM_EXCEPTION, STREAM_STATE_DATA, nullptr, 0);
        else
            m_bHeartBeatFailed.store(1);
    }
}

// ---- commands and close ---------------------------------------------------------------------------

int CSHttpStreamTrans::Pause() { return PlayBackPause(DEF_DVR_PAUSE, 1); }

int CSHttpStreamTrans::Resume() { return PlayBackPause(DEF_DVR_RESUME, 0); }

int CSHttpStreamTrans::PlayBackPause(uint32_t command, uint8_t paused)
{
    if (m_iSessionMode != SHTTP_MODE_PLAYBACK && m_iSessionMode != SHTTP_MODE_REVERSE_PLAYBACK)
        return -1;
    if (SendPlayBackCMD(command) != 0)
        return -1;
    m_bPaused.store(paused);
    return 0;
}

int CSHttpStreamTrans::Open(const char* url, const char* auth, int, unsigned char* head, int* headLen,
                            STREAM_DATA_CALLBACK callback, void* user, const char* startTime, const char* endTime)
{
    return Start(url, auth, head, headLen, callback, user, startTime, endTime);
}

int CSHttpStreamTrans::Seek(const char*, const char*)
{
    SetSDKLastError(KV_ERROR_ORDER);
    return -1;
}

void CSHttpStreamTrans::AbortOpen()
{
    // The flag stops a Start that has not reached its connection yet; the abort ends its
    // connect or read at once (and refuses a new connection until Close); the post ends its
    // wait for the head.
    m_bAbortOpen.store(1);
    m_HttpClient.Abort();
    OSA_SemPost(&m_hHeadSem);
}

int CSHttpStreamTrans::Close()
{
    m_bAbortOpen.store(0);
    COsaMutexGuard openLock(m_OpenLock);
    if (!m_bOpened.load())
        return 0;
    m_bStop.store(1);
    // Wakes a read or send waiting on another thread at once; the socket stays until the
    // threads are joined.
    m_HttpClient.Abort();
    m_hRecvThread.Join();
    StopHeartBeat();
    m_TcpFrames.Free();
    {
        COsaMutexGuard sendLock(m_SendLock);
        m_HttpClient.Close();
    }
    m_bOpened.store(0);
    m_bPaused.store(0);
    return 0;
}
