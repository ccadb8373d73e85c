/*
 * Builds the runtime's threads, semaphores, re-entrant locks, sleeps and clock readings on POSIX
 * threads and clocks. Joinable and detached starts share one routine, which passes entry and
 * argument to the new thread in a heap record that the trampoline frees. Semaphores pair a count
 * with a mutex and a condition variable, and their timed waits share one monotonic deadline helper
 * with the sleep. The start count has its own lock, while the test settings are atomics that can
 * change while other threads read them.
 */
#include "runtime/OsaThread.h"

#include "runtime/OsaSocket.h"
#include "runtime/OsaTestHooks.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// The platform's mutex is built inside the raw storage, so a platform with a larger one must stop
// the build here instead of overrunning the record.
static_assert(sizeof(pthread_mutex_t) <= sizeof(OSA_MUTEX::storage), "OSA_MUTEX too small");
static_assert(alignof(pthread_mutex_t) <= 16, "OSA_MUTEX alignment");

namespace {

// ---- start/stop state, guarded by g_startLock ----
COsaMutex g_startLock;
int g_startCount = 0;

// Above 0: that many starts still to fail; below 0: every start fails; 0: starts go ahead.
std::atomic<int> g_failThreadStarts{0};
std::atomic<OSA_DEBUG_SINK> g_debugSink{nullptr};

bool ThreadStartForcedToFail()
{
    int n = g_failThreadStarts.load();
    while (n != 0) {
        if (n < 0)
            return true;
        // A failed exchange reloads n, so concurrent starts each use up a different failure. With
        // 2 stored, two starts fail and the third finds 0 and proceeds.
        if (g_failThreadStarts.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

// Allocated by StartThread and owned by the new thread once pthread_create has succeeded.
struct ThreadStart {
    OSA_THREAD_ENTRY entry;
    void* arg;
};

void* ThreadTrampoline(void* p)
{
    // Copied and freed before the entry runs, so the record does not stay allocated for the life
    // of the thread. The entry's result is dropped.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.arg);
    return nullptr;
}

// Sanitizer builds make every frame several times larger (measured on the XML parser's deepest
// document: about 3x under AddressSanitizer, about 10x under ThreadSanitizer, both at -O0), so they
// scale each requested stack; a size that holds some work in a release build then holds it there too.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr size_t kStackScale = 8;
#elif __has_feature(address_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

// Starts a pthread; 0 with *tid set, or -1.
int StartThread(OSA_THREAD_ENTRY entry, void* arg, int stackSize, bool detached, pthread_t* tid)
{
    // The forced failure is asked for last, so a call with bad arguments does not use one up.
    if (entry == nullptr || stackSize < 0 || ThreadStartForcedToFail())
        return -1;
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, arg};
    if (start == nullptr)
        return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return -1;
    }
    int rc = 0;
    if (stackSize > 0) {
        size_t size = static_cast<size_t>(stackSize) * kStackScale;
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
            size = PTHREAD_STACK_MIN;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounded up to whole pages, since pthread_attr_setstacksize may refuse other sizes. With
        // 4096-byte pages and a scale of 1, 100000 becomes 25 pages, or 102400.
        size = (size + page - 1) / page * page;
        rc = pthread_attr_setstacksize(&attr, size);
    }
    if (rc == 0 && detached)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0)
        rc = pthread_create(tid, &attr, &ThreadTrampoline, start);
    pthread_attr_destroy(&attr);
    // No thread took over the start record, so it is still freed here.
    if (rc != 0) {
        delete start;
        return -1;
    }
    return 0;
}

pthread_mutex_t* Native(OSA_MUTEX* m) { return reinterpret_cast<pthread_mutex_t*>(m->storage); }

// The absolute monotonic time ms from now; ms must not be negative. At 10.7 s, 1500 ms gives 11 s
// and 1200000000 ns, which the carry turns into 12.2 s. One carry is enough because both
// nanosecond parts are below a second.
timespec MonotonicDeadline(int ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace

struct OSA_THREAD_REC {
    pthread_t tid;
};

// The count is read and changed only with lock held; cond is signalled when a post adds to it.
struct OSA_SEM_REC {
    pthread_mutex_t lock;
    pthread_cond_t cond; // on the monotonic clock
    int count;
};

// ---- start and stop --------------------------------------------------------------------------

int OSA_Init()
{
    // Held across the network start, so a second caller cannot return before the first start has
    // finished or failed.
    COsaMutexGuard guard(g_startLock);
    if (g_startCount == 0) {
        // The adapter list needs no library of its own here: the system's interface
        // enumeration is always present.
        if (OSA_InitNetwork() != 0) {
            guard.Release();
            return -1;
        }
    }
    ++g_startCount;
    guard.Release();
    return 0;
}

void OSA_Fini()
{
    COsaMutexGuard guard(g_startLock);
    // A stop without a matching start is ignored, which keeps the count from going negative.
    if (g_startCount > 0) {
        --g_startCount;
        if (g_startCount == 0)
            OSA_FiniNetwork();
    }
    guard.Release();
}

int OsaTestGetStartCount()
{
    COsaMutexGuard guard(g_startLock);
    int n = g_startCount;
    guard.Release();
    return n;
}

void OsaTestFailThreadStarts(int n) { g_failThreadStarts.store(n); }

void OsaTestSetDebugSink(OSA_DEBUG_SINK sink) { g_debugSink.store(sink); }

// ---- threads ---------------------------------------------------------------------------------

OSA_THREAD OSA_ThreadCreate(OSA_THREAD_ENTRY entry, void* arg, int stackSize, int suspended, int /*reserved1*/,
                            int /*reserved2*/)
{
    if (suspended != 0)
        return nullptr;
    OSA_THREAD thread = new (std::nothrow) OSA_THREAD_REC;
    if (thread == nullptr)
        return nullptr;
    // Started joinable, because OSA_ThreadWait joins the thread and only then frees this record.
    if (StartThread(entry, arg, stackSize, false, &thread->tid) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int OSA_ThreadCreateDetached(OSA_THREAD_ENTRY entry, void* arg, int stackSize)
{
    pthread_t tid;
    return StartThread(entry, arg, stackSize, true, &tid) == 0 ? 1 : 0;
}

int OSA_ThreadWait(OSA_THREAD thread)
{
    // A thread that joined itself would wait for its own end.
    if (thread == nullptr || pthread_equal(thread->tid, pthread_self()))
        return -1;
    if (pthread_join(thread->tid, nullptr) != 0)
        return -1;
    // The handle is dangling from here on, so a thread can be waited for successfully only once.
    delete thread;
    return 0;
}

// ---- semaphores ------------------------------------------------------------------------------

int OSA_SemCreate(OSA_SEMAPHORE* sem, int initialCount)
{
    if (sem == nullptr || initialCount < 0 || initialCount > OSA_SEM_MAX_COUNT)
        return -1;
    OSA_SEM_REC* s = new (std::nothrow) OSA_SEM_REC;
    if (s == nullptr)
        return -1;
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) {
        delete s;
        return -1;
    }
    // The condition variable must use the same clock as MonotonicDeadline. On its default
    // real-time clock, the deadlines of timed waits would be misread.
    bool ok = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&s->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok) {
        delete s;
        return -1;
    }
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        pthread_cond_destroy(&s->cond);
        delete s;
        return -1;
    }
    // The caller's handle is written only after every part exists, so a failed create leaves it
    // untouched.
    s->count = initialCount;
    *sem = s;
    return 0;
}

int OSA_SemDestroy(OSA_SEMAPHORE* sem)
{
    if (sem == nullptr || *sem == nullptr)
        return -1;
    // No thread may still be waiting on or using the semaphore here. Clearing the caller's handle
    // makes a repeated destroy through it return -1.
    OSA_SEM_REC* s = *sem;
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock);
    delete s;
    *sem = nullptr;
    return 0;
}

int OSA_SemWait(OSA_SEMAPHORE* sem)
{
    if (sem == nullptr || *sem == nullptr)
        return -1;
    OSA_SEM_REC* s = *sem;
    pthread_mutex_lock(&s->lock);
    // Waking does not prove that a count is there: wake-ups can be spurious, or another thread may
    // have taken it first.
    while (s->count == 0)
        pthread_cond_wait(&s->cond, &s->lock);
    --s->count;
    pthread_mutex_unlock(&s->lock);
    return 0;
}

int OSA_SemTimedWait(OSA_SEMAPHORE* sem, int ms)
{
    if (sem == nullptr || *sem == nullptr)
        return -1;
    OSA_SEM_REC* s = *sem;
    // Fixed once before the loop, so early wake-ups do not extend the total wait, and time spent
    // getting the lock counts towards it.
    const timespec deadline = MonotonicDeadline(ms > 0 ? ms : 0);
    int result = 0;
    pthread_mutex_lock(&s->lock);
    while (s->count == 0) {
        // With no time to wait, only a count already present is taken.
        if (ms <= 0) {
            result = -1;
            break;
        }
        int rc = pthread_cond_timedwait(&s->cond, &s->lock, &deadline);
        // A count that arrived just as the wait timed out is still taken: the loop ends and the
        // result stays 0.
        if (rc != 0 && s->count == 0) {
            if (rc == ETIMEDOUT || rc != EINTR) {
                result = -1;
                break;
            }
        }
    }
    if (result == 0)
        --s->count;
    pthread_mutex_unlock(&s->lock);
    return result;
}

int OSA_SemPost(OSA_SEMAPHORE* sem)
{
    if (sem == nullptr || *sem == nullptr)
        return -1;
    OSA_SEM_REC* s = *sem;
    int result = -1;
    pthread_mutex_lock(&s->lock);
    if (s->count < OSA_SEM_MAX_COUNT) {
        ++s->count;
        result = 0;
        // Each post adds one count, so waking one waiter is enough.
        pthread_cond_signal(&s->cond);
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

// ---- mutexes ---------------------------------------------------------------------------------

int OSA_MutexCreate(OSA_MUTEX* m, int /*flags*/)
{
    if (m == nullptr)
        return -1;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    // Recursive, so a thread that already holds the lock can take it again without blocking
    // itself.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(Native(m), &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int OSA_MutexDestroy(OSA_MUTEX* m)
{
    if (m == nullptr)
        return -1;
    pthread_mutex_destroy(Native(m));
    return 0;
}

int OSA_MutexLock(OSA_MUTEX* m)
{
    if (m == nullptr)
        return -1;
    return pthread_mutex_lock(Native(m)) == 0 ? 0 : -1;
}

int OSA_MutexUnlock(OSA_MUTEX* m)
{
    if (m == nullptr)
        return -1;
    // A recursive mutex refuses an unlock by a thread that does not own it, which gives -1.
    return pthread_mutex_unlock(Native(m)) == 0 ? 0 : -1;
}

COsaMutex::COsaMutex() : m_mutex() { OSA_MutexCreate(&m_mutex, -1); }

COsaMutex::COsaMutex(int flags) : m_mutex() { OSA_MutexCreate(&m_mutex, flags); }

COsaMutex::~COsaMutex() { OSA_MutexDestroy(&m_mutex); }

int COsaMutex::Lock() { return OSA_MutexLock(&m_mutex); }

int COsaMutex::Unlock() { return OSA_MutexUnlock(&m_mutex); }

COsaMutexGuard::COsaMutexGuard(COsaMutex& mutex) : m_pMutex(&mutex) { m_pMutex->Lock(); }

COsaMutexGuard::~COsaMutexGuard() { Release(); }

void COsaMutexGuard::Release()
{
    // The pointer doubles as the mark that the guard still holds its lock. Clearing it stops the
    // destructor from unlocking again after an explicit Release, which could undo a hold the same
    // thread took further out.
    if (m_pMutex != nullptr) {
        m_pMutex->Unlock();
        m_pMutex = nullptr;
    }
}

// ---- other primitives ------------------------------------------------------------------------

void OSA_Sleep(int ms)
{
    // Zero or less does not sleep but offers the processor to other ready threads.
    if (ms <= 0) {
        sched_yield();
        return;
    }
    const timespec deadline = MonotonicDeadline(ms);
    // The deadline is absolute, so resuming after a signal does not lengthen the sleep. The error
    // number is the return value here, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int OSA_ZeroMemory(void* p, int n)
{
    if (p != nullptr && n > 0)
        std::memset(p, 0, static_cast<size_t>(n));
    return 0;
}

int32_t OSA_AtomicInc(int32_t* counter) { return counter ? __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST) : 0; }

int32_t OSA_AtomicDec(int32_t* counter) { return counter ? __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) : 0; }

void OSA_FTime(int out[2])
{
    if (out == nullptr)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out[0] = static_cast<int>(ts.tv_sec);
    // Cut to whole milliseconds: 123456789 ns becomes 123 ms and is stored as 123000.
    out[1] = static_cast<int>(ts.tv_nsec / 1000000L) * 1000;
}

int64_t OSA_FileTimeToMicros(uint32_t low, uint32_t high)
{
    const uint64_t t = (static_cast<uint64_t>(high) << 32) | low;
    // The constant is the span from 1601 to 1970 in microseconds, so a file time of
    // 116444736000000000 gives 0 and earlier ones are negative. Dividing by 10 first makes the
    // value fit the signed type.
    return static_cast<int64_t>(t / 10) - INT64_C(11644473600000000);
}

void OSA_OutputDebug(const char* format, ...)
{
    if (format == nullptr)
        return;
    char buffer[5120];
    std::memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    // Room for 5118 characters, the line feed and the terminator; longer texts are cut.
    int n = std::vsnprintf(buffer, 5119, format, args);
    va_end(args);
    // The length is measured because vsnprintf returns that of the uncut text: for 6000 characters
    // n is 6000, but 5118 are in the buffer. A formatting failure leaves only the line feed.
    size_t len = n < 0 ? 0 : std::strlen(buffer);
    buffer[len] = '\n';
    buffer[len + 1] = '\0';
    // Loaded once, so a sink removed by another thread after the test cannot turn this call into
    // one through null.
    OSA_DEBUG_SINK sink = g_debugSink.load();
    if (sink != nullptr)
        sink(buffer);
}
