// A pool of worker threads started on demand up to a maximum. Each job is one pointer handed
// to the pool's job function; idle workers beyond the first end after the idle time.
#pragma once

#include "runtime/OsaThread.h"

typedef int (*OSA_THREAD_POOL_FUNC)(void* job);
struct OSA_THREAD_POOL_REC;
typedef OSA_THREAD_POOL_REC* OSA_THREAD_POOL;

// Called by OSA_ThreadPoolDestroy for every job it drops without running it, so the job's
// owner can free it.
typedef void (*OSA_THREAD_POOL_DROP)(void* job, void* user);

// No worker is started here. Null for maxThreads <= 0, a negative stackSize, a null function
// or lack of resources. Stack size 0 gives 1 MiB, 1..65535 give 64 KiB, larger is kept.
OSA_THREAD_POOL OSA_ThreadPoolCreate(int maxThreads, int idleMs, OSA_THREAD_POOL_FUNC function, int stackSize);
// 0 when the job was queued and a worker exists or was started; -1 for a null pool, a pool
// shutting down, lack of memory, or when no worker exists and none can be started. After -1
// the job is not queued and still belongs to the caller.
int OSA_ThreadPoolWork(OSA_THREAD_POOL pool, void* job);
// Shuts the pool down: refuses new jobs, lets running jobs finish, joins every worker and
// frees the pool: 0. Jobs still queued are not run; each is handed to dropped(job, user) when
// dropped is given. Must not be called from a job of the same pool. A null pool or a pool
// already shutting down is left alone.
int OSA_ThreadPoolDestroy(OSA_THREAD_POOL pool, OSA_THREAD_POOL_DROP dropped = nullptr, void* user = nullptr);
