#include "core/MessageCallBack.h"

#include "core/Timeouts.h"

#include <new>

namespace {

constexpr int kMaxWorkers = 16;

// A message the pool dropped at its destruction, never run.
void FreeDroppedItem(void* job, void*) { delete static_cast<MSG_QUEUE_ITEM*>(job); }

// The manager whose handler this thread is running, if any: a pool worker cannot wait for
// itself to end.
thread_local const CMessageCallBack* t_pDelivering = nullptr;

} // namespace

CMessageCallBack::CMessageCallBack() : m_handler(nullptr), m_pUser(nullptr), m_pool(nullptr), m_bDestroying(false) {}

// The pool is destroyed only by KV_FiniLib; at unload its pointer is merely forgotten.
CMessageCallBack::~CMessageCallBack()
{
    m_pUser = nullptr;
    m_pool = nullptr;
}

void CMessageCallBack::SetMessageHandler(MSG_HANDLER handler, void* user)
{
    COsaMutexGuard guard(m_lock);
    m_handler = handler;
    m_pUser = user;
    guard.Release();
}

int CMessageCallBack::CreatePoolLocked()
{
    if (m_pool != nullptr)
        return -1;
    m_pool = OSA_ThreadPoolCreate(kMaxWorkers, KvGetTime(KvTime::MessagePoolIdleMs), &CMessageCallBack::MsgWorkProc, 0);
    return m_pool != nullptr ? 0 : -1;
}

int CMessageCallBack::CreateThreadPool()
{
    COsaMutexGuard guard(m_lock);
    int result = m_bDestroying ? -1 : CreatePoolLocked();
    guard.Release();
    return result;
}

int CMessageCallBack::DestroyThreadPool()
{
    // Called from inside the handler (the host shutting down from a message): the pool's
    // destruction would wait for this very worker, so the pool is left running instead.
    if (t_pDelivering == this)
        return 0;
    // Detach the pool under the lock, so no PostMsg can reach it once its destruction begins;
    // wait for its workers outside the lock, since a running handler may post again.
    COsaMutexGuard guard(m_lock);
    OSA_THREAD_POOL pool = m_pool;
    m_pool = nullptr;
    m_bDestroying = true;
    guard.Release();

    if (pool != nullptr)
        OSA_ThreadPoolDestroy(pool, &FreeDroppedItem, nullptr);

    COsaMutexGuard again(m_lock);
    m_bDestroying = false;
    again.Release();
    return 0;
}

int CMessageCallBack::PostMsg(int handle, int code)
{
    COsaMutexGuard guard(m_lock);
    if (m_handler == nullptr || m_bDestroying) {
        guard.Release();
        return -1;
    }
    if (m_pool == nullptr && CreatePoolLocked() != 0) {
        guard.Release();
        return -1;
    }
    MSG_QUEUE_ITEM* item = new (std::nothrow) MSG_QUEUE_ITEM{handle, code, this};
    if (item == nullptr) {
        guard.Release();
        return -1;
    }
    // Posting under the lock: DestroyThreadPool detaches the pool under it first, so no
    // message can reach a pool that is being destroyed.
    int result = OSA_ThreadPoolWork(m_pool, item);
    if (result == -1)
        delete item;
    guard.Release();
    return result;
}

void CMessageCallBack::Deliver(MSG_QUEUE_ITEM* item)
{
    // The handler is the one set now, not when the message was posted.
    COsaMutexGuard guard(m_lock);
    MSG_HANDLER handler = m_handler;
    void* user = m_pUser;
    guard.Release();
    if (handler != nullptr) {
        t_pDelivering = this;
        handler(item->handle, item->code, user);
        t_pDelivering = nullptr;
    }
    delete item;
}

int CMessageCallBack::MsgWorkProc(void* job)
{
    MSG_QUEUE_ITEM* item = static_cast<MSG_QUEUE_ITEM*>(job);
    if (item != nullptr && item->manager != nullptr)
        item->manager->Deliver(item);
    return 0;
}
