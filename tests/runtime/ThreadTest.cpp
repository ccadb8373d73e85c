// Start/stop counting, threads, semaphores, re-entrant mutexes and the small primitives.
#include "tests/runtime/RuntimeTestSupport.h"
#include "runtime/OsaTestHooks.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace runtime_test;

TEST(RuntimeStart, CountsStartsAndStopsAndRetriesAfterFailure)
{
    ASSERT_EQ(OsaTestGetStartCount(), 0);
    OsaTestFailNetworkStart(true);
    EXPECT_EQ(OSA_Init(), -1);
    EXPECT_EQ(OsaTestGetStartCount(), 0);
    OsaTestFailNetworkStart(false);

    EXPECT_EQ(OSA_Init(), 0);
    // While started, a failing network start does not matter: nothing is started again.
    OsaTestFailNetworkStart(true);
    EXPECT_EQ(OSA_Init(), 0);
    EXPECT_EQ(OsaTestGetStartCount(), 2);
    OSA_Fini();
    EXPECT_EQ(OsaTestGetStartCount(), 1);
    OSA_Fini();
    EXPECT_EQ(OsaTestGetStartCount(), 0);
    // Stopped: the next start runs the whole sequence again, and so sees the failure.
    EXPECT_EQ(OSA_Init(), -1);
    OsaTestFailNetworkStart(false);
    EXPECT_EQ(OSA_Init(), 0);
    OSA_Fini();
    EXPECT_EQ(OsaTestGetStartCount(), 0);
}

// ---- semaphores ----

TEST(Semaphore, CapIsEnforcedAndCountsAreExact)
{
    OSA_SEMAPHORE sem = nullptr;
    EXPECT_EQ(OSA_SemCreate(&sem, -1), -1);
    EXPECT_EQ(OSA_SemCreate(&sem, 65536), -1);
    EXPECT_EQ(sem, nullptr);
    ASSERT_EQ(OSA_SemCreate(&sem, 65534), 0);
    EXPECT_EQ(OSA_SemPost(&sem), 0);  // 65535
    EXPECT_EQ(OSA_SemPost(&sem), -1); // would be 65536
    for (int i = 0; i < 65535; ++i)
        ASSERT_EQ(OSA_SemTimedWait(&sem, 0), 0) << i;
    EXPECT_EQ(OSA_SemTimedWait(&sem, 0), -1); // the failed post added nothing
    EXPECT_EQ(OSA_SemPost(&sem), 0);
    EXPECT_EQ(OSA_SemTimedWait(&sem, 0), 0);
    EXPECT_EQ(OSA_SemTimedWait(&sem, 0), -1);
    EXPECT_EQ(OSA_SemDestroy(&sem), 0);
}

TEST(Semaphore, NullPointersFail)
{
    OSA_SEMAPHORE none = nullptr;
    EXPECT_EQ(OSA_SemCreate(nullptr, 0), -1);
    EXPECT_EQ(OSA_SemDestroy(nullptr), -1);
    EXPECT_EQ(OSA_SemWait(nullptr), -1);
    EXPECT_EQ(OSA_SemTimedWait(nullptr, 10), -1);
    EXPECT_EQ(OSA_SemPost(nullptr), -1);
    EXPECT_EQ(OSA_SemPost(&none), -1);
    EXPECT_EQ(OSA_SemWait(&none), -1);
}

TEST(Semaphore, TimedWaitTimesOutOnTheMonotonicClock)
{
    OSA_SEMAPHORE sem = nullptr;
    ASSERT_EQ(OSA_SemCreate(&sem, 0), 0);
    for (int ms : {0, 30, 120}) {
        const auto t0 = Clock::now();
        EXPECT_EQ(OSA_SemTimedWait(&sem, ms), -1);
        const int64_t took = ElapsedMs(t0);
        EXPECT_GE(took, ms) << ms;
        EXPECT_LT(took, ms + 2000) << ms;
    }
    OSA_SemDestroy(&sem);
}

struct Waiter {
    OSA_SEMAPHORE* sem;
    int ms;
    std::atomic<int> result{1};
};

unsigned int TimedWaiter(void* p)
{
    Waiter* w = static_cast<Waiter*>(p);
    w->result = OSA_SemTimedWait(w->sem, w->ms);
    return 0;
}

TEST(Semaphore, PostEndsALongWaitAtOnce)
{
    OSA_SEMAPHORE sem = nullptr;
    ASSERT_EQ(OSA_SemCreate(&sem, 0), 0);
    Waiter w;
    w.sem = &sem;
    w.ms = 60000;
    const auto t0 = Clock::now();
    OSA_THREAD t = OSA_ThreadCreate(&TimedWaiter, &w, 1048576, 0, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(OSA_SemPost(&sem), 0);
    EXPECT_EQ(OSA_ThreadWait(t), 0);
    EXPECT_EQ(w.result.load(), 0);
    EXPECT_LT(ElapsedMs(t0), 10000);
    OSA_SemDestroy(&sem);
}

// ---- mutexes ----

// A thread that locks a mutex (raw or object) and tells when it has started and when it holds it.
struct LockProbe {
    OSA_MUTEX* mutex = nullptr;
    COsaMutex* object = nullptr;
    OSA_SEMAPHORE started = nullptr;
    OSA_SEMAPHORE acquired = nullptr;
    OSA_THREAD thread = nullptr;

    void Start()
    {
        ASSERT_EQ(OSA_SemCreate(&started, 0), 0);
        ASSERT_EQ(OSA_SemCreate(&acquired, 0), 0);
        thread = OSA_ThreadCreate(&Main, this, 0, 0, 0, 0);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(OSA_SemWait(&started), 0);
    }
    bool AcquiredWithin(int ms) { return OSA_SemTimedWait(&acquired, ms) == 0; }
    ~LockProbe()
    {
        EXPECT_EQ(OSA_ThreadWait(thread), 0);
        OSA_SemDestroy(&started);
        OSA_SemDestroy(&acquired);
    }
    static unsigned int Main(void* p)
    {
        LockProbe* probe = static_cast<LockProbe*>(p);
        OSA_SemPost(&probe->started);
        if (probe->mutex != nullptr)
            OSA_MutexLock(probe->mutex);
        else
            probe->object->Lock();
        OSA_SemPost(&probe->acquired);
        if (probe->mutex != nullptr)
            OSA_MutexUnlock(probe->mutex);
        else
            probe->object->Unlock();
        return 0;
    }
};

TEST(Mutex, ReentrantForTheOwnerExclusiveForOthers)
{
    OSA_MUTEX m;
    ASSERT_EQ(OSA_MutexCreate(&m, 0), 0);
    ASSERT_EQ(OSA_MutexLock(&m), 0);
    ASSERT_EQ(OSA_MutexLock(&m), 0); // the owner does not block

    {
        LockProbe probe;
        probe.mutex = &m;
        probe.Start();
        EXPECT_FALSE(probe.AcquiredWithin(50));
        EXPECT_EQ(OSA_MutexUnlock(&m), 0);
        EXPECT_FALSE(probe.AcquiredWithin(50)); // still held once
        EXPECT_EQ(OSA_MutexUnlock(&m), 0);
        EXPECT_TRUE(probe.AcquiredWithin(10000));
    }
    EXPECT_EQ(OSA_MutexDestroy(&m), 0);

    EXPECT_EQ(OSA_MutexCreate(nullptr, 0), -1);
    EXPECT_EQ(OSA_MutexLock(nullptr), -1);
    EXPECT_EQ(OSA_MutexUnlock(nullptr), -1);
    EXPECT_EQ(OSA_MutexDestroy(nullptr), -1);
}

TEST(Mutex, GuardReleaseTwiceUnlocksOnce)
{
    COsaMutex mutex;
    ASSERT_EQ(mutex.Lock(), 0); // held once by hand
    {
        COsaMutexGuard guard(mutex);
        guard.Release();
        guard.Release();
    } // the destructor releases nothing more
    LockProbe probe;
    probe.object = &mutex;
    probe.Start();
    EXPECT_FALSE(probe.AcquiredWithin(50));
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_TRUE(probe.AcquiredWithin(10000));
}

TEST(Mutex, GuardUnlocksWhenAnExceptionLeavesTheScope)
{
    COsaMutex mutex;
    try {
        COsaMutexGuard guard(mutex);
        throw 1;
    } catch (int) {
    }
    // Held by nobody: another thread takes it at once.
    LockProbe probe;
    probe.object = &mutex;
    probe.Start();
    EXPECT_TRUE(probe.AcquiredWithin(10000));
}

// ---- threads ----

struct StackProbe {
    size_t stack = 0;
    std::atomic<int> ran{0};
};

unsigned int ReadStack(void* p)
{
    StackProbe* probe = static_cast<StackProbe*>(p);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stack);
        pthread_attr_destroy(&attr);
    }
    probe->ran = 1;
    return 7;
}

TEST(Thread, StackSizeIsHonoured)
{
    for (int size : {1048576, 65536, 3 * 1048576}) {
        StackProbe probe;
        OSA_THREAD t = OSA_ThreadCreate(&ReadStack, &probe, size, 0, 0, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(OSA_ThreadWait(t), 0);
        EXPECT_EQ(probe.ran.load(), 1);
        // At least the size asked for (the C library may hand out a larger cached stack).
        EXPECT_GE(probe.stack, static_cast<size_t>(size)) << size;
    }
}

OSA_THREAD g_self = nullptr;
std::atomic<int> g_selfJoin{1};
OSA_SEMAPHORE g_selfGate = nullptr;

unsigned int JoinSelf(void*)
{
    OSA_SemWait(&g_selfGate); // g_self is stored by now
    g_selfJoin = OSA_ThreadWait(g_self);
    return 0;
}

TEST(Thread, JoinRulesAndRefusals)
{
    EXPECT_EQ(OSA_ThreadWait(nullptr), -1);
    EXPECT_EQ(OSA_ThreadCreate(nullptr, nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(OSA_ThreadCreate(&ReadStack, nullptr, -5, 0, 0, 0), nullptr);
    // No call can resume a suspended thread, so one is never created.
    EXPECT_EQ(OSA_ThreadCreate(&ReadStack, nullptr, 0, 1, 0, 0), nullptr);

    // A thread joining itself gets -1 at once and its handle stays usable.
    ASSERT_EQ(OSA_SemCreate(&g_selfGate, 0), 0);
    g_self = OSA_ThreadCreate(&JoinSelf, nullptr, 0, 0, 0, 0);
    ASSERT_NE(g_self, nullptr);
    OSA_SemPost(&g_selfGate);
    EXPECT_EQ(OSA_ThreadWait(g_self), 0);
    EXPECT_EQ(g_selfJoin.load(), -1);
    OSA_SemDestroy(&g_selfGate);
}

OSA_SEMAPHORE g_detachedDone = nullptr;
unsigned int PostDone(void*)
{
    OSA_SemPost(&g_detachedDone);
    return 0;
}

TEST(Thread, DetachedStartsAnswerOneOrZero)
{
    ASSERT_EQ(OSA_SemCreate(&g_detachedDone, 0), 0);
    EXPECT_EQ(OSA_ThreadCreateDetached(&PostDone, nullptr, 65536), 1);
    EXPECT_EQ(OSA_SemTimedWait(&g_detachedDone, 10000), 0);

    OsaTestFailThreadStarts(2);
    EXPECT_EQ(OSA_ThreadCreateDetached(&PostDone, nullptr, 0), 0);
    EXPECT_EQ(OSA_ThreadCreate(&PostDone, nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(OSA_ThreadCreateDetached(&PostDone, nullptr, 0), 1); // the hook is used up
    EXPECT_EQ(OSA_SemTimedWait(&g_detachedDone, 10000), 0);
    OsaTestFailThreadStarts(0);
    OSA_SemDestroy(&g_detachedDone);
}

// ---- other primitives ----

struct Counter {
    int32_t value = 0;
};

unsigned int Bump(void* p)
{
    Counter* c = static_cast<Counter*>(p);
    for (int i = 0; i < 10000; ++i) {
        OSA_AtomicInc(&c->value);
        OSA_AtomicInc(&c->value);
        OSA_AtomicDec(&c->value);
    }
    return 0;
}

TEST(Primitives, AtomicCountersAcrossThreads)
{
    Counter c;
    OSA_THREAD threads[4];
    for (OSA_THREAD& t : threads)
        ASSERT_NE(t = OSA_ThreadCreate(&Bump, &c, 0, 0, 0, 0), nullptr);
    for (OSA_THREAD t : threads)
        EXPECT_EQ(OSA_ThreadWait(t), 0);
    EXPECT_EQ(OSA_AtomicInc(&c.value), 40001);
    EXPECT_EQ(OSA_AtomicDec(&c.value), 40000);
}

TEST(Primitives, TimeOfDayAndFileTimes)
{
    int t[2] = {-1, -1};
    OSA_FTime(t);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(now - t[0]), 2);
    EXPECT_EQ(t[1] % 1000, 0);
    EXPECT_GE(t[1], 0);
    EXPECT_LT(t[1], 1000000);

    const uint64_t epoch = UINT64_C(116444736000000000);
    EXPECT_EQ(OSA_FileTimeToMicros(static_cast<uint32_t>(epoch), static_cast<uint32_t>(epoch >> 32)), 0);
    const uint64_t later = epoch + UINT64_C(10000000) * 86400; // one day later
    EXPECT_EQ(OSA_FileTimeToMicros(static_cast<uint32_t>(later), static_cast<uint32_t>(later >> 32)),
              INT64_C(86400000000));
}

TEST(Primitives, ZeroMemoryAndSleep)
{
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OSA_ZeroMemory(buf, 8), 0);
    EXPECT_EQ(buf[7], 0);
    EXPECT_EQ(buf[8], 'x');
    const auto t0 = Clock::now();
    OSA_Sleep(20);
    EXPECT_GE(ElapsedMs(t0), 20);
}

TEST(DebugOutput, OneLineFeedAndBoundedLength)
{
    g_debug.clear();
    OsaTestSetDebugSink(&CaptureDebug);
    OSA_OutputDebug("x=%d", 5);
    const std::string longText(6000, 'a');
    OSA_OutputDebug("%s", longText.c_str());
    OsaTestSetDebugSink(nullptr);
    OSA_OutputDebug("not captured");
    ASSERT_EQ(g_debug.size(), 2u);
    EXPECT_EQ(g_debug[0], "x=5\n");
    EXPECT_EQ(g_debug[1], std::string(5118, 'a') + "\n");
}

// A session worker: the thread watches its owner's stop flag and the wake-up, which stays given
// for every wait after the post; the thread is joined once, by whoever holds it.
struct WorkerOwner {
    std::atomic<bool> stop{false};
    COsaWakeup wakeup;
    std::atomic<int> wakes{0};
    static unsigned int Entry(void* arg)
    {
        auto* self = static_cast<WorkerOwner*>(arg);
        while (!self->stop.load()) {
            if (self->wakeup.Wait(10000))
                ++self->wakes;
        }
        // Given once, the wake-up answers at once from here on.
        if (self->wakeup.Wait(0) && self->wakeup.Wait(0))
            ++self->wakes;
        return 0;
    }
};

TEST(Worker, StopWakesTheThreadWhichIsJoinedOnce)
{
    WorkerOwner owner;
    ASSERT_TRUE(owner.wakeup.IsValid());
    COsaWorker worker;
    EXPECT_FALSE(worker.IsStarted());
    EXPECT_FALSE(worker.Join()); // nothing to join
    ASSERT_TRUE(worker.Start(&WorkerOwner::Entry, &owner, 0));
    EXPECT_TRUE(worker.IsStarted());
    COsaWorker taken = worker.Take();
    EXPECT_FALSE(worker.IsStarted());
    EXPECT_TRUE(taken.IsStarted());
    const auto start = std::chrono::steady_clock::now();
    owner.stop.store(true);
    owner.wakeup.Post();
    EXPECT_TRUE(taken.Join());
    // The post, not the 10-second wait, ended the thread's wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(owner.wakes.load(), 1);
    EXPECT_FALSE(taken.Join());
    EXPECT_FALSE(worker.Join());
}

// An owner that starts its threads again after a stop clears the wake-up first: posts given
// before the clear, however many, no longer end a wait.
TEST(Worker, ClearedWakeupWaitsAgain)
{
    COsaWakeup wakeup;
    ASSERT_TRUE(wakeup.IsValid());
    wakeup.Post();
    wakeup.Post();
    EXPECT_TRUE(wakeup.Wait(0));
    wakeup.Clear();
    EXPECT_FALSE(wakeup.Wait(0));
    EXPECT_FALSE(wakeup.Wait(20));
    wakeup.Clear(); // nothing given: returns at once
    wakeup.Post();
    EXPECT_TRUE(wakeup.Wait(0));
}

} // namespace
