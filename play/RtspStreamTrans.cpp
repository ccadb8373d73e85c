#include "play/RtspStreamTrans.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "play/TransUnitMgr.h"
#include "play/UrlHost.h"
#include "siblings/include/ConduixAbi.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Korvantis.h"

std::atomic<CRtspStreamTrans*> g_RtspTransTable[512];

namespace {

constexpr int kTableSize = 512;
constexpr int kUrlCapacity = 512;

CRtspStreamTrans* Lookup(int session)
{
    if (session < 0 || session >= kTableSize)
        return nullptr;
    return g_RtspTransTable[session].load(std::memory_order_acquire);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // lower-case letters included: the library writes upper case
}

uint32_t Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

CRtspStreamTrans::CRtspStreamTrans()
    : m_iSession(-1),
      m_iTransMode(0),
      m_pfnDataCallBack(nullptr),
      m_pUser(nullptr),
      m_hDescribeSem(nullptr),
      m_byDescribeHead(),
      m_iDescribeHeadLen(0),
      m_TcpFrames(kTcpBufSize, CFrameAssembler::MarkRule::RtspTcp),
      m_bSsrcSeen(0),
      m_dwSsrc1(0),
      m_dwSsrc2(0),
      m_bPlaying(0)
{
    OSA_SemCreate(&m_hDescribeSem, 0);
}

CRtspStreamTrans::~CRtspStreamTrans() { OSA_SemDestroy(&m_hDescribeSem); }

int CRtspStreamTrans::ConvertStrToStreamHeader(const char* text, unsigned char* out)
{
    if (text == nullptr || out == nullptr || text[0] == '\0')
        return -1;
    std::memset(out, 0, kHeadSize);
    for (int i = 0; i < 2 * kHeadSize && text[i] != '\0'; ++i)
        out[i / 2] = static_cast<unsigned char>(out[i / 2] | (HexValue(text[i]) << ((i % 2) ? 0 : 4)));
    return 0;
}

void CRtspStreamTrans::Undo(int session)
{
    if (session >= 0 && session < kTableSize)
        g_RtspTransTable[session].store(nullptr, std::memory_order_release);
    GetTransUnitMgr()->DestroySession(session);
    COsaMutexGuard g(m_DataLock);
    m_iSession = -1;
    m_TcpFrames.Free();
}

int CRtspStreamTrans::Start(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
                            STREAM_DATA_CALLBACK callback, void* user)
{
    if (url == nullptr || head == nullptr || headLen == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (m_iSession != -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    char resolved[kUrlCapacity];
    if (strncasecmp(url, "rtsp://", 7) != 0 || !ResolveURLHostAfterPrefix(url, 7, resolved, sizeof resolved)) {
        SetSDKLastError(KV_ERROR_URL);
        return -1;
    }
    m_iTransMode = (mode == KV_RTSP_MODE_TCP || mode == KV_RTSP_MODE_TCP_FRAMED || mode == KV_RTSP_MODE_UDP_SSRC ||
                    mode == KV_RTSP_MODE_TCP_ALT)
                       ? mode
                       : KV_RTSP_MODE_UDP;
    if (m_iTransMode == KV_RTSP_MODE_TCP_FRAMED && !m_TcpFrames.Allocate()) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    m_pfnDataCallBack = callback;
    m_pUser = user;
    // A describe left over from an earlier opening must not hand this one its head.
    while (OSA_SemTimedWait(&m_hDescribeSem, 0) == 0) {
    }
    if (m_bAbortOpen.load()) { // after the drain: a later abort's post stays for the wait below
        m_TcpFrames.Free();
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    {
        COsaMutexGuard g(m_DataLock);
        m_iDescribeHeadLen = 0;
        std::memset(m_byDescribeHead, 0, sizeof m_byDescribeHead);
    }

    CTransUnitMgr* lib = GetTransUnitMgr();
    const int session = lib->CreateSessionEx(MsgCallBack, DataCallBack, nullptr);
    if (session == -1) {
        m_TcpFrames.Free();
        return -1;
    }
    if (session < 0 || session >= kTableSize) {
        // Cannot be registered: nothing may be written outside the table.
        lib->DestroySession(session);
        m_TcpFrames.Free();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    g_RtspTransTable[session].store(this, std::memory_order_release);
    m_iSession = session;

    if (lib->StartEx(session, resolved, kUserAgent, m_iTransMode, auth) != 0) {
        Undo(session);
        return -1;
    }
    if (OSA_SemTimedWait(&m_hDescribeSem, KvGetTime(KvTime::RtspDescribeWaitMs)) != 0 || m_bAbortOpen.load()) {
        Undo(session);
        SetSDKLastError(m_bAbortOpen.load() ? KV_ERROR_ORDER : KV_ERROR_NETWORK_RECV_ERROR);
        return -1;
    }
    if (*headLen < kHeadSize) {
        *headLen = kHeadSize;
        Undo(session);
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    unsigned char got[kHeadSize];
    {
        COsaMutexGuard g(m_DataLock);
        std::memcpy(got, m_byDescribeHead, kHeadSize);
    }
    if ((m_iTransMode == KV_RTSP_MODE_UDP || m_iTransMode == KV_RTSP_MODE_UDP_SSRC) && (got[8] | (got[9] << 8)) == 4) {
        unsigned char params[kParamsSize] = {};
        params[4] = 1;
        lib->SetParams(session, params); // a block the library refuses is ignored
    }
    std::memcpy(head, got, kHeadSize);
    *headLen = kHeadSize;
    return 0;
}

int CRtspStreamTrans::proc_describe(int session, void* param)
{
    if (param == nullptr)
        return -1;
    unsigned char head[kHeadSize] = {};
    if (ConvertStrToStreamHeader(static_cast<const char*>(param) + 8, head) != 0)
        return -1;
    CRtspStreamTrans* self = Lookup(session);
    if (self != nullptr) {
        {
            COsaMutexGuard g(self->m_DataLock);
            std::memcpy(self->m_byDescribeHead, head, kHeadSize);
            self->m_iDescribeHeadLen = kHeadSize;
        }
        OSA_SemPost(&self->m_hDescribeSem);
    }
    return 0;
}

void CRtspStreamTrans::Deliver(int type, int state, unsigned char* data, int length)
{
    STREAM_DATA_CALLBACK cb = m_pfnDataCallBack;
    if (cb == nullptr)
        return;
    try {
        cb(type, state, data, length, m_pUser);
    } catch (...) {
        // The stream object's trouble must not unwind into the library's thread.
    }
}

int CRtspStreamTrans::MsgCallBack(int session, int code, void* param, void*, void*, void*)
{
    switch (code) {
    case CONDUIX_MSG_DESCRIBE: return proc_describe(session, param);
    case CONDUIX_MSG_SSRC: {
        CRtspStreamTrans* self = Lookup(session);
        if (self == nullptr)
            return -1;
        unsigned int ssrc = 0;
        if (param != nullptr && std::sscanf(static_cast<const char*>(param), "%x", &ssrc) == 1) {
            if (!self->m_bSsrcSeen) {
                self->m_dwSsrc1 = ssrc;
                self->m_bSsrcSeen = 1;
            } else {
                self->m_dwSsrc2 = ssrc;
            }
        }
        return 0;
    }
    case CONDUIX_MSG_NOTICE_21:
    case CONDUIX_MSG_NOTICE_22:
    case CONDUIX_MSG_NOTICE_23:
    case CONDUIX_MSG_NOTICE_31:
    case CONDUIX_MSG_NOTICE_41:
    case CONDUIX_MSG_NOTICE_51:
    case CONDUIX_MSG_NOTICE_61:
    case CONDUIX_MSG_NOTICE_71:
    case CONDUIX_MSG_NOTICE_91: return 0;
    case CONDUIX_MSG_TIMEOUT:
    case CONDUIX_MSG_END: {
        CRtspStreamTrans* self = Lookup(session);
        if (self != nullptr)
            self->Deliver(code == CONDUIX_MSG_TIMEOUT ? STREAM_TIMEOUT : STREAM_CLOSED, 1, nullptr, 0);
        return 0;
    }
    default: return -1;
    }
}

int CRtspStreamTrans::DataCallBack(int session, int, void*, unsigned char* data, int length)
{
    CRtspStreamTrans* self = Lookup(session);
    if (self == nullptr)
        return -1;
    COsaMutexGuard g(self->m_DataLock);
    if (self->m_iSession == -1 || data == nullptr || length <= 0)
        return 0;
    if (self->m_iTransMode == KV_RTSP_MODE_UDP_SSRC && self->m_bSsrcSeen) {
        if (length < 12)
            return 0; // no SSRC field to compare
        const uint32_t ssrc = Be32(data + 8);
        if (ssrc != self->m_dwSsrc1 && ssrc != self->m_dwSsrc2)
            return 0;
    }
    if (self->m_iTransMode == KV_RTSP_MODE_TCP_FRAMED)
        self->m_TcpFrames.Push(data, static_cast<uint32_t>(length), &DeliverFrame, self);
    else
        self->Deliver(STREAM_DATA, 2, data, length);
    return 0;
}

// A complete frame of transfer mode 1, without its prefix. Called with m_DataLock held.
void CRtspStreamTrans::DeliverFrame(void* self, unsigned char* packet, int length)
{
    static_cast<CRtspStreamTrans*>(self)->Deliver(STREAM_DATA, 2, packet, length);
}

// A control call of the session (none: error 6); on success the flow is playing or paused.
template <class Call>
int CRtspStreamTrans::Control(uint8_t playingAfter, Call call)
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (call(GetTransUnitMgr(), session) != 0)
        return -1;
    m_bPlaying = playingAfter;
    return 0;
}

int CRtspStreamTrans::Play(const char* startTime, const char* endTime, float speed, int flag)
{
    return Control(1, [&](CTransUnitMgr* lib, int s) { return lib->PlayEx(s, startTime, endTime, speed, flag); });
}

int CRtspStreamTrans::Pause()
{
    return Control(0, [](CTransUnitMgr* lib, int s) { return lib->PauseEx(s); });
}

int CRtspStreamTrans::Resume()
{
    return Control(1, [](CTransUnitMgr* lib, int s) { return lib->ResumeEx(s); });
}

int CRtspStreamTrans::RandomPlay(const char* startTime, const char* endTime)
{
    return Control(1, [&](CTransUnitMgr* lib, int s) { return lib->RandomPlayEx(s, startTime, endTime); });
}

int CRtspStreamTrans::ChangeRate(float rate, int vod)
{
    return Control(1, [&](CTransUnitMgr* lib, int s) {
        if (vod == 0 && m_bPlaying) {
            if (lib->PauseEx(s) != 0)
                return -1;
            m_bPlaying = 0;
        }
        return lib->ChangeRateEx(s, rate);
    });
}

int CRtspStreamTrans::Open(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
                           STREAM_DATA_CALLBACK callback, void* user, const char*, const char*)
{
    // The library is given an empty text, never NULL, for no credentials.
    return Start(url, auth ? auth : "", mode, head, headLen, callback, user);
}

int CRtspStreamTrans::StartData(const char* startTime, const char* endTime, float speed)
{
    return Play(startTime, endTime, speed, 1);
}

// After single frames the normal rate is asked for again; a recording resumes where it paused;
// a live-time playback is started again at its speed.
int CRtspStreamTrans::ResumeAt(float speed, int vod, bool fromSingleFrame)
{
    if (fromSingleFrame)
        return ChangeRate(1.0f, vod);
    return vod == 1 ? Resume() : ChangeRate(speed, 0);
}

int CRtspStreamTrans::Stop()
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    CTransUnitMgr* lib = GetTransUnitMgr();
    lib->Stop(session);
    g_RtspTransTable[session].store(nullptr, std::memory_order_release);
    lib->DestroySession(session);
    {
        COsaMutexGuard g(m_DataLock);
        m_iSession = -1;
        m_TcpFrames.Free();
    }
    m_bPlaying = 0;
    m_bSsrcSeen = 0;
    return 0;
}

void CRtspStreamTrans::AbortOpen()
{
    m_bAbortOpen.store(1);
    OSA_SemPost(&m_hDescribeSem); // ends the wait for the describe
}
