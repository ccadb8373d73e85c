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
        for (auto& readers : m_iReaders)
            readers.store(0, std::memory_order_relaxed);
        for (bool& stopping : m_bStopping)
            stopping = false;
    }
    ~CPlayMgr() = default;
    CPlayMgr(const CPlayMgr&) = delete;
    CPlayMgr& operator=(const CPlayMgr&) = delete;

    // Takes the lowest free slot for a new stream: 0 with *handle, or -1 (absent pointer, full
    // table without an error code, no memory: error 7).
    int CreateStream(int* handle);
    // Creates a stream and opens it outside the lock; a failed opening frees the slot again.
    // *handle is -1 unless the stream is open.
    int Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime, const char* endTime,
             int* handle, int mode, const TRANSCODE_PARAM* transcode, const DECODE_ENGINE_PARAM* engine, int syncGroup);
    int ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                    const char* endTime, int* handle);
    // Stops the stream outside the lock, then frees its slot. -1 with error 5 for a bad handle,
    // also for a stream that another KV_Stop is stopping.
    int Stop(int handle);

    // The stream in a slot, read without the lock; NULL for a handle out of range or a free slot.
    CKorvantis* GetStream(int handle) const
    {
        if (handle < 0 || handle >= kSlots)
            return nullptr;
        return m_pStream[handle].load(std::memory_order_acquire);
    }

    // The stream in a slot, marked as in use until Release: a stop may run meanwhile, but the
    // stream is not freed before the mark goes. NULL (and no mark) for a bad or free handle.
    CKorvantis* Acquire(int handle)
    {
        if (handle < 0 || handle >= kSlots)
            return nullptr;
        for (;;) {
            CKorvantis* stream = m_pStream[handle].load(std::memory_order_acquire);
            if (!stream)
                return nullptr;
            m_iReaders[handle].fetch_add(1, std::memory_order_seq_cst);
            if (m_pStream[handle].load(std::memory_order_seq_cst) == stream)
                return stream;
            m_iReaders[handle].fetch_sub(1, std::memory_order_release); // freed meanwhile
        }
    }
    void Release(int handle) { m_iReaders[handle].fetch_sub(1, std::memory_order_release); }

private:
    // Empties the slot, waits until no call uses its stream any more, and frees the stream.
    void DeleteStream(int handle);

    std::atomic<CKorvantis*> m_pStream[kSlots]; // NULL: a free slot; taken and freed under m_Lock
    std::atomic<int> m_iReaders[kSlots];        // calls that use the slot's stream (Acquire)
    bool m_bStopping[kSlots];                   // a KV_Stop owns the slot's stream (under m_Lock)
    COsaMutex m_Lock;
};

extern CPlayMgr g_PlayMgr;

// Runs body with the stream of handle; a bad handle sets error 5 and answers bad. Every
// per-stream export goes through it, beside the code of its operation. The stream stays
// allocated while body runs, even when another thread stops it meanwhile.
template <class R, class Body>
R WithStream(int handle, R bad, Body&& body) noexcept
{
    struct Mark {
        int handle;
        ~Mark() { g_PlayMgr.Release(handle); }
    };
    try {
        CKorvantis* stream = g_PlayMgr.Acquire(handle);
        if (!stream) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return bad;
        }
        Mark mark{handle};
        return body(stream);
    } catch (const std::bad_alloc&) {
        SetSDKLastError(KV_ERROR_RESOURCE);
    } catch (...) {
    }
    return bad;
}
