#include "session/AlarmChanSession.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "session/ChannelFrames.h"

#include "Korvantis.h"

#include <atomic>

namespace {

// The DVR message callback of every alarm channel, read at each message.
std::atomic<DVR_MESSAGE_CALLBACK> g_SnapMessCallBack{nullptr};

const CChannelCore::Profile kAlarmChanProfile = {
    5,                           // PUT
    true,                        // framed
    KvTime::AlarmChanReadWaitMs, // each read waits 5 s
    6,                           // the 6th failed length read in a row loses the channel
    true,                        // new buffers zero-filled
    true,                        // no first buffer: error 7
    true,                        // refusal code from the answer body
    true,                        // a 403 ends reconnection
};

} // namespace

CAlarmChanSession::CAlarmChanSession(int index)
    : m_iIndex(index), m_Core(kAlarmChanProfile, {this, &OnFrame, nullptr, &OnEvent, &OnEnded})
{
}

int CAlarmChanSession::StartAlarmChan(const char* url, const char* auth, const char* xml)
{
    return m_Core.Start(url, auth, xml);
}

void CAlarmChanSession::OnFrame(void* owner, uint32_t type, const unsigned char* record, uint32_t length)
{
    auto* self = static_cast<CAlarmChanSession*>(owner);
    switch (type) {
    case kFrameTypeAlarmInfo: self->HandleAlarmInfo(record, length); break;
    case kFrameTypeTrafficInfo: self->HandleTrafficInfo(record, length); break;
    case kFrameTypeLaneLight:
    case kFrameTypeDirectionLight: self->HandleTrafficLightInfo(record, length, static_cast<int>(type)); break;
    default: break; // alarm exchange (2) and unknown types
    }
}

void CAlarmChanSession::OnEvent(void* owner, int command)
{
    DVR_MESSAGE_CALLBACK cb = g_SnapMessCallBack.load(std::memory_order_acquire);
    if (cb != nullptr)
        cb(command, static_cast<CAlarmChanSession*>(owner)->m_iIndex, nullptr, 0);
}

bool CAlarmChanSession::OnEnded(void* owner)
{
    auto* self = static_cast<CAlarmChanSession*>(owner);
    return g_AlarmChanMgr.DestroySession(self->m_iIndex, self);
}

void CAlarmChanSession::HandleAlarmInfo(const unsigned char* record, uint32_t length)
{
    DVR_MESSAGE_CALLBACK cb = g_SnapMessCallBack.load(std::memory_order_acquire);
    if (cb == nullptr)
        return;
    if (BuildAlarmMessage(record, length, &m_AlarmMessage) != 0)
        return;
    cb(KV_ALARM_INFO, m_iIndex, m_AlarmMessage.data, m_AlarmMessage.length);
}

void CAlarmChanSession::HandleTrafficInfo(const unsigned char* record, uint32_t length)
{
    DVR_MESSAGE_CALLBACK cb = g_SnapMessCallBack.load(std::memory_order_acquire);
    TRAFFIC_INFO_RECORD host;
    if (cb == nullptr || ConvertTrafficInfo(record, length, &host) != 0)
        return;
    cb(KV_TRAFFIC_INFO, m_iIndex, reinterpret_cast<char*>(&host), static_cast<int>(sizeof host));
}

void CAlarmChanSession::HandleTrafficLightInfo(const unsigned char* record, uint32_t length, int command)
{
    DVR_MESSAGE_CALLBACK cb = g_SnapMessCallBack.load(std::memory_order_acquire);
    TRAFFIC_LIGHT_RECORD host;
    if (cb == nullptr || ConvertTrafficLightInfo(record, length, &host) != 0)
        return;
    cb(command, m_iIndex, reinterpret_cast<char*>(&host), static_cast<int>(sizeof host));
}

// ---- exports ----

extern "C" KV_API int KV_SetDVRMessageCallBack(DVR_MESSAGE_CALLBACK callback)
{
    g_SnapMessCallBack.store(callback, std::memory_order_release);
    return 1;
}

extern "C" KV_API int KV_StartAlarmChan(const char* url, const char* auth, const char* xml)
{
    return KvCallExport([&]() {
        if (url == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_AlarmChanMgr.StartSession([&](CAlarmChanSession* s) { return s->StartAlarmChan(url, auth, xml); });
    });
}

extern "C" KV_API int KV_StopAlarmChan(int handle)
{
    return KvCallExport([&]() { return StopChannelSession(g_AlarmChanMgr, handle); });
}
