// Runtime start and stop, threads, semaphores, re-entrant mutexes and small primitives.
// Every function returns 0 for success and -1 for failure unless stated otherwise; a null
// handle or record pointer is a failure, never a crash. Nothing here sets the library's
// last error.
#pragma once

#include <cstdint>

// ---- start and stop (reference counted) ------------------------------------------------------
// Starts the runtime on the first call and counts every successful call. -1 when the
// network layer cannot be started; the count is then unchanged.
int OSA_Init();
// Counts one stop; the call that brings the count to 0 stops the runtime.
void OSA_Fini();

// ---- threads ---------------------------------------------------------------------------------
typedef unsigned int (*OSA_THREAD_ENTRY)(void* arg);
struct OSA_THREAD_REC;
typedef OSA_THREAD_REC* OSA_THREAD; // joinable thread; null when none could be started

// Starts entry(arg) on a new thread with a stack of stackSize bytes (0: the platform's
// default). A non-zero suspended flag is refused (null): no call resumes such a thread.
// The reserved integers are ignored.
OSA_THREAD OSA_ThreadCreate(OSA_THREAD_ENTRY entry, void* arg, int stackSize, int suspended, int reserved1,
                            int reserved2);
// Starts a thread that nobody joins: 1 when it was started, 0 when not.
int OSA_ThreadCreateDetached(OSA_THREAD_ENTRY entry, void* arg, int stackSize);
// Waits without limit for the thread to end and releases its handle: 0. -1 for a null
// handle, a failed wait, or the calling thread's own handle (answered at once); the handle
// is then left as it was.
int OSA_ThreadWait(OSA_THREAD thread);

// ---- semaphores ------------------------------------------------------------------------------
// Counting semaphore whose count never exceeds OSA_SEM_MAX_COUNT. Timed waits use the
// monotonic clock.
constexpr int OSA_SEM_MAX_COUNT = 65535;
struct OSA_SEM_REC;
typedef OSA_SEM_REC* OSA_SEMAPHORE;

// -1, with nothing stored, for an initial count outside 0..65535 or when memory runs out.
int OSA_SemCreate(OSA_SEMAPHORE* sem, int initialCount);
int OSA_SemDestroy(OSA_SEMAPHORE* sem);
int OSA_SemWait(OSA_SEMAPHORE* sem);
// 0 when a count was taken within ms milliseconds (0 ms: only when one is there); -1 on
// time-out, failure or a null pointer.
int OSA_SemTimedWait(OSA_SEMAPHORE* sem, int ms);
// -1 when the count would exceed 65535 (the count is left as it was).
int OSA_SemPost(OSA_SEMAPHORE* sem);

// ---- mutexes ---------------------------------------------------------------------------------
// A re-entrant lock held in place (not a handle): the owner may lock it again and must unlock
// it as many times. The storage holds the platform's mutex.
struct OSA_MUTEX {
    alignas(16) unsigned char storage[64];
};

int OSA_MutexCreate(OSA_MUTEX* m, int flags); // flags have no effect
int OSA_MutexDestroy(OSA_MUTEX* m);
int OSA_MutexLock(OSA_MUTEX* m);
int OSA_MutexUnlock(OSA_MUTEX* m);

// The library's lock objects: one OSA_MUTEX, never copied.
class COsaMutex {
public:
    COsaMutex();
    explicit COsaMutex(int flags);
    ~COsaMutex();
    COsaMutex(const COsaMutex&) = delete;
    COsaMutex& operator=(const COsaMutex&) = delete;

    int Lock();
    int Unlock();

private:
    OSA_MUTEX m_mutex;
};

// Scoped lock: locks on construction; Release() unlocks once; the destructor releases a
// mutex that is still held.
class COsaMutexGuard {
public:
    explicit COsaMutexGuard(COsaMutex& mutex);
    ~COsaMutexGuard();
    COsaMutexGuard(const COsaMutexGuard&) = delete;
    COsaMutexGuard& operator=(const COsaMutexGuard&) = delete;

    void Release();

private:
    COsaMutex* m_pMutex;
};

// ---- other primitives ------------------------------------------------------------------------
void OSA_Sleep(int ms);
int OSA_ZeroMemory(void* p, int n);
// Interlocked increment/decrement with a full barrier; the new value.
int32_t OSA_AtomicInc(int32_t* counter);
int32_t OSA_AtomicDec(int32_t* counter);
// out[0]: seconds since 1970-01-01 UTC; out[1]: microseconds within it, a multiple of 1000.
void OSA_FTime(int out[2]);
// A file time (100-ns intervals since 1601-01-01 UTC, in two 32-bit halves) in microseconds
// since 1970-01-01 UTC.
int64_t OSA_FileTimeToMicros(uint32_t low, uint32_t high);
// Formats the text (at most 5118 characters are kept), adds a line feed and hands it to the
// runtime's debug channel. The channel discards it unless a sink is installed (internal).
void OSA_OutputDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
