// The slot table behind every session handle, and the start and stop pattern that the
// session exports share. A handle is the index of a slot; slots are read without the lock,
// taken and freed under it.
#pragma once

#include "runtime/OsaThread.h"

#include <atomic>
#include <new>

template <class T, int N>
class CSessionMgr {
public:
    static constexpr int kSlots = N;

    CSessionMgr()
    {
        for (int i = 0; i < N; ++i) {
            m_pSession[i].store(nullptr, std::memory_order_relaxed);
            m_bStopping[i] = false;
        }
    }
    // Releases the lock only: sessions still in their slots are neither stopped nor freed.
    virtual ~CSessionMgr() = default;
    CSessionMgr(const CSessionMgr&) = delete;
    CSessionMgr& operator=(const CSessionMgr&) = delete;

    // Takes the lowest free slot and constructs a session for it. 0 with the index stored;
    // -1 for a null pointer, a full table, or a construction that threw (the slot stays free).
    // A failed allocation leaves the slot free but still gives 0: the caller finds it empty.
    int CreateSession(int* outIndex)
    {
        if (outIndex == nullptr)
            return -1;
        bool taken = false;
        NewSession(outIndex, &taken);
        return taken ? 0 : -1;
    }

    // The session in a slot, read without the lock; NULL for an index out of range or a free slot.
    T* GetSession(int index) const
    {
        if (index < 0 || index >= N)
            return nullptr;
        return m_pSession[index].load(std::memory_order_acquire);
    }

    // Destroys the session in a slot under the lock and frees the slot. Used by sessions that
    // end themselves and by the start and stop patterns below.
    void DestroySession(int index)
    {
        if (index < 0 || index >= N)
            return;
        COsaMutexGuard guard(m_lock);
        FreeSlotLocked(index, nullptr);
        guard.Release();
    }

    // The start pattern: a new slot, then start(session) outside the lock. A result other than -1
    // gives the handle; -1 frees the slot again and keeps the error code that start stored.
    // The caller has checked its required arguments first.
    template <class Start>
    int StartSession(Start&& start)
    {
        // The session is the one constructed here, never re-read from its slot: after a failed
        // allocation another start may already have taken that slot for a session of its own.
        int index = -1;
        bool taken = false;
        T* session = NewSession(&index, &taken);
        if (session == nullptr)
            return -1;
        int result = -1;
        try {
            result = start(session);
        } catch (...) {
            // The export's guard turns the exception into its result; the slot is freed first.
            DestroySessionIfHeld(index, session);
            throw;
        }
        if (result != -1)
            return index;
        DestroySessionIfHeld(index, session);
        return -1;
    }

    // The stop pattern: stop(session) runs outside the lock, then the session is destroyed and
    // its slot freed. A handle out of range, a free slot, or a slot whose stop is already under
    // way answers -1 without an error code. With keepOnFailure a stop result of -1 answers -1 and
    // leaves the session in its slot; otherwise the session is freed whatever stop answered.
    template <class Stop>
    int StopSession(int handle, bool keepOnFailure, Stop&& stop)
    {
        if (handle < 0 || handle >= N)
            return -1;
        COsaMutexGuard guard(m_lock);
        T* session = m_pSession[handle].load(std::memory_order_relaxed);
        if (session == nullptr || m_bStopping[handle]) {
            guard.Release();
            return -1;
        }
        m_bStopping[handle] = true;
        guard.Release();

        int result = -1;
        try {
            result = stop(session);
        } catch (...) {
            COsaMutexGuard undo(m_lock);
            if (m_pSession[handle].load(std::memory_order_relaxed) == session)
                m_bStopping[handle] = false;
            undo.Release();
            throw;
        }

        COsaMutexGuard again(m_lock);
        if (result == -1 && keepOnFailure) {
            if (m_pSession[handle].load(std::memory_order_relaxed) == session)
                m_bStopping[handle] = false;
            again.Release();
            return -1;
        }
        FreeSlotLocked(handle, session);
        again.Release();
        return 0;
    }

    // Runs query(session) for a held handle without the lock; -1 for a bad or free handle.
    template <class Query>
    int QuerySession(int handle, Query&& query)
    {
        T* session = GetSession(handle);
        if (session == nullptr)
            return -1;
        return query(session);
    }

private:
    // Under the lock: the lowest free slot gets a new T. *taken tells whether a free slot was
    // found (and *outIndex set); the result is the session, NULL when the table is full, the
    // allocation failed or the construction threw (the slot stays free in every case).
    T* NewSession(int* outIndex, bool* taken)
    {
        *taken = false;
        COsaMutexGuard guard(m_lock);
        for (int i = 0; i < N; ++i) {
            if (m_pSession[i].load(std::memory_order_relaxed) != nullptr)
                continue;
            T* session = nullptr;
            try {
                session = new (std::nothrow) T(i);
            } catch (...) {
                guard.Release();
                return nullptr;
            }
            m_bStopping[i] = false;
            m_pSession[i].store(session, std::memory_order_release);
            *outIndex = i;
            *taken = true;
            guard.Release();
            return session;
        }
        guard.Release();
        return nullptr;
    }

    void DestroySessionIfHeld(int index, T* session)
    {
        COsaMutexGuard guard(m_lock);
        FreeSlotLocked(index, session);
        guard.Release();
    }

    // Frees the slot when it still holds expected (any session when expected is NULL).
    void FreeSlotLocked(int index, T* expected)
    {
        T* session = m_pSession[index].load(std::memory_order_relaxed);
        if (session == nullptr || (expected != nullptr && session != expected))
            return;
        m_pSession[index].store(nullptr, std::memory_order_release);
        m_bStopping[index] = false;
        delete session;
    }

    std::atomic<T*> m_pSession[N];
    bool m_bStopping[N]; // guarded by m_lock: a stop of this slot is running
    COsaMutex m_lock;
};
