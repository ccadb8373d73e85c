// The play-stream table and the exports of the play family: every export enters here, checks
// its handle and forwards to the stream in the slot.
#include "play/PlayMgr.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "play/KorvantisStream.h"

#include <new>
#include <thread>

int CPlayMgr::CreateStream(int* handle)
{
    if (!handle)
        return -1;
    COsaMutexGuard guard(m_Lock);
    for (int i = 0; i < kSlots; ++i) {
        if (m_pStream[i].load(std::memory_order_relaxed))
            continue;
        CKorvantis* stream = new (std::nothrow) CKorvantis(i);
        if (!stream) {
            SetSDKLastError(KV_ERROR_RESOURCE);
            return -1;
        }
        m_pStream[i].store(stream, std::memory_order_release);
        *handle = i;
        return 0;
    }
    return -1;
}

void CPlayMgr::DeleteStream(int handle)
{
    CKorvantis* stream = nullptr;
    {
        COsaMutexGuard guard(m_Lock);
        stream = m_pStream[handle].exchange(nullptr, std::memory_order_seq_cst);
        m_bStopping[handle] = false;
    }
    // No new call finds the stream now; those that found it are short (a display callback
    // may run one, never a stop) and end without the table's lock.
    while (m_iReaders[handle].load(std::memory_order_seq_cst) > 0)
        std::this_thread::yield();
    delete stream;
}

int CPlayMgr::Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                   const char* endTime, int* handle, int mode, const TRANSCODE_PARAM* transcode,
                   const DECODE_ENGINE_PARAM* engine, int syncGroup)
{
    if (!handle || CreateStream(handle) != 0)
        return -1;
    CKorvantis* stream = GetStream(*handle);
    if ((mode != 0 && mode != 1) ||
        stream->Play(url, auth, transType, hWnd, startTime, endTime, mode, transcode, engine, syncGroup) != 0) {
        DeleteStream(*handle);
        *handle = -1;
        return -1;
    }
    return 0;
}

int CPlayMgr::ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                          const char* endTime, int* handle)
{
    if (!handle || CreateStream(handle) != 0)
        return -1;
    if (GetStream(*handle)->ReversePlay(url, auth, transType, hWnd, startTime, endTime) != 0) {
        DeleteStream(*handle);
        *handle = -1;
        return -1;
    }
    return 0;
}

int CPlayMgr::Stop(int handle)
{
    CKorvantis* stream = nullptr;
    if (handle >= 0 && handle < kSlots) {
        // One stop owns the stream; a second one at the same time finds the handle taken.
        COsaMutexGuard guard(m_Lock);
        stream = m_pStream[handle].load(std::memory_order_relaxed);
        if (stream && m_bStopping[handle])
            stream = nullptr;
        else if (stream)
            m_bStopping[handle] = true;
    }
    if (!stream) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    stream->Stop();
    DeleteStream(handle);
    return 0;
}

// ---- Exports -------------------------------------------------------------------------------------

namespace {

// An empty time text counts as none.
const char* TimeOrNull(const char* text) { return text && *text ? text : nullptr; }

} // namespace

extern "C" KV_API int KV_Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                              const char* endTime, int mode, const TRANSCODE_PARAM* transcode,
                              const DECODE_ENGINE_PARAM* engine, int syncGroup)
{
    int handle = -1;
    KvCallExport([&] {
        return g_PlayMgr.Play(url, auth, transType, hWnd, TimeOrNull(startTime), TimeOrNull(endTime), &handle, mode,
                              transcode, engine, syncGroup);
    });
    return handle;
}

extern "C" KV_API int KV_ReversePlay(const char* url, const char* auth, int transType, void* hWnd,
                                     const char* startTime, const char* endTime)
{
    int handle = -1;
    KvCallExport([&] {
        return g_PlayMgr.ReversePlay(url, auth, transType, hWnd, TimeOrNull(startTime), TimeOrNull(endTime), &handle);
    });
    return handle;
}

extern "C" KV_API int KV_Stop(int handle)
{
    return KvCallExport([&] { return g_PlayMgr.Stop(handle); });
}

#define KV_FORWARD(name, call)                                                   \
    extern "C" KV_API int KV_##name(int handle)                                  \
    {                                                                            \
        return WithStream(handle, -1, [&](CKorvantis* s) { return s->call(); }); \
    }
KV_FORWARD(Pause, Pause)
KV_FORWARD(Resume, Resume)
KV_FORWARD(Fast, Fast)
KV_FORWARD(Slow, Slow)
KV_FORWARD(FrameForward, FrameForward)
KV_FORWARD(RefreshPlay, RefreshPlay)
#undef KV_FORWARD

extern "C" KV_API int KV_ChangeRange(int handle, const char* startTime, const char* endTime)
{
    return WithStream(handle, -1,
                      [&](CKorvantis* s) { return s->ChangeRange(TimeOrNull(startTime), TimeOrNull(endTime)); });
}

extern "C" KV_API float KV_GetScale(int handle)
{
    return WithStream(handle, 0.0f, [&](CKorvantis* s) { return s->GetScale(); });
}

extern "C" KV_API int KV_SetDisplayBuf(int count) { return SetDisplayBufNum(count); }
