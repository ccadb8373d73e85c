// The pieces of a session's worker threads: the thread itself, started on an entry and joined
// once, and the wake-up that a stop posts. The stop flag stays the owner's (its threads test it).
//
//   m_bStop.store(true);   // the owner's flag
//   m_Wakeup.Post();       // ends a wait of Wait(ms) at once, and every later one
//   m_Worker.Join();       // once; later calls return at once
//   m_Wakeup.Clear();      // only when the owner starts a worker again
#pragma once

#include "runtime/OsaThread.h"

class COsaWorker {
public:
    COsaWorker() = default;
    COsaWorker(const COsaWorker&) = delete;
    COsaWorker& operator=(const COsaWorker&) = delete;
    COsaWorker(COsaWorker&& other) noexcept : m_hThread(other.m_hThread) { other.m_hThread = nullptr; }

    // Starts entry(arg) on a new thread; false when none could be started.
    bool Start(OSA_THREAD_ENTRY entry, void* arg, int stackSize)
    {
        m_hThread = OSA_ThreadCreate(entry, arg, stackSize, 0, 0, 0);
        return m_hThread != nullptr;
    }
    bool IsStarted() const { return m_hThread != nullptr; }
    // Hands the thread over (this one forgets it): an owner takes it under its lock and joins
    // it outside.
    COsaWorker Take() { return COsaWorker(static_cast<COsaWorker&&>(*this)); }
    // Waits for the thread to end and releases it; false, at once, when there is none.
    bool Join()
    {
        if (m_hThread == nullptr)
            return false;
        OSA_ThreadWait(m_hThread);
        m_hThread = nullptr;
        return true;
    }

private:
    OSA_THREAD m_hThread = nullptr;
};

// The entry of a worker that runs (owner->*Work)() once its starter has left the start lock:
// the starter stores the worker under that lock, so the thread never runs ahead of it.
//   m_Worker.Start(&OsaLockedEntry<CSession, &CSession::m_StartLock, &CSession::DoWork>, this, stack);
template <class T, COsaMutex T::*StartLock, void (T::*Work)()>
unsigned int OsaLockedEntry(void* arg)
{
    T* self = static_cast<T*>(arg);
    {
        COsaMutexGuard guard(self->*StartLock);
        guard.Release();
    }
    (self->*Work)();
    return 0;
}

// A wake-up that stays given: once posted, every Wait returns true at once.
class COsaWakeup {
public:
    COsaWakeup() { m_bValid = OSA_SemCreate(&m_hSem, 0) == 0; }
    ~COsaWakeup() { OSA_SemDestroy(&m_hSem); }
    COsaWakeup(const COsaWakeup&) = delete;
    COsaWakeup& operator=(const COsaWakeup&) = delete;

    bool IsValid() const { return m_bValid; }
    void Post() { OSA_SemPost(&m_hSem); }
    // True when the wake-up was given within ms (0: only when it is there).
    bool Wait(int ms)
    {
        if (OSA_SemTimedWait(&m_hSem, ms) != 0)
            return false;
        OSA_SemPost(&m_hSem);
        return true;
    }
    // Takes back every wake-up given so far: the next Wait waits again. For an owner that
    // starts its threads again after a stop.
    void Clear()
    {
        while (OSA_SemTimedWait(&m_hSem, 0) == 0) {
        }
    }

private:
    OSA_SEMAPHORE m_hSem = nullptr;
    bool m_bValid = false;
};
