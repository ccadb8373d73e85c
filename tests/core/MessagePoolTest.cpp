// Message delivery through the worker pool: handler, user value, worker cap, idle shrink,
// clearing the handler while messages wait, and destroying the pool with messages queued.
#include "common/ProcStats.h"
#include "core/MessageCallBack.h"
#include "core/Timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the handler saw; the gate holds handlers until the test opens it.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = true;
    int active = 0;
    int maxActive = 0;
    std::vector<std::pair<int, int>> delivered; // (handle, code)
    std::set<void*> users;

    void Reset(bool open)
    {
        std::lock_guard<std::mutex> lock(m);
        gateOpen = open;
        active = maxActive = 0;
        delivered.clear();
        users.clear();
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        gateOpen = true;
        cv.notify_all();
    }
    template <class Pred>
    bool WaitFor(Pred pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(*this); });
    }
};

Recorder g_rec;

void KV_CALLBACK Handler(int handle, int code, void* user)
{
    std::unique_lock<std::mutex> lock(g_rec.m);
    ++g_rec.active;
    g_rec.maxActive = std::max(g_rec.maxActive, g_rec.active);
    g_rec.cv.notify_all();
    g_rec.cv.wait(lock, [] { return g_rec.gateOpen; });
    --g_rec.active;
    g_rec.delivered.emplace_back(handle, code);
    g_rec.users.insert(user);
    g_rec.cv.notify_all();
}

bool WaitThreads(int expected, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (kvproc::Threads() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kvproc::Threads() == expected;
}

class MessagePool : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvSetTimeForTest(KvTime::MessagePoolIdleMs, 10000);
        g_rec.Reset(true);
        baseThreads = kvproc::Threads();
    }
    void TearDown() override
    {
        g_rec.Open();
        mgr.DestroyThreadPool();
        KvResetTimesForTest();
    }
    // Posts `count` messages (of the given code) with the handlers held, and waits until
    // sixteen workers hold one each.
    void HoldEveryWorker(int count, int code = 0)
    {
        g_rec.Reset(false);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(mgr.PostMsg(i, code), 0);
        ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.active == 16; }));
    }

    CMessageCallBack mgr;
    int baseThreads = 0;
};

TEST_F(MessagePool, WithoutHandlerMessagesAreDroppedAndNoPoolIsMade)
{
    EXPECT_EQ(mgr.PostMsg(1, 2), -1);
    EXPECT_EQ(kvproc::Threads(), baseThreads);
    EXPECT_EQ(mgr.CreateThreadPool(), 0) << "PostMsg must not have created a pool";
    EXPECT_EQ(mgr.CreateThreadPool(), -1) << "a second pool";
}

TEST_F(MessagePool, DeliversHandleCodeAndUserValueUnchanged)
{
    static int cookie;
    void* user = &cookie;
    mgr.SetMessageHandler(Handler, user);
    // The first message creates the pool when none exists.
    const std::pair<int, int> sent[] = {{0, 0}, {511, 1}, {7, 2}, {31, 3}, {-1, 7}};
    for (auto& m : sent)
        ASSERT_EQ(mgr.PostMsg(m.first, m.second), 0);
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 5; }));
    std::vector<std::pair<int, int>> got = g_rec.delivered;
    std::sort(got.begin(), got.end());
    std::vector<std::pair<int, int>> want(std::begin(sent), std::end(sent));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(g_rec.users, std::set<void*>{user});
}

TEST_F(MessagePool, AtMostSixteenWorkersAndIdleOnesEnd)
{
    KvSetTimeForTest(KvTime::MessagePoolIdleMs, 100);
    ASSERT_EQ(mgr.CreateThreadPool(), 0);
    mgr.SetMessageHandler(Handler, nullptr);
    ASSERT_NO_FATAL_FAILURE(HoldEveryWorker(40));
    // No seventeenth handler may start while sixteen are held.
    EXPECT_FALSE(g_rec.WaitFor([](Recorder& r) { return r.active > 16; }, 200));
    EXPECT_EQ(kvproc::Threads(), baseThreads + 16);
    g_rec.Open();
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 40; }));
    EXPECT_EQ(g_rec.maxActive, 16);
    // After the idle time every worker but one ends.
    EXPECT_TRUE(WaitThreads(baseThreads + 1, 5000)) << kvproc::Threads() - baseThreads << " workers left";
    // A new burst grows the pool again.
    ASSERT_NO_FATAL_FAILURE(HoldEveryWorker(20, 1));
    g_rec.Open();
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 20; }));
}

TEST_F(MessagePool, HandlerClearedWhileQueuedDropsTheWaitingMessages)
{
    mgr.SetMessageHandler(Handler, nullptr);
    ASSERT_NO_FATAL_FAILURE(HoldEveryWorker(26));
    mgr.SetMessageHandler(nullptr, nullptr);
    EXPECT_EQ(mgr.PostMsg(99, 0), -1);
    g_rec.Open();
    // Destroying waits for every worker: the ten queued messages have been handled by then.
    mgr.DestroyThreadPool();
    std::lock_guard<std::mutex> lock(g_rec.m);
    EXPECT_EQ(g_rec.delivered.size(), 16u);
}

// Two handlers, each set with a user value of its own: a message is delivered to a handler with
// that handler's user value, never with the other one's, however often the pair changes.
int g_firstUser, g_secondUser;
std::atomic<int> g_pairDeliveries{0};
std::atomic<int> g_pairMismatches{0};

void KV_CALLBACK FirstHandler(int, int, void* user)
{
    g_pairDeliveries.fetch_add(1);
    if (user != &g_firstUser)
        g_pairMismatches.fetch_add(1);
}

void KV_CALLBACK SecondHandler(int, int, void* user)
{
    g_pairDeliveries.fetch_add(1);
    if (user != &g_secondUser)
        g_pairMismatches.fetch_add(1);
}

TEST_F(MessagePool, HandlerAndUserValueChangeTogether)
{
    g_pairDeliveries = 0;
    g_pairMismatches = 0;
    mgr.SetMessageHandler(FirstHandler, &g_firstUser);
    std::atomic<bool> posting{true};
    std::thread flipper([&] {
        for (int i = 0; posting.load() || i < 2000; ++i) {
            if (i & 1)
                mgr.SetMessageHandler(FirstHandler, &g_firstUser);
            else
                mgr.SetMessageHandler(SecondHandler, &g_secondUser);
        }
    });
    int posted = 0;
    for (int i = 0; i < 2000; ++i)
        posted += mgr.PostMsg(i, 0) == 0 ? 1 : 0;
    posting = false;
    flipper.join();
    // Destroying drops what is still queued: on a loaded machine every post may still wait, so
    // the pool is given time to deliver some first.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (posted > 0 && g_pairDeliveries.load() == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mgr.DestroyThreadPool();
    EXPECT_GT(posted, 0);
    EXPECT_GT(g_pairDeliveries.load(), 0);
    EXPECT_EQ(g_pairMismatches.load(), 0);
}

// Messages still queued when the pool is destroyed are freed (LeakSanitizer checks), and a
// post during the destruction is dropped instead of reaching the dying pool.
TEST_F(MessagePool, DestroyWithQueuedMessagesFreesThem)
{
    mgr.SetMessageHandler(Handler, nullptr);
    ASSERT_NO_FATAL_FAILURE(HoldEveryWorker(30));
    std::thread destroyer([&] { mgr.DestroyThreadPool(); });
    // Until the destruction begins posts are still queued; from then on they are dropped.
    int accepted = 0;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (mgr.PostMsg(1000 + accepted, 0) == 0 && Clock::now() < end)
        ++accepted;
    EXPECT_EQ(mgr.PostMsg(1, 1), -1);
    g_rec.Open();
    destroyer.join();
    std::lock_guard<std::mutex> lock(g_rec.m);
    EXPECT_GE(g_rec.delivered.size(), 16u);
    EXPECT_LT(g_rec.delivered.size(), 30u + static_cast<size_t>(accepted));
}

// A handler that shuts the pool down (a host stopping the library from a message) returns
// instead of waiting for its own worker; the pool goes on and is destroyed from outside later.
CMessageCallBack* g_selfDestroyMgr = nullptr;
std::atomic<int> g_selfDestroyResult{99};

void KV_CALLBACK DestroyFromHandler(int, int, void*)
{
    g_selfDestroyResult = g_selfDestroyMgr->DestroyThreadPool();
    std::lock_guard<std::mutex> lock(g_rec.m);
    g_rec.delivered.emplace_back(0, 0);
    g_rec.cv.notify_all();
}

TEST_F(MessagePool, DestroyFromInsideTheHandlerDoesNotWaitForItself)
{
    g_selfDestroyMgr = &mgr;
    mgr.SetMessageHandler(DestroyFromHandler, nullptr);
    ASSERT_EQ(mgr.PostMsg(1, 0), 0);
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 1; }));
    EXPECT_EQ(g_selfDestroyResult.load(), 0);
    // The pool still runs: the next message is delivered, and a pool exists.
    mgr.SetMessageHandler(Handler, nullptr);
    ASSERT_EQ(mgr.PostMsg(2, 1), 0);
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 2; }));
    EXPECT_EQ(mgr.CreateThreadPool(), -1);
    EXPECT_EQ(mgr.DestroyThreadPool(), 0);
    EXPECT_EQ(mgr.CreateThreadPool(), 0) << "destroyed from outside";
}

TEST_F(MessagePool, PostAfterDestroyCreatesThePoolAgain)
{
    mgr.SetMessageHandler(Handler, nullptr);
    ASSERT_EQ(mgr.CreateThreadPool(), 0);
    EXPECT_EQ(mgr.DestroyThreadPool(), 0);
    EXPECT_EQ(mgr.DestroyThreadPool(), 0);
    EXPECT_EQ(mgr.PostMsg(5, 2), 0);
    ASSERT_TRUE(g_rec.WaitFor([](Recorder& r) { return r.delivered.size() == 1; }));
    EXPECT_EQ(g_rec.delivered[0], std::make_pair(5, 2));
}

} // namespace
