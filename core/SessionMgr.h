// The slot table behind every session handle, and the start and stop pattern that the
// session exports share. A handle is the index of a slot; slots are taken and freed under the
// lock. A query marks its slot as read while it uses the session, and the free waits for the
// marks to go, so a session is freed only after every query of it has finished. Queries take
// no lock at all.
#pragma once

#include "runtime/OsaThread.h"
#include "xml/XmlNode.h"

#include <atomic>
#include <new>
#include <thread>

// The stack of every thread that a session starts. It holds the deepest XML document a parse
// accepts, so any session thread may read device XML.
constexpr int KV_THREAD_STACK = 1048576;
static_assert(KV_THREAD_STACK >= XML_PARSE_STACK_BYTES, "session threads parse device XML");

template <class T, int N>
class CSessionMgr {
public:
    static constexpr int kSlots = N;

    CSessionMgr()
    {
        for (int i = 0; i < N; ++i) {
            m_pSession[i].store(nullptr, std::memory_order_relaxed);
            m_bStopping[i] = false;
            m_bEnded[i] = false;
            m_uGeneration[i] = 0;
            m_iReaders[i].store(0, std::memory_order_relaxed);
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
    // The pointer only names the session: it may be freed at once unless the caller is that
    // session's own thread. Exports that use a session by handle go through QuerySession.
    T* GetSession(int index) const
    {
        if (index < 0 || index >= N)
            return nullptr;
        return m_pSession[index].load(std::memory_order_acquire);
    }

    // A session that ends itself names itself: its index and its own pointer (it is alive while it
    // calls, so no other session can hold that address). The slot is freed and the session
    // destroyed only when the slot still holds it and no stop of it is under way; during a stop
    // the self-end is remembered and the stop frees the session once it is done with it. A slot
    // that holds another session, or none, is left alone. Returns whether the session was freed.
    bool DestroySession(int index, T* self)
    {
        if (index < 0 || index >= N || self == nullptr)
            return false;
        COsaMutexGuard guard(m_lock);
        if (m_pSession[index].load(std::memory_order_relaxed) != self) {
            guard.Release();
            return false;
        }
        if (m_bStopping[index]) {
            m_bEnded[index] = true;
            guard.Release();
            return false;
        }
        FreeSlotLocked(index);
        guard.Release();
        return true;
    }

    // The start pattern: a new slot, then start(session) outside the lock. A result other than -1
    // gives the handle; -1 frees the slot again and keeps the error code that start stored.
    // The caller has checked its required arguments first.
    template <class Start>
    int StartSession(Start&& start)
    {
        // The session is the one constructed here, never re-read from its slot: after a failed
        // allocation another start may already have taken that slot for a session of its own.
        // The handle is visible in the table as soon as the slot is taken, so a stop may run while
        // the start does; the cleanup then leaves the session to that stop. The cleanup names the
        // session by its slot's generation, never by a pointer that a stop may already have freed
        // and a newer session may have been given again.
        int index = -1;
        bool taken = false;
        unsigned long long generation = 0;
        T* session = NewSession(&index, &taken, &generation);
        if (session == nullptr)
            return -1;
        int result = -1;
        try {
            result = start(session);
        } catch (...) {
            // The export's guard turns the exception into its result; the slot is freed first.
            AbandonStart(index, generation);
            throw;
        }
        if (result != -1)
            return index;
        AbandonStart(index, generation);
        return -1;
    }

    // The stop pattern: stop(session) runs outside the lock, then the session is destroyed and
    // its slot freed. A handle out of range, a free slot, or a slot whose stop is already under
    // way answers -1 without an error code. With keepOnFailure a stop result of -1 answers -1 and
    // leaves the session in its slot; otherwise the session is freed whatever stop answered.
    // A session that ended itself while its stop ran is freed here in every case (result 0).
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
        // While m_bStopping is set no one else frees this slot, so the session stays in it.
        try {
            result = stop(session);
        } catch (...) {
            COsaMutexGuard undo(m_lock);
            if (m_bEnded[handle])
                FreeSlotLocked(handle);
            else
                m_bStopping[handle] = false;
            undo.Release();
            throw;
        }

        COsaMutexGuard again(m_lock);
        if (result == -1 && keepOnFailure && !m_bEnded[handle]) {
            m_bStopping[handle] = false;
            again.Release();
            return -1;
        }
        FreeSlotLocked(handle);
        again.Release();
        return 0;
    }

    // Runs query(session) for a held handle, without the lock; -1 for a bad or free handle. The
    // slot is marked as read first, then read again: a session still in it after the mark is
    // freed by no one until the mark goes (the free empties the slot before it looks at the
    // marks), and one that went meanwhile is left alone. So a query and a stop of one handle are
    // safe in any order: the query sees the session whole, or the handle is free. query must be
    // short, must not block, and must not stop or end the session it reads.
    template <class Query>
    int QuerySession(int handle, Query&& query)
    {
        if (handle < 0 || handle >= N)
            return -1;
        T* session = nullptr;
        for (;;) {
            session = m_pSession[handle].load(std::memory_order_acquire);
            if (session == nullptr)
                return -1;
            m_iReaders[handle].fetch_add(1, std::memory_order_seq_cst);
            if (m_pSession[handle].load(std::memory_order_seq_cst) == session)
                break;
            m_iReaders[handle].fetch_sub(1, std::memory_order_release);
        }
        ReaderMark mark{m_iReaders[handle]};
        return query(session);
    }

private:
    // Under the lock: the lowest free slot gets a new T. *taken tells whether a free slot was
    // found (and *outIndex set); the result is the session, NULL when the table is full, the
    // allocation failed or the construction threw (the slot stays free in every case).
    T* NewSession(int* outIndex, bool* taken, unsigned long long* generation = nullptr)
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
            m_bEnded[i] = false;
            ++m_uGeneration[i];
            if (generation != nullptr)
                *generation = m_uGeneration[i];
            m_pSession[i].store(session, std::memory_order_release);
            *outIndex = i;
            *taken = true;
            guard.Release();
            return session;
        }
        guard.Release();
        return nullptr;
    }

    // A failed start frees its session unless the slot has been given to another session since
    // (another generation) or a stop of it is under way (that stop frees it).
    void AbandonStart(int index, unsigned long long generation)
    {
        COsaMutexGuard guard(m_lock);
        if (m_uGeneration[index] == generation && !m_bStopping[index])
            FreeSlotLocked(index);
        guard.Release();
    }

    // Takes a query's mark off its slot, also when the query threw.
    struct ReaderMark {
        std::atomic<int>& readers;
        ~ReaderMark() { readers.fetch_sub(1, std::memory_order_release); }
    };

    // Under the lock: destroys the session in the slot, if any, and frees the slot. The slot is
    // emptied first, so no later query takes the session; the queries that marked the slot are
    // waited for (they are short and take no lock), then the session goes.
    void FreeSlotLocked(int index)
    {
        T* session = m_pSession[index].load(std::memory_order_relaxed);
        if (session == nullptr)
            return;
        m_pSession[index].store(nullptr, std::memory_order_seq_cst);
        m_bStopping[index] = false;
        m_bEnded[index] = false;
        while (m_iReaders[index].load(std::memory_order_seq_cst) > 0)
            std::this_thread::yield();
        delete session;
    }

    std::atomic<T*> m_pSession[N];
    // Guarded by m_lock: a stop of this slot is running; the session ended itself during that
    // stop; how many sessions the slot has held.
    bool m_bStopping[N];
    bool m_bEnded[N];
    unsigned long long m_uGeneration[N];
    // Queries that have marked the slot (some may be backing off from a session that went).
    std::atomic<int> m_iReaders[N];
    COsaMutex m_lock;
};
