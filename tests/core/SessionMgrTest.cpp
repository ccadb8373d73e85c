// The slot table and the start and stop pattern shared by the session exports.
#include "core/KvErrors.h"
#include "core/SessionMgr.h"
#include "core/SessionTables.h"
#include "common/QueryRace.h"
#include "play/PlayMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_deleted{0};

class FakeSession {
public:
    static std::atomic<int> throwAt; // constructor throws for this index

    explicit FakeSession(int index) : m_index(index)
    {
        if (index == throwAt.load())
            throw std::runtime_error("refused");
        g_live.fetch_add(1);
    }
    virtual ~FakeSession()
    {
        m_index = -100; // a read after the free shows up in the racing tests
        g_live.fetch_sub(1);
        g_deleted.fetch_add(1);
    }
    // The table allocates without exceptions; failAlloc makes that allocation yield nothing.
    static std::atomic<bool> failAlloc;
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept
    {
        return failAlloc.load() ? nullptr : ::operator new(size, std::nothrow);
    }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
    int m_index;
};
std::atomic<int> FakeSession::throwAt{-1};
std::atomic<bool> FakeSession::failAlloc{false};

using Table = CSessionMgr<FakeSession, 4>;

// Holds one thread inside a call until the test lets it go: the held thread calls Hold, the
// test waits with WaitHeld and ends the hold with Release.
class Gate {
public:
    void Hold()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    void WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [&] { return m_held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_held = false, m_released = false;
};

int StartOk(FakeSession*) { return 0; }

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_live = 0;
        g_deleted = 0;
        FakeSession::throwAt = -1;
        FakeSession::failAlloc = false;
    }
    void TearDown() override
    {
        for (int i = 0; i < Table::kSlots; ++i)
            table.DestroySession(i, table.GetSession(i));
        EXPECT_EQ(g_live.load(), 0);
    }
    int Stop(int handle, bool keep = true, int result = 0)
    {
        return table.StopSession(handle, keep, [result](FakeSession*) { return result; });
    }
    Table table;
};

TEST_F(SessionTable, LowestFreeSlotIsTheHandle)
{
    EXPECT_EQ(table.StartSession(StartOk), 0);
    EXPECT_EQ(table.StartSession(StartOk), 1);
    EXPECT_EQ(table.StartSession(StartOk), 2);
    EXPECT_EQ(table.GetSession(1)->m_index, 1);
    EXPECT_EQ(Stop(0), 0);
    EXPECT_EQ(table.GetSession(0), nullptr);
    EXPECT_EQ(table.StartSession(StartOk), 0);
}

TEST_F(SessionTable, FullTableFailsWithoutErrorCode)
{
    for (int i = 0; i < Table::kSlots; ++i)
        ASSERT_EQ(table.StartSession(StartOk), i);
    SetSDKLastError(1234);
    EXPECT_EQ(table.StartSession(StartOk), -1);
    int index = 99;
    EXPECT_EQ(table.CreateSession(&index), -1);
    EXPECT_EQ(index, 99);
    EXPECT_EQ(GetSDKLastError(), 1234);
    EXPECT_EQ(table.CreateSession(nullptr), -1);
}

TEST_F(SessionTable, FailedStartFreesTheSlotAndKeepsItsCode)
{
    EXPECT_EQ(table.StartSession([](FakeSession*) {
        SetSDKLastError(16);
        return -1;
    }),
              -1);
    EXPECT_EQ(GetSDKLastError(), 16);
    EXPECT_EQ(g_deleted.load(), 1);
    EXPECT_EQ(table.GetSession(0), nullptr);
    // Any result but -1 is success.
    EXPECT_EQ(table.StartSession([](FakeSession*) { return 5; }), 0);
}

// An allocation that yields nothing: the start fails before its start operation runs, the slot
// stays free, and no error code is stored. CreateSession itself reports the slot as taken.
TEST_F(SessionTable, FailedAllocationNeverRunsTheStart)
{
    FakeSession::failAlloc = true;
    SetSDKLastError(2468);
    int starts = 0;
    EXPECT_EQ(table.StartSession([&](FakeSession*) {
        ++starts;
        return 0;
    }),
              -1);
    EXPECT_EQ(starts, 0);
    int index = -1;
    EXPECT_EQ(table.CreateSession(&index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(table.GetSession(0), nullptr);
    EXPECT_EQ(GetSDKLastError(), 2468);
    FakeSession::failAlloc = false;
    EXPECT_EQ(table.StartSession(StartOk), 0);
}

TEST_F(SessionTable, ThrowingConstructionLeavesTheSlotFree)
{
    FakeSession::throwAt = 0;
    EXPECT_EQ(table.StartSession(StartOk), -1);
    EXPECT_EQ(table.GetSession(0), nullptr);
    FakeSession::throwAt = -1;
    EXPECT_EQ(table.StartSession(StartOk), 0);
}

// An exception out of a start or stop operation leaves the table consistent for the next call.
TEST_F(SessionTable, ThrowingStartOrStopKeepsTheTableConsistent)
{
    EXPECT_THROW(table.StartSession([](FakeSession*) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(table.GetSession(0), nullptr);
    ASSERT_EQ(table.StartSession(StartOk), 0);
    EXPECT_THROW(table.StopSession(0, true, [](FakeSession*) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_NE(table.GetSession(0), nullptr);
    EXPECT_EQ(Stop(0), 0) << "the slot must not stay marked as stopping";
}

TEST_F(SessionTable, StopOfBadOrFreeHandles)
{
    SetSDKLastError(4321);
    for (int handle : {-1, Table::kSlots, 1000, 0})
        EXPECT_EQ(Stop(handle), -1) << handle;
    ASSERT_EQ(table.StartSession(StartOk), 0);
    EXPECT_EQ(Stop(0), 0);
    EXPECT_EQ(Stop(0), -1) << "a second stop of the same handle";
    EXPECT_EQ(GetSDKLastError(), 4321);
    EXPECT_EQ(table.QuerySession(0, [](FakeSession*) { return 1; }), -1);
    EXPECT_EQ(table.QuerySession(-3, [](FakeSession*) { return 1; }), -1);
}

TEST_F(SessionTable, FailedStopKeepsOrFreesTheSessionByPolicy)
{
    ASSERT_EQ(table.StartSession(StartOk), 0);
    ASSERT_EQ(table.StartSession(StartOk), 1);
    // Keeping policy: -1 and the session stays, and can be stopped again.
    EXPECT_EQ(Stop(0, true, -1), -1);
    EXPECT_NE(table.GetSession(0), nullptr);
    EXPECT_EQ(Stop(0, true, 0), 0);
    // Going-on policy: the session is freed whatever the stop answered.
    EXPECT_EQ(Stop(1, false, -1), 0);
    EXPECT_EQ(table.GetSession(1), nullptr);
    EXPECT_EQ(g_deleted.load(), 2);
}

// A session that ends itself names itself; the table frees it only while it is in its slot and
// no stop of it runs.
TEST_F(SessionTable, SelfEndFreesOnlyTheSessionItself)
{
    ASSERT_EQ(table.StartSession(StartOk), 0);
    FakeSession* first = table.GetSession(0);
    EXPECT_TRUE(table.DestroySession(0, first));
    EXPECT_EQ(table.GetSession(0), nullptr);
    EXPECT_FALSE(table.DestroySession(0, first)) << "a second self-end finds the slot free";

    // A newer session in the slot is left alone by a self-end of any other session.
    ASSERT_EQ(table.StartSession(StartOk), 0);
    FakeSession other(7);
    EXPECT_FALSE(table.DestroySession(0, &other));
    EXPECT_FALSE(table.DestroySession(-1, &other));
    EXPECT_FALSE(table.DestroySession(Table::kSlots, &other));
    EXPECT_NE(table.GetSession(0), nullptr);
    EXPECT_EQ(g_deleted.load(), 1);
}

// A self-end while the session's stop runs leaves the session to that stop, which may still be
// using it (joining its threads); the stop frees it afterwards, also when the stop itself failed.
TEST_F(SessionTable, SelfEndDuringStopIsFreedByTheStop)
{
    for (int stopResult : {0, -1}) {
        g_deleted = 0;
        ASSERT_EQ(table.StartSession(StartOk), 0);
        EXPECT_EQ(table.StopSession(0, true,
                                    [this, stopResult](FakeSession* s) {
                                        EXPECT_FALSE(table.DestroySession(0, s));
                                        EXPECT_EQ(g_deleted.load(), 0);
                                        return s->m_index + stopResult; // still alive here
                                    }),
                  0)
            << "stop result " << stopResult;
        EXPECT_EQ(table.GetSession(0), nullptr);
        EXPECT_EQ(g_deleted.load(), 1);
    }
}

TEST_F(SessionTable, QueryAnswersForHeldHandles)
{
    ASSERT_EQ(table.StartSession(StartOk), 0);
    EXPECT_EQ(table.QuerySession(0, [](FakeSession* s) { return 40 + s->m_index; }), 40);
}

// The process-wide tables exist from the library's load on, empty, each with its capacity.
TEST(ProcessTables, BuiltEmptyWithTheirCapacities)
{
    struct Case {
        const char* name;
        int slots;
        int expected;
        bool empty;
    };
    auto allFree = [](const auto& table, int slots) {
        for (int i = -1; i <= slots; ++i)
            if (table.GetSession(i) != nullptr)
                return false;
        return true;
    };
    bool playFree = true;
    for (int i = -1; i <= CPlayMgr::kSlots; ++i)
        playFree = playFree && g_PlayMgr.GetStream(i) == nullptr;
    const Case cases[] = {
        {"play streams", CPlayMgr::kSlots, 512, playFree},
        {"downloads", CDownloadMgr::kSlots, 64, allFree(g_DownloadMgr, CDownloadMgr::kSlots)},
        {"upgrades", CUpgradeMgr::kSlots, 16, allFree(g_UpgradeMgr, CUpgradeMgr::kSlots)},
        {"asynchronous uploads", CAsynUploadMgr::kSlots, 64, allFree(g_AsynUploadMgr, CAsynUploadMgr::kSlots)},
        {"voice talk", CVoiceTalkMgr::kSlots, 32, allFree(g_VoiceTalkMgr, CVoiceTalkMgr::kSlots)},
        {"fisheye listeners", CFishListenerMgr::kSlots, 32, allFree(g_FishListenerMgr, CFishListenerMgr::kSlots)},
        {"alarm channels", CAlarmChanMgr::kSlots, 32, allFree(g_AlarmChanMgr, CAlarmChanMgr::kSlots)},
        {"HTTP requests", CHttpRequestMgr::kSlots, 32, allFree(g_HttpRequestMgr, CHttpRequestMgr::kSlots)},
        {"alarm streams", CAlarmTransMgr::kSlots, 32, allFree(g_AlarmTransMgr, CAlarmTransMgr::kSlots)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.slots, c.expected) << c.name;
        EXPECT_TRUE(c.empty) << c.name;
    }
}

// Two stops of one handle at once: one stops and frees it, the other answers -1.
TEST(SessionTableConcurrency, ConcurrentStopsFreeOnce)
{
    g_live = 0;
    g_deleted = 0;
    Table table;
    ASSERT_EQ(table.StartSession(StartOk), 0);
    Gate gate;
    std::atomic<int> stops{0};
    auto stop = [&](FakeSession*) {
        stops.fetch_add(1);
        gate.Hold();
        return 0;
    };
    int first = 99;
    std::thread t([&] { first = table.StopSession(0, true, stop); });
    gate.WaitHeld();
    EXPECT_EQ(table.StopSession(0, true, stop), -1);
    gate.Release();
    t.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(g_deleted.load(), 1);
}

// A start that fails after its session was stopped from another thread, and the slot given to a
// newer session, never frees that newer session, whatever address it was given.
TEST(SessionTableConcurrency, FailedStartLeavesAReusedSlotAlone)
{
    g_live = 0;
    Table table;
    std::mutex m;
    std::condition_variable cv;
    bool started = false, reused = false;
    std::thread other([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return started; });
        }
        // The stop waits for nothing: the start below no longer touches its session.
        EXPECT_EQ(table.StopSession(0, true, [](FakeSession*) { return 0; }), 0);
        EXPECT_EQ(table.StartSession(StartOk), 0); // the same thread: likely the same address
        std::lock_guard<std::mutex> lock(m);
        reused = true;
        cv.notify_all();
    });
    int handle = table.StartSession([&](FakeSession*) {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return reused; });
        return -1;
    });
    other.join();
    EXPECT_EQ(handle, -1);
    EXPECT_NE(table.GetSession(0), nullptr) << "the newer session survives the failed start";
    EXPECT_EQ(g_live.load(), 1);
    table.DestroySession(0, table.GetSession(0));
    EXPECT_EQ(g_live.load(), 0);
}

// Many threads starting and stopping: every handle is unique while held, nothing leaks.
TEST(SessionTableConcurrency, ParallelStartsAndStops)
{
    g_live = 0;
    CSessionMgr<FakeSession, 32> table;
    std::atomic<int> owner[32] = {};
    std::atomic<int> clash{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                int h = table.StartSession(StartOk);
                if (h < 0)
                    continue;
                if (owner[h].exchange(t + 1) != 0)
                    clash.fetch_add(1);
                owner[h].store(0);
                table.StopSession(h, true, [](FakeSession*) { return 0; });
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(clash.load(), 0);
    EXPECT_EQ(g_live.load(), 0);
}

// A query that is still using its session when a stop of that handle comes: the stop frees the
// session only after the query is done; a query that comes after the stop has begun freeing it
// finds the handle free.
TEST(SessionTableConcurrency, StopWaitsForAQueryInProgress)
{
    g_live = 0;
    g_deleted = 0;
    Table table;
    ASSERT_EQ(table.StartSession(StartOk), 0);
    Gate gate;
    int seenDeleted = -1, seenIndex = -1;
    std::thread query([&] {
        EXPECT_EQ(table.QuerySession(0,
                                     [&](FakeSession* s) {
                                         gate.Hold();
                                         seenDeleted = g_deleted.load();
                                         seenIndex = s->m_index;
                                         return 7;
                                     }),
                  7);
    });
    gate.WaitHeld();
    int stopResult = 99;
    std::thread stop([&] { stopResult = table.StopSession(0, true, [](FakeSession*) { return 0; }); });
    // The stop has emptied the slot once a new query finds the handle free.
    while (table.QuerySession(0, [](FakeSession*) { return 1; }) != -1)
        std::this_thread::yield();
    EXPECT_EQ(g_deleted.load(), 0) << "freed while a query still reads it";
    gate.Release();
    query.join();
    stop.join();
    EXPECT_EQ(seenDeleted, 0);
    EXPECT_EQ(seenIndex, 0);
    EXPECT_EQ(stopResult, 0);
    EXPECT_EQ(g_deleted.load(), 1);
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(table.StartSession(StartOk), 0) << "the slot is free again once the session is gone";
    table.DestroySession(0, table.GetSession(0));
}

// Polling threads and a thread that starts and stops the same handle, with no order between
// them: every query sees a live session or a free handle (ThreadSanitizer and AddressSanitizer
// check the reads), and every session is freed once.
TEST(SessionTableConcurrency, QueriesRacingStopsSeeWholeSessions)
{
    g_live = 0;
    g_deleted = 0;
    Table table;
    const QueryRace r = RaceQueriesWithStops(
        300, 6, [&] { return table.StartSession(StartOk); },
        [&](int h) { return table.StopSession(h, true, [](FakeSession*) { return 0; }) == 0; },
        [&](int h) {
            const int index = table.QuerySession(h, [](FakeSession* s) { return s->m_index; });
            return index == h || index == -1;
        });
    EXPECT_EQ(r.unsound, 0);
    EXPECT_EQ(r.started, 300);
    EXPECT_EQ(r.failedStops, 0);
    EXPECT_EQ(g_deleted.load(), 300);
    EXPECT_EQ(g_live.load(), 0);
}

} // namespace
