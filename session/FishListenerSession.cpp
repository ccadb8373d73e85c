#include "session/FishListenerSession.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "session/ChannelFrames.h"

#include "Korvantis.h"

#include <atomic>

namespace {

// The fisheye message callback of every listener, read at each delivery.
std::atomic<FISH_MSG_CALLBACK> g_FishMsgCallBack{nullptr};

// The kind handed to the callback: the frame type of fisheye information.
constexpr int kFishCallbackKind = 2;

const CChannelCore::Profile kFishListenerProfile = {
    1,                      // GET
    true,                   // framed
    KvTime::FishReadWaitMs, // each read waits 15 s
    1,                      // the first failed length read loses the listener
    false,                  // buffers are not zero-filled
    false,                  // no first buffer: no code
    true,                   // refusal code from the answer body
    true,                   // a 403 ends reconnection
};

} // namespace

CFishListenerSession::CFishListenerSession(int index)
    : m_iIndex(index), m_Core(kFishListenerProfile, {this, &OnFrame, nullptr, nullptr, &OnEnded})
{
}

int CFishListenerSession::StartFishListener(const char* url, const char* auth, const char* xml)
{
    if (url == nullptr || auth == nullptr)
        return -1;
    return m_Core.Start(url, auth, xml);
}

void CFishListenerSession::OnFrame(void* owner, uint32_t type, const unsigned char* record, uint32_t length)
{
    // Heartbeats (0) and unknown types are ignored.
    if (type == kFrameTypeExchange)
        static_cast<CFishListenerSession*>(owner)->HandleFishInfo(record, length);
}

bool CFishListenerSession::OnEnded(void* owner)
{
    auto* self = static_cast<CFishListenerSession*>(owner);
    return g_FishListenerMgr.DestroySession(self->m_iIndex, self);
}

void CFishListenerSession::HandleFishInfo(const unsigned char* record, uint32_t length)
{
    FISH_MSG_CALLBACK cb = g_FishMsgCallBack.load(std::memory_order_acquire);
    FISH_INFO_RECORD info;
    FishDataBlock block;
    if (cb == nullptr || ConvertFishInfo(record, length, &info, &block) != 0)
        return;
    cb(kFishCallbackKind, m_iIndex, &info, static_cast<int>(sizeof info));
}

// ---- exports ----

extern "C" KV_API int KV_SetFishMsgCallBack(FISH_MSG_CALLBACK callback)
{
    g_FishMsgCallBack.store(callback, std::memory_order_release);
    return 0;
}

extern "C" KV_API int KV_StartFishListener(const char* url, const char* auth, const char* xml)
{
    return KvCallExport([&]() {
        if (url == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_FishListenerMgr.StartSession(
            [&](CFishListenerSession* s) { return s->StartFishListener(url, auth, xml); });
    });
}

extern "C" KV_API int KV_StopFishListener(int handle)
{
    return KvCallExport([&]() { return StopChannelSession(g_FishListenerMgr, handle); });
}
