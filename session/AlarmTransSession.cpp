#include "session/AlarmTransSession.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"

namespace {

const CChannelCore::Profile kAlarmTransProfile = {
    1,                            // GET
    false,                        // raw pieces
    KvTime::AlarmTransReadWaitMs, // a quiet wait of 15 s is not a loss
    1,                            // (unused: no frames)
    false,
    false,
    false, // a refusal's code is its HTTP status
    false, // every refusal is retried
};

} // namespace

CAlarmTransSession::CAlarmTransSession(int index)
    : m_iIndex(index), m_Core(kAlarmTransProfile, {this, nullptr, &OnPiece, nullptr, &OnEnded})
{
}

int CAlarmTransSession::StartAlarmTrans(const char* url, const char* auth, const char*, ALARM_TRANS_CALLBACK callback,
                                        void* user)
{
    if (url == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    // Stored before the receive thread can deliver; kept for every reconnection.
    m_pfnCallBack = callback;
    m_pUser = user;
    return m_Core.Start(url, auth, nullptr);
}

void CAlarmTransSession::OnPiece(void* owner, char* data, int length)
{
    auto* self = static_cast<CAlarmTransSession*>(owner);
    if (self->m_pfnCallBack != nullptr)
        self->m_pfnCallBack(data, length, self->m_pUser);
}

bool CAlarmTransSession::OnEnded(void* owner)
{
    auto* self = static_cast<CAlarmTransSession*>(owner);
    return g_AlarmTransMgr.DestroySession(self->m_iIndex, self);
}

// ---- exports ----

extern "C" KV_API int KV_StartAlarmTrans(const char* url, const char* auth, const char* reserved,
                                         ALARM_TRANS_CALLBACK callback, void* user)
{
    return KvCallExport([&]() {
        if (url == nullptr || auth == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_AlarmTransMgr.StartSession(
            [&](CAlarmTransSession* s) { return s->StartAlarmTrans(url, auth, reserved, callback, user); });
    });
}

extern "C" KV_API int KV_StopAlarmTrans(int handle)
{
    return KvCallExport([&]() { return StopChannelSession(g_AlarmTransMgr, handle); });
}
