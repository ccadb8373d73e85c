#include "runtime/OsaThreadPool.h"

#include "runtime/OsaTestHooks.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

struct PoolJob {
    void* job;
    int queuedAt[2]; // OSA_FTime when queued
    PoolJob* next;
};

struct PoolWorker {
    OSA_THREAD thread;
    OSA_THREAD_POOL_REC* pool;
    bool ended; // the worker has left its loop; only the join is left
    PoolWorker* next;
};

unsigned int WorkerMain(void* arg);

} // namespace

struct OSA_THREAD_POOL_REC {
    int stackSize;
    std::atomic<int> quit;
    int maxThreads;
    int curThreads;      // guarded by lock
    int32_t idleThreads; // changed with OSA_AtomicInc/OSA_AtomicDec
    int idleMs;
    OSA_THREAD_POOL_FUNC function;
    OSA_SEMAPHORE exitSem;
    OSA_SEMAPHORE workSem;
    OSA_MUTEX lock;
    PoolJob* head; // the job queue, guarded by lock
    PoolJob* tail;
    int count;
    PoolWorker* workers; // every worker not yet joined, guarded by lock
};

namespace {

int IdleCount(OSA_THREAD_POOL_REC* pool) { return __atomic_load_n(&pool->idleThreads, __ATOMIC_SEQ_CST); }

// Takes the first job; lock held.
PoolJob* PopLocked(OSA_THREAD_POOL_REC* pool)
{
    PoolJob* node = pool->head;
    if (node != nullptr) {
        pool->head = node->next;
        if (pool->head == nullptr)
            pool->tail = nullptr;
        --pool->count;
    }
    return node;
}

// Detaches the records of workers that have ended; lock held. The caller joins them after
// releasing the lock.
PoolWorker* TakeEndedLocked(OSA_THREAD_POOL_REC* pool)
{
    PoolWorker* ended = nullptr;
    PoolWorker** link = &pool->workers;
    while (*link != nullptr) {
        PoolWorker* w = *link;
        if (w->ended) {
            *link = w->next;
            w->next = ended;
            ended = w;
        } else {
            link = &w->next;
        }
    }
    return ended;
}

void JoinAll(PoolWorker* list)
{
    while (list != nullptr) {
        PoolWorker* next = list->next;
        OSA_ThreadWait(list->thread);
        delete list;
        list = next;
    }
}

unsigned int WorkerMain(void* arg)
{
    PoolWorker* self = static_cast<PoolWorker*>(arg);
    OSA_THREAD_POOL_REC* pool = self->pool;
    OSA_MutexLock(&pool->lock);
    for (;;) {
        // The lock is held at the top of every round.
        if (pool->quit.load() != 0)
            break;
        // A job still queued is taken at once, whatever the work semaphore counts: its count
        // stops at its cap, so past 65535 queued jobs some posts find no room, and the jobs
        // behind them would otherwise wait for an idle time-out each.
        if (pool->count == 0) {
            OSA_AtomicInc(&pool->idleThreads);
            OSA_MutexUnlock(&pool->lock);
            const bool gotCount = OSA_SemTimedWait(&pool->workSem, pool->idleMs) == 0;
            OSA_MutexLock(&pool->lock);
            OSA_AtomicDec(&pool->idleThreads);
            if (pool->quit.load() != 0)
                break;
            // A worker whose wait timed out ends only while another worker remains and no job is
            // waiting, so a queued job never waits behind a busy worker.
            if (!gotCount && pool->curThreads > 1 && pool->count == 0)
                break;
        }
        PoolJob* node = PopLocked(pool);
        OSA_MutexUnlock(&pool->lock);
        if (node != nullptr) {
            void* job = node->job;
            delete node;
            pool->function(job);
        }
        OSA_MutexLock(&pool->lock);
    }
    self->ended = true;
    const bool last = --pool->curThreads == 0;
    OSA_MutexUnlock(&pool->lock);
    if (last)
        OSA_SemPost(&pool->exitSem);
    return 0;
}

} // namespace

OSA_THREAD_POOL OSA_ThreadPoolCreate(int maxThreads, int idleMs, OSA_THREAD_POOL_FUNC function, int stackSize)
{
    if (maxThreads <= 0 || stackSize < 0 || function == nullptr)
        return nullptr;
    OSA_THREAD_POOL_REC* pool = new (std::nothrow) OSA_THREAD_POOL_REC;
    if (pool == nullptr)
        return nullptr;
    pool->stackSize = stackSize == 0 ? 1048576 : (stackSize < 65536 ? 65536 : stackSize);
    pool->quit.store(0);
    pool->maxThreads = maxThreads;
    pool->curThreads = 0;
    pool->idleThreads = 0;
    // An idle time below 1 ms would make the last worker spin between empty waits.
    pool->idleMs = idleMs < 1 ? 1 : idleMs;
    pool->function = function;
    pool->exitSem = nullptr;
    pool->workSem = nullptr;
    pool->head = pool->tail = nullptr;
    pool->count = 0;
    pool->workers = nullptr;
    if (OSA_MutexCreate(&pool->lock, 0) != 0) {
        delete pool;
        return nullptr;
    }
    if (OSA_SemCreate(&pool->exitSem, 0) != 0 || OSA_SemCreate(&pool->workSem, 0) != 0) {
        OSA_SemDestroy(&pool->exitSem);
        OSA_MutexDestroy(&pool->lock);
        delete pool;
        return nullptr;
    }
    return pool;
}

int OSA_ThreadPoolWork(OSA_THREAD_POOL pool, void* job)
{
    if (pool == nullptr)
        return -1;
    OSA_MutexLock(&pool->lock);
    if (pool->quit.load() != 0) {
        OSA_MutexUnlock(&pool->lock);
        return -1;
    }
    PoolJob* node = new (std::nothrow) PoolJob;
    if (node == nullptr) {
        OSA_MutexUnlock(&pool->lock);
        return -1;
    }
    node->job = job;
    OSA_FTime(node->queuedAt);
    node->next = nullptr;
    if (pool->tail != nullptr)
        pool->tail->next = node;
    else
        pool->head = node;
    pool->tail = node;
    ++pool->count;

    // Start a worker unless enough workers wait for the jobs now queued.
    if (IdleCount(pool) < pool->count && pool->curThreads < pool->maxThreads) {
        PoolWorker* w = new (std::nothrow) PoolWorker{nullptr, pool, false, nullptr};
        OSA_THREAD thread = w ? OSA_ThreadCreate(&WorkerMain, w, pool->stackSize, 0, 0, 0) : nullptr;
        if (thread != nullptr) {
            w->thread = thread;
            w->next = pool->workers;
            pool->workers = w;
            ++pool->curThreads;
        } else {
            delete w;
            std::fputs("!pthread_create failed\n", stdout);
            std::fflush(stdout);
            if (pool->curThreads == 0) {
                // Nobody will run it: take this job back out (it is the last node).
                PoolJob** link = &pool->head;
                PoolJob* prev = nullptr;
                while (*link != node) {
                    prev = *link;
                    link = &(*link)->next;
                }
                *link = nullptr;
                pool->tail = prev;
                --pool->count;
                delete node;
                PoolWorker* ended = TakeEndedLocked(pool);
                OSA_MutexUnlock(&pool->lock);
                JoinAll(ended);
                return -1;
            }
        }
    }
    PoolWorker* ended = TakeEndedLocked(pool);
    OSA_MutexUnlock(&pool->lock);
    // A post that finds the count at its cap changes nothing: a worker takes queued jobs one
    // after another without waiting while the queue holds any.
    OSA_SemPost(&pool->workSem);
    JoinAll(ended);
    return 0;
}

int OSA_ThreadPoolDestroy(OSA_THREAD_POOL pool, OSA_THREAD_POOL_DROP dropped, void* user)
{
    if (pool == nullptr)
        return 0;
    OSA_MutexLock(&pool->lock);
    if (pool->quit.load() != 0) {
        OSA_MutexUnlock(&pool->lock);
        return 0;
    }
    pool->quit.store(1);
    const int n = pool->curThreads;
    OSA_MutexUnlock(&pool->lock);

    for (int i = 0; i < n; ++i)
        OSA_SemPost(&pool->workSem);
    if (n > 0)
        OSA_SemWait(&pool->exitSem);

    // Every worker has left its loop; join them so none runs on after this returns.
    OSA_MutexLock(&pool->lock);
    PoolWorker* all = pool->workers;
    pool->workers = nullptr;
    PoolJob* jobs = pool->head;
    pool->head = pool->tail = nullptr;
    pool->count = 0;
    OSA_MutexUnlock(&pool->lock);
    JoinAll(all);

    while (jobs != nullptr) {
        PoolJob* next = jobs->next;
        if (dropped != nullptr)
            dropped(jobs->job, user);
        delete jobs;
        jobs = next;
    }
    OSA_SemDestroy(&pool->workSem);
    OSA_SemDestroy(&pool->exitSem);
    OSA_MutexDestroy(&pool->lock);
    delete pool;
    return 0;
}

int OsaTestPoolCounts(OSA_THREAD_POOL pool, OsaPoolCounts* out)
{
    if (pool == nullptr || out == nullptr)
        return -1;
    OSA_MutexLock(&pool->lock);
    out->current = pool->curThreads;
    out->idle = IdleCount(pool);
    out->queued = pool->count;
    out->stackSize = pool->stackSize;
    out->quitting = pool->quit.load();
    OSA_MutexUnlock(&pool->lock);
    return 0;
}
