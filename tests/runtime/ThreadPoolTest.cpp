// Thread pool: growth on demand, shrink after the idle time, ordering, shutdown and refusals.
// Jobs are held and released through semaphores (gates); only the idle shrink, which has no
// event of its own, is awaited by polling the pool's counters.
#include "runtime/OsaTestHooks.h"
#include "runtime/OsaThreadPool.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Kernel thread ids of every thread that ran a job.
std::mutex g_tidLock;
std::set<long> g_tids;

void NoteWorker()
{
    std::lock_guard<std::mutex> g(g_tidLock);
    g_tids.insert(syscall(SYS_gettid));
}

// True when none of the noted threads exists any more. A joined thread leaves the kernel's
// table a moment after the join returns, hence the short grace period.
bool WorkersGone()
{
    std::lock_guard<std::mutex> g(g_tidLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (long tid : g_tids) {
        const std::string path = "/proc/self/task/" + std::to_string(tid);
        while (access(path.c_str(), F_OK) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            OSA_Sleep(1);
        }
    }
    g_tids.clear();
    return true;
}

// One job: tells that it started, then waits for its gate (when it has one).
struct Job {
    int id = 0;
    OSA_SEMAPHORE* gate = nullptr;
    size_t stack = 0;
};

struct Record {
    std::mutex lock;
    std::vector<int> order;
    OSA_SEMAPHORE started = nullptr;
    OSA_SEMAPHORE finished = nullptr;
    std::vector<Job*> dropped;
} g_rec;

int RunJob(void* p)
{
    Job* job = static_cast<Job*>(p);
    NoteWorker();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &job->stack);
        pthread_attr_destroy(&attr);
    }
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.order.push_back(job->id);
    }
    OSA_SemPost(&g_rec.started);
    if (job->gate != nullptr)
        OSA_SemWait(job->gate);
    OSA_SemPost(&g_rec.finished);
    return -1; // ignored by the pool
}

void Dropped(void* job, void* user)
{
    EXPECT_EQ(user, &g_rec);
    g_rec.dropped.push_back(static_cast<Job*>(job));
}

OsaPoolCounts Counts(OSA_THREAD_POOL pool)
{
    OsaPoolCounts c{};
    EXPECT_EQ(OsaTestPoolCounts(pool, &c), 0);
    return c;
}

// Waits until the pool has exactly `current` workers (the idle shrink has no event).
bool WaitForWorkers(OSA_THREAD_POOL pool, int current, int ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Counts(pool).current == current)
            return true;
        OSA_Sleep(2);
    }
    return false;
}

class ThreadPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OSA_SemCreate(&g_rec.started, 0), 0);
        ASSERT_EQ(OSA_SemCreate(&g_rec.finished, 0), 0);
        ASSERT_EQ(OSA_SemCreate(&gate, 0), 0);
        g_rec.order.clear();
        g_rec.dropped.clear();
    }
    void TearDown() override
    {
        OsaTestFailThreadStarts(0);
        OSA_SemDestroy(&g_rec.started);
        OSA_SemDestroy(&g_rec.finished);
        OSA_SemDestroy(&gate);
        // No pool thread outlives its pool.
        EXPECT_TRUE(WorkersGone());
    }
    static void Post(OSA_SEMAPHORE* sem, int n)
    {
        for (int i = 0; i < n; ++i)
            OSA_SemPost(sem);
    }
    static void Wait(OSA_SEMAPHORE* sem, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(OSA_SemTimedWait(sem, 10000), 0) << "event " << i << " of " << n;
    }
    OSA_SEMAPHORE gate = nullptr; // holds the jobs that are given it
};

TEST_F(ThreadPool, CreateRefusesBadArgumentsAndSizesStacks)
{
    EXPECT_EQ(OSA_ThreadPoolCreate(0, 100, &RunJob, 0), nullptr);
    EXPECT_EQ(OSA_ThreadPoolCreate(-1, 100, &RunJob, 0), nullptr);
    EXPECT_EQ(OSA_ThreadPoolCreate(4, 100, nullptr, 0), nullptr);
    EXPECT_EQ(OSA_ThreadPoolCreate(4, 100, &RunJob, -1), nullptr);
    EXPECT_EQ(OSA_ThreadPoolWork(nullptr, nullptr), -1);
    EXPECT_EQ(OSA_ThreadPoolDestroy(nullptr), 0);

    const struct {
        int asked;
        int given;
    } cases[] = {{0, 1048576}, {1, 65536}, {65535, 65536}, {65536, 65536}, {2 * 1048576, 2 * 1048576}};
    for (const auto& c : cases) {
        OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(2, 1000, &RunJob, c.asked);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(Counts(pool).current, 0); // no worker until the first job
        EXPECT_EQ(Counts(pool).stackSize, c.given) << c.asked;
        Job job;
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &job), 0);
        ASSERT_EQ(OSA_SemWait(&g_rec.finished), 0);
        EXPECT_GE(job.stack, static_cast<size_t>(c.given)) << c.asked;
        EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
    }
}

TEST_F(ThreadPool, GrowsWhileBusyShrinksToOneWhenIdleAndGrowsAgain)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(4, 40, &RunJob, 65536);
    ASSERT_NE(pool, nullptr);

    Job a{1, &gate};
    ASSERT_EQ(OSA_ThreadPoolWork(pool, &a), 0);
    ASSERT_EQ(OSA_SemWait(&g_rec.started), 0);
    EXPECT_EQ(Counts(pool).current, 1);
    // The only worker is busy: the next job starts a second one and runs beside the first.
    Job b{2, &gate};
    ASSERT_EQ(OSA_ThreadPoolWork(pool, &b), 0);
    ASSERT_EQ(OSA_SemWait(&g_rec.started), 0);
    EXPECT_EQ(Counts(pool).current, 2);
    Post(&gate, 2);
    Wait(&g_rec.finished, 2);

    // After the idle time one worker ends and the last one stays, idle after idle time.
    EXPECT_TRUE(WaitForWorkers(pool, 1));
    OSA_Sleep(120);
    EXPECT_EQ(Counts(pool).current, 1);

    // A burst that keeps the remaining worker busy starts workers again up to the maximum,
    // even when the jobs arrive before the idle worker has woken.
    Job burst[4];
    for (int i = 0; i < 4; ++i) {
        burst[i] = Job{10 + i, &gate};
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &burst[i]), 0);
    }
    Wait(&g_rec.started, 4); // none waits behind a busy worker
    EXPECT_EQ(Counts(pool).current, 4);
    Post(&gate, 4);
    Wait(&g_rec.finished, 4);
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
}

// A worker whose idle wait ends just as a job is queued takes that job instead of ending:
// otherwise the job, counted for an idle worker, waits behind the busy one although fewer
// than the maximum run. Jobs are queued at the second worker's idle deadline, many times over.
TEST_F(ThreadPool, WorkerAtItsIdleDeadlineTakesTheJobQueuedThen)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(2, 1, &RunJob, 65536);
    ASSERT_NE(pool, nullptr);
    Job holder{1, &gate};
    ASSERT_EQ(OSA_ThreadPoolWork(pool, &holder), 0); // busy for the whole test
    Wait(&g_rec.started, 1);
    static Job jobs[1500];
    int stalled = -1;
    for (int i = 0; i < 1500 && stalled < 0; ++i) {
        jobs[i] = Job{100 + i, nullptr};
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &jobs[i]), 0);
        if (OSA_SemTimedWait(&g_rec.started, 5000) != 0) {
            stalled = i;
            break;
        }
        Wait(&g_rec.finished, 1);
        // The second worker now waits 1 ms for more work; the next job lands around then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(800 + (i * 37) % 400);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    EXPECT_EQ(stalled, -1) << "a job waited behind the busy worker";
    Post(&gate, 1);
    if (stalled >= 0)
        Wait(&g_rec.started, 1);
    Wait(&g_rec.finished, stalled >= 0 ? 2 : 1);
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
}

TEST_F(ThreadPool, AtTheMaximumJobsQueueAndRunInOrder)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(2, 10000, &RunJob, 65536);
    ASSERT_NE(pool, nullptr);
    Job busy[2] = {{1, &gate}, {2, &gate}};
    for (Job& j : busy)
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &j), 0);
    Wait(&g_rec.started, 2);
    Job queued[5];
    for (int i = 0; i < 5; ++i) {
        queued[i] = Job{100 + i, nullptr};
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &queued[i]), 0);
    }
    EXPECT_EQ(Counts(pool).current, 2);
    EXPECT_EQ(Counts(pool).queued, 5);
    Post(&gate, 1); // one worker comes free and works through the queue
    Wait(&g_rec.finished, 6);
    Post(&gate, 1);
    Wait(&g_rec.finished, 1);
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        ASSERT_EQ(g_rec.order.size(), 7u);
        std::vector<int> tail(g_rec.order.begin() + 2, g_rec.order.end());
        EXPECT_EQ(tail, (std::vector<int>{100, 101, 102, 103, 104}));
    }
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
}

// More jobs queued than the work semaphore can count (its cap is 65535): once the busy worker
// comes free it runs every one of them, in order, without waiting an idle time between them.
std::atomic<long> g_bulkRun{0};
std::atomic<bool> g_bulkInOrder{true};
OSA_SEMAPHORE g_bulkGate = nullptr;

int RunBulkJob(void* p)
{
    const long id = static_cast<long>(reinterpret_cast<intptr_t>(p));
    if (id == 0)
        OSA_SemWait(&g_bulkGate);
    if (g_bulkRun.fetch_add(1) != id)
        g_bulkInOrder = false;
    return 0;
}

TEST_F(ThreadPool, JobsBeyondTheSemaphoreCapRunAsSoonAsAWorkerIsFree)
{
    constexpr long kJobs = 70000;
    ASSERT_EQ(OSA_SemCreate(&g_bulkGate, 0), 0);
    g_bulkRun = 0;
    g_bulkInOrder = true;
    // One worker and a long idle time: a job left to the idle time-out would wait 10 s.
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(1, 10000, &RunBulkJob, 65536);
    ASSERT_NE(pool, nullptr);
    for (long i = 0; i <= kJobs; ++i)
        ASSERT_EQ(OSA_ThreadPoolWork(pool, reinterpret_cast<void*>(static_cast<intptr_t>(i))), 0) << i;
    OSA_SemPost(&g_bulkGate);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_bulkRun.load() <= kJobs && std::chrono::steady_clock::now() < deadline)
        OSA_Sleep(5);
    EXPECT_EQ(g_bulkRun.load(), kJobs + 1);
    EXPECT_TRUE(g_bulkInOrder.load());
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
    OSA_SemDestroy(&g_bulkGate);
}

TEST_F(ThreadPool, DestroyJoinsWorkersAndHandsBackQueuedJobs)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(3, 60000, &RunJob, 65536);
    ASSERT_NE(pool, nullptr);
    Job busy[3] = {{1, &gate}, {2, &gate}, {3, &gate}};
    for (Job& j : busy)
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &j), 0);
    Wait(&g_rec.started, 3);
    Job waiting[2] = {{7, nullptr}, {8, nullptr}};
    for (Job& j : waiting)
        ASSERT_EQ(OSA_ThreadPoolWork(pool, &j), 0);

    // Destroy runs on another thread; the running jobs end only when released.
    struct Destroyer {
        OSA_THREAD_POOL pool;
        std::atomic<bool> done{false};
    } d{pool};
    OSA_THREAD t = OSA_ThreadCreate(
        [](void* p) -> unsigned int {
            Destroyer* d = static_cast<Destroyer*>(p);
            OSA_ThreadPoolDestroy(d->pool, &Dropped, &g_rec);
            d->done = true;
            return 0;
        },
        &d, 0, 0, 0, 0);
    ASSERT_NE(t, nullptr);
    // Once the shutdown has begun, new work is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Counts(pool).quitting == 0 && std::chrono::steady_clock::now() < deadline)
        OSA_Sleep(1);
    Job late{99, nullptr};
    EXPECT_EQ(OSA_ThreadPoolWork(pool, &late), -1);
    EXPECT_FALSE(d.done.load());
    Post(&gate, 3);
    EXPECT_EQ(OSA_ThreadWait(t), 0);
    EXPECT_TRUE(d.done.load());
    // The jobs queued behind the busy workers were never run, but handed back.
    std::vector<int> ran;
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        ran = g_rec.order;
    }
    for (int id : ran)
        EXPECT_TRUE(id >= 1 && id <= 3) << id;
    ASSERT_EQ(g_rec.dropped.size(), 2u);
    EXPECT_EQ(g_rec.dropped[0], &waiting[0]);
    EXPECT_EQ(g_rec.dropped[1], &waiting[1]);
}

TEST_F(ThreadPool, NoWorkerAndNoStartMeansRefusal)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(2, 1000, &RunJob, 65536);
    ASSERT_NE(pool, nullptr);
    OsaTestFailThreadStarts(1);
    Job refused{1, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_ThreadPoolWork(pool, &refused), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "!pthread_create failed\n");
    EXPECT_EQ(Counts(pool).queued, 0);
    EXPECT_EQ(Counts(pool).current, 0);

    Job accepted{2, nullptr};
    ASSERT_EQ(OSA_ThreadPoolWork(pool, &accepted), 0);
    ASSERT_EQ(OSA_SemWait(&g_rec.finished), 0);
    EXPECT_EQ(OSA_SemTimedWait(&g_rec.finished, 50), -1); // only its own job ran
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        EXPECT_EQ(g_rec.order, std::vector<int>{2});
    }

    // With a worker present, a failed start is reported but the job still runs.
    Job holder{3, &gate};
    ASSERT_EQ(OSA_ThreadPoolWork(pool, &holder), 0);
    Wait(&g_rec.started, 2); // "accepted" and "holder"
    OsaTestFailThreadStarts(1);
    Job extra{4, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_ThreadPoolWork(pool, &extra), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "!pthread_create failed\n");
    Post(&gate, 1);
    Wait(&g_rec.finished, 2);
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
}

// Many producers at once: every job runs exactly once.
std::atomic<int> g_runs{0};
int CountJob(void*)
{
    NoteWorker();
    g_runs.fetch_add(1);
    return 0;
}

TEST_F(ThreadPool, ConcurrentProducersEveryJobRunsOnce)
{
    OSA_THREAD_POOL pool = OSA_ThreadPoolCreate(16, 5, &CountJob, 65536);
    ASSERT_NE(pool, nullptr);
    g_runs = 0;
    OSA_THREAD producers[4];
    for (OSA_THREAD& t : producers) {
        t = OSA_ThreadCreate(
            [](void* p) -> unsigned int {
                for (int i = 0; i < 500; ++i)
                    while (OSA_ThreadPoolWork(static_cast<OSA_THREAD_POOL>(p), nullptr) != 0) {
                    }
                return 0;
            },
            pool, 0, 0, 0, 0);
        ASSERT_NE(t, nullptr);
    }
    for (OSA_THREAD t : producers)
        OSA_ThreadWait(t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_runs.load() < 2000 && std::chrono::steady_clock::now() < deadline)
        OSA_Sleep(1);
    EXPECT_EQ(g_runs.load(), 2000);
    EXPECT_EQ(OSA_ThreadPoolDestroy(pool), 0);
}

} // namespace
