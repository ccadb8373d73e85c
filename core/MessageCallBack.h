// The message manager: the host's message handler and the worker pool that calls it, so that
// the thread that notices an event is never held up by the host.
#pragma once

#include "Korvantis.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaThreadPool.h"

class CMessageCallBack;

// One queued message. Allocated by PostMsg, freed by the worker after the handler returned,
// by PostMsg when it cannot be queued, or by DestroyThreadPool when the pool dropped it unrun.
struct MSG_QUEUE_ITEM {
    int handle;
    int code;
    CMessageCallBack* manager;
};

class CMessageCallBack {
public:
    CMessageCallBack();
    ~CMessageCallBack();
    CMessageCallBack(const CMessageCallBack&) = delete;
    CMessageCallBack& operator=(const CMessageCallBack&) = delete;

    // Stores handler and user value as one pair; NULL drops later messages, queued ones included.
    void SetMessageHandler(MSG_HANDLER handler, void* user);
    // -1 when a pool exists or cannot be created, else 0.
    int CreateThreadPool();
    // Destroys the pool, if any, and frees the messages it never ran. Always 0. Called from
    // inside the handler it leaves the pool running (it cannot wait for its own worker).
    int DestroyThreadPool();
    // Queues a message for the handler: 0, or -1 when it is dropped (no handler, no pool, no
    // memory, a pool that refuses work, or a pool being destroyed). Sets no error code.
    int PostMsg(int handle, int code);
    // The pool's job function: delivers one MSG_QUEUE_ITEM with the handler set now, frees it.
    static int MsgWorkProc(void* item);

private:
    int CreatePoolLocked();
    void Deliver(MSG_QUEUE_ITEM* item);

    MSG_HANDLER m_handler; // guarded by m_lock, like m_pUser: the two change together
    void* m_pUser;
    COsaMutex m_lock;       // the pair above and the pool pointer
    OSA_THREAD_POOL m_pool; // NULL until created
    bool m_bDestroying;     // DestroyThreadPool is waiting for the workers
};

CMessageCallBack* GetMessageCallBack();
