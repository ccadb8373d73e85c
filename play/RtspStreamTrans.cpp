#include "play/RtspStreamTrans.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "play/TransUnitMgr.h"
#include "play/UrlHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Korvantis.h"

std::atomic<CRtspStreamTrans*> g_RtspTransTable[512];

namespace {

constexpr int kTableSize = 512;
constexpr int kUrlCapacity = 512;
constexpr int kMinFrame = 16;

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

// A frame of the byte stream of transfer mode 1 starts here (at least 16 bytes at p).
bool FrameStartsAt(const unsigned char* p)
{
    static const unsigned char kMarkA[4] = {0x55, 0x66, 0x77, 0x88};
    static const unsigned char kMarkB[4] = {0x11, 0x22, 0x33, 0x44};
    if (p[0] == 0x03 && p[1] == 0 && std::memcmp(p + 12, kMarkA, 4) == 0)
        return true;
    return (p[0] == 0x03 || p[0] == 0x24) && (p[1] == 0 || p[1] == 2 || p[1] == 4) &&
           std::memcmp(p + 12, kMarkB, 4) == 0;
}

uint32_t Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

CRtspStreamTrans::CRtspStreamTrans()
    : m_iSession(-1), m_iTransMode(0), m_pfnDataCallBack(nullptr), m_pUser(nullptr), m_hDescribeSem(nullptr),
      m_byDescribeHead(), m_iDescribeHeadLen(0), m_pTcpBuf(nullptr), m_iTcpDataLen(0), m_bSsrcSeen(0),
      m_dwSsrc1(0), m_dwSsrc2(0), m_bPlaying(0)
{
    OSA_SemCreate(&m_hDescribeSem, 0);
}

CRtspStreamTrans::~CRtspStreamTrans()
{
    std::free(m_pTcpBuf);
    OSA_SemDestroy(&m_hDescribeSem);
}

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
    std::free(m_pTcpBuf);
    m_pTcpBuf = nullptr;
    m_iTcpDataLen = 0;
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
    if (m_iTransMode == 1) {
        m_pTcpBuf = static_cast<unsigned char*>(std::malloc(kTcpBufSize));
        if (m_pTcpBuf == nullptr) {
            SetSDKLastError(KV_ERROR_RESOURCE);
            return -1;
        }
        m_iTcpDataLen = 0;
    }
    m_pfnDataCallBack = callback;
    m_pUser = user;
    // A describe left over from an earlier opening must not hand this one its head.
    while (OSA_SemTimedWait(&m_hDescribeSem, 0) == 0) {
    }
    {
        COsaMutexGuard g(m_DataLock);
        m_iDescribeHeadLen = 0;
        std::memset(m_byDescribeHead, 0, sizeof m_byDescribeHead);
    }

    CTransUnitMgr* lib = GetTransUnitMgr();
    const int session = lib->CreateSessionEx(MsgCallBack, DataCallBack, nullptr);
    if (session == -1) {
        std::free(m_pTcpBuf);
        m_pTcpBuf = nullptr;
        return -1;
    }
    if (session < 0 || session >= kTableSize) {
        // Cannot be registered: nothing may be written outside the table.
        lib->DestroySession(session);
        std::free(m_pTcpBuf);
        m_pTcpBuf = nullptr;
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    g_RtspTransTable[session].store(this, std::memory_order_release);
    m_iSession = session;

    if (lib->StartEx(session, resolved, kUserAgent, m_iTransMode, auth) != 0) {
        Undo(session);
        return -1;
    }
    if (OSA_SemTimedWait(&m_hDescribeSem, KvGetTime(KvTime::RtspDescribeWaitMs)) != 0) {
        Undo(session);
        SetSDKLastError(KV_ERROR_NETWORK_RECV_ERROR);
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
    if ((m_iTransMode == 2 || m_iTransMode == 3) && (got[8] | (got[9] << 8)) == 4) {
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
    case 1:
        return proc_describe(session, param);
    case 11: {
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
    case 21: case 22: case 23: case 31: case 41: case 51: case 61: case 71: case 91:
        return 0;
    case 62:
    case 100: {
        CRtspStreamTrans* self = Lookup(session);
        if (self != nullptr)
            self->Deliver(code == 62 ? STREAM_TIMEOUT : STREAM_CLOSED, 1, nullptr, 0);
        return 0;
    }
    default:
        return -1;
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
    if (self->m_iTransMode == 3 && self->m_bSsrcSeen) {
        if (length < 12)
            return 0; // no SSRC field to compare
        const uint32_t ssrc = Be32(data + 8);
        if (ssrc != self->m_dwSsrc1 && ssrc != self->m_dwSsrc2)
            return 0;
    }
    if (self->m_iTransMode == 1)
        self->ProcTcpData(data, length);
    else
        self->Deliver(STREAM_DATA, 2, data, length);
    return 0;
}

// Frames of transfer mode 1 in place in m_pTcpBuf: complete frames go out without their
// 4-byte prefix, an incomplete one waits at the buffer's start for the next chunk, and bytes
// before a frame start are skipped. Called with m_DataLock held.
void CRtspStreamTrans::ProcTcpData(const unsigned char* data, int length)
{
    if (m_pTcpBuf == nullptr || length >= kTcpBufSize - m_iTcpDataLen)
        return; // the bytes held stay
    std::memcpy(m_pTcpBuf + m_iTcpDataLen, data, static_cast<size_t>(length));
    m_iTcpDataLen += length;
    int p = 0;
    for (;;) {
        const int held = m_iTcpDataLen - p;
        if (held < kMinFrame)
            break;
        const unsigned char* f = m_pTcpBuf + p;
        const int len = f[2] | (f[3] << 8);
        if (len >= kMinFrame && FrameStartsAt(f)) {
            if (len > held)
                break;
            Deliver(STREAM_DATA, 2, m_pTcpBuf + p + 4, len - 4);
            p += len;
            continue;
        }
        int i = 1;
        for (; i < held - 15; ++i) {
            const unsigned char* q = f + i;
            if ((q[2] | (q[3] << 8)) >= kMinFrame && FrameStartsAt(q))
                break;
        }
        OSA_Sleep(1);
        if (i < held - 15) {
            p += i;
            continue;
        }
        p = m_iTcpDataLen - 15;
        break;
    }
    if (p > 0) {
        std::memmove(m_pTcpBuf, m_pTcpBuf + p, static_cast<size_t>(m_iTcpDataLen - p));
        m_iTcpDataLen -= p;
    }
}

int CRtspStreamTrans::Play(const char* startTime, const char* endTime, float speed, int flag)
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (GetTransUnitMgr()->PlayEx(session, startTime, endTime, speed, flag) != 0)
        return -1;
    m_bPlaying = 1;
    return 0;
}

int CRtspStreamTrans::Pause()
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (GetTransUnitMgr()->PauseEx(session) != 0)
        return -1;
    m_bPlaying = 0;
    return 0;
}

int CRtspStreamTrans::Resume()
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (GetTransUnitMgr()->ResumeEx(session) != 0)
        return -1;
    m_bPlaying = 1;
    return 0;
}

int CRtspStreamTrans::RandomPlay(const char* startTime, const char* endTime)
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (GetTransUnitMgr()->RandomPlayEx(session, startTime, endTime) != 0)
        return -1;
    m_bPlaying = 1;
    return 0;
}

int CRtspStreamTrans::ChangeRate(float rate, int vod)
{
    const int session = m_iSession;
    if (session == -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (vod == 0 && m_bPlaying) {
        if (GetTransUnitMgr()->PauseEx(session) != 0)
            return -1;
        m_bPlaying = 0;
    }
    if (GetTransUnitMgr()->ChangeRateEx(session, rate) != 0)
        return -1;
    m_bPlaying = 1;
    return 0;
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
        std::free(m_pTcpBuf);
        m_pTcpBuf = nullptr;
        m_iTcpDataLen = 0;
    }
    m_bPlaying = 0;
    m_bSsrcSeen = 0;
    return 0;
}
