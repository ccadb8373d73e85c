// The play-stream table: 512 stream slots under one lock, the handle of a stream being the
// index of its slot. It is built with the session tables when the library is loaded (see
// core/ProcessTables.cpp) and, like them, its destructor releases the lock only: streams still
// in their slots are neither stopped nor freed.
#pragma once

#include "Korvantis.h"
#include "core/KvErrors.h"
#include "play/NetInfo.h"
#include "runtime/OsaThread.h"

#include <atomic>
#include <new>

class CKorvantis;

// The table also holds the local address records (m_stIPv4, m_stIPv6) with the token and
// network-information calls that use them.
class CPlayMgr : public CLocalAddresses {
public:
    static constexpr int kSlots = 512;

    CPlayMgr() : CLocalAddresses()
    {
        for (auto& slot : m_pStream)
            slot.store(nullptr, std::memory_order_relaxed);
    }
    ~CPlayMgr() = default;
    CPlayMgr(const CPlayMgr&) = delete;
    CPlayMgr& operator=(const CPlayMgr&) = delete;

    // Takes the lowest free slot for a new stream: 0 with *handle, or -1 (absent pointer, full
    // table without an error code, no memory: error 7).
    int CreateStream(int* handle);
    // Creates a stream and opens it outside the lock; a failed opening frees the slot again.
    // *handle is -1 unless the stream is open.
    int Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
             const char* endTime, int* handle, int mode, const TRANSCODE_PARAM* transcode,
             const DECODE_ENGINE_PARAM* engine, int syncGroup);
    int ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                    const char* endTime, int* handle);
    // Stops the stream outside the lock, then frees its slot. -1 with error 5 for a bad handle.
    int Stop(int handle);

    // The stream in a slot, read without the lock; NULL for a handle out of range or a free slot.
    CKorvantis* GetStream(int handle) const
    {
        if (handle < 0 || handle >= kSlots)
            return nullptr;
        return m_pStream[handle].load(std::memory_order_acquire);
    }

private:
    void DeleteStream(int handle);

    std::atomic<CKorvantis*> m_pStream[kSlots]; // NULL: a free slot; taken and freed under m_Lock
    COsaMutex m_Lock;
};

extern CPlayMgr g_PlayMgr;

// Runs body with the stream of handle; a bad handle sets error 5 and answers bad. Every
// per-stream export goes through it, beside the code of its operation.
template <class R, class Body>
R WithStream(int handle, R bad, Body&& body) noexcept
{
    try {
        CKorvantis* stream = g_PlayMgr.GetStream(handle);
        if (!stream) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return bad;
        }
        return body(stream);
    } catch (const std::bad_alloc&) {
        SetSDKLastError(KV_ERROR_RESOURCE);
    } catch (...) {
    }
    return bad;
}
