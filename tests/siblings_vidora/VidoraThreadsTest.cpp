// The decoder stand-in's threads: callbacks arrive on its render thread with the registered
// values, none arrives after Stop or FreePort has returned, and no thread outlives the unload.
#include "VidoraFixture.h"
#include "common/ProcStats.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vidora_test;

namespace {

// What the callbacks saw; one per test.
struct Seen {
    // Guards the plain fields below, which a render thread writes while the test thread reads
    // them. The atomics at the end are also used without it.
    std::mutex m;
    std::condition_variable cv;
    int display = 0, draw = 0, addition = 0, encrypt = 0, fec = 0;
    int lastPort = -1, width = 0, height = 0, keyUsable = -1, additionType = 0;
    void* drawUser = nullptr;
    void* additionUser = nullptr;
    void* encryptUser = nullptr;
    void* fecUser = nullptr;
    bool onCaller = false;
    std::thread::id caller;
    // Set by a test once the call that must end the callbacks has returned. A callback that begins
    // after that adds to lateCalls.
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    // The port a callback is to stop or free by itself, or -1 for none.
    std::atomic<int> selfStopPort{-1};

    // Call with m held: lastPort and onCaller are plain fields, and the waiter checks its
    // condition under the same lock, so no wakeup is lost.
    void Note(int port)
    {
        if (stopped.load())
            lateCalls.fetch_add(1);
        lastPort = port;
        if (std::this_thread::get_id() == caller)
            onCaller = true;
        cv.notify_all();
    }
    // The predicate runs with m held, so it can read the counters directly but must not lock m
    // itself. Returns false if it still does not hold after 5 seconds.
    template <class P>
    bool WaitFor(P pred)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), pred);
    }
};

// The display callback is registered without a user pointer, so the callbacks reach the running
// test's record through this global.
Seen* g_seen = nullptr;

void OnDisplay(int port, char*, int, int width, int height, int, int, void*)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->display;
    g_seen->width = width;
    g_seen->height = height;
    g_seen->Note(port);
}
void OnDraw(int port, void*, void* user)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->draw;
    g_seen->drawUser = user;
    g_seen->Note(port);
}
void OnAddition(int port, const KINET_ADDITION_DATA* d, void* user)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->addition;
    g_seen->additionType = d->dataType;
    g_seen->additionUser = user;
    g_seen->Note(port);
}
void OnEncrypt(int port, KINET_ENCRYPT_INFO* info, void* user, int)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->encrypt;
    g_seen->keyUsable = info->keyUsable;
    g_seen->encryptUser = user;
    g_seen->Note(port);
}
void OnFec(int, void*, void* user)
{
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->fec;
    g_seen->fecUser = user;
    // The first argument is ignored here, so lastPort becomes -1 after an FEC call.
    g_seen->Note(-1);
}
// Stops its own port from inside the callback.
void OnDisplayStopSelf(int port, char*, int, int, int, int, int, void*)
{
    if (g_seen->stopped.load())
        g_seen->lateCalls.fetch_add(1);
    // The exchange lets one call alone do the stop: it takes the port and leaves -1, so later
    // calls fall through.
    if (g_seen->selfStopPort.exchange(-1) == port) {
        // Stop runs before m is locked, so the test thread can go on checking its condition
        // meanwhile. Since display is counted only afterwards, display >= 1 tells the test that
        // Stop has returned.
        GetVidoraUnitMgr()->Stop(port);
        g_seen->stopped.store(true);
        std::lock_guard<std::mutex> l(g_seen->m);
        ++g_seen->display;
        g_seen->cv.notify_all();
    }
}

class VidoraThreads : public VidoraTest {
protected:
    Seen seen;
    void SetUp() override
    {
        VidoraTest::SetUp();
        // The test body runs on this same thread, so Note can tell a callback made from within a
        // library call from one made on a render thread.
        seen.caller = std::this_thread::get_id();
        g_seen = &seen;
    }
    void TearDown() override
    {
        // The base goes first: the callbacks use g_seen without a null check, so it must stay set
        // while ports may still be playing.
        VidoraTest::TearDown();
        g_seen = nullptr;
    }
};

} // namespace

TEST_F(VidoraThreads, CallbacksRunOnTheRenderThreadWithTheirValues)
{
    const int port = OpenPort(80, 60, 200, 1 << 20, 1);
    void* user = reinterpret_cast<void*>(0x5151);
    ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplay));
    ASSERT_EQ(0, mgr->RigisterDrawFun(port, OnDraw, user));
    ASSERT_EQ(0, mgr->RegisterAdditionDataCB(port, 7, OnAddition, user));
    ASSERT_EQ(0, mgr->SetEncryptTypeCallBack(port, 1, OnEncrypt, user));
    ASSERT_EQ(0, mgr->FEC_Enable(port));
    const int sub = mgr->FEC_GetSubPort(port, 1, 1);
    ASSERT_GE(sub, 0);
    ASSERT_EQ(0, mgr->FECRigisterDrawFun(port, sub, OnFec, user));
    // Callbacks are registered and all four frames fed before Play, which is what lets the checks
    // below expect exactly 4 calls rather than at least some.
    for (int i = 0; i < 4; ++i)
        Feed(port, MakeFrame(50, static_cast<uint32_t>(i * 5)));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    // Only display and fec are waited for. The exact counts of draw and addition below rely on
    // those calls having been made by then.
    ASSERT_TRUE(seen.WaitFor([&] { return seen.display >= 4 && seen.fec >= 4; }));
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_FALSE(seen.onCaller);
    EXPECT_EQ(80, seen.width);
    EXPECT_EQ(60, seen.height);
    EXPECT_EQ(4, seen.draw);
    EXPECT_EQ(4, seen.addition);
    EXPECT_EQ(7, seen.additionType);
    EXPECT_EQ(user, seen.drawUser);
    EXPECT_EQ(user, seen.additionUser);
    EXPECT_EQ(user, seen.fecUser);
    // An encrypted stream without a key: asked once, with no usable key.
    EXPECT_EQ(1, seen.encrypt);
    EXPECT_EQ(0, seen.keyUsable);
    EXPECT_EQ(user, seen.encryptUser);
}

TEST_F(VidoraThreads, EncryptInfoShowsAKeySet)
{
    const int port = OpenPort(64, 48, 200, 1 << 20, 1);
    const char key[16] = {1, 2, 3};
    // The key is set before Play, so the first encrypt callback must already report it as usable,
    // unlike in the test above.
    ASSERT_EQ(0, mgr->SetSecreKey(port, 1, key, 128));
    ASSERT_EQ(0, mgr->SetEncryptTypeCallBack(port, 1, OnEncrypt, nullptr));
    Feed(port, MakeFrame(10, 0));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_TRUE(seen.WaitFor([&] { return seen.encrypt >= 1; }));
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_EQ(1, seen.keyUsable);
}

TEST_F(VidoraThreads, RemovedDisplayCallbackIsNotCalledAgain)
{
    const int port = OpenPort(64, 48, 1000);
    ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplay));
    std::atomic<bool> done{false};
    // Offers the same frame over and over, yielding when it is refused, so that the port does not
    // run dry before done is set.
    std::thread feeder([&] {
        const auto f = MakeFrame(20, 0);
        while (!done.load())
            if (mgr->InputData(port, f.data(), static_cast<int>(f.size())) != 0)
                std::this_thread::yield();
    });
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_TRUE(seen.WaitFor([&] { return seen.display >= 5; }));
    ASSERT_EQ(0, mgr->SetDisplayCallBack(port, nullptr));
    seen.stopped.store(true);
    // The decoder's own count shows that rendering continues. Without it, zero late calls could
    // just mean that no frame was shown. With 7 shown here, the wait is for 12.
    const long long shown = api.State(port).framesShown;
    ASSERT_EQ(1, api.WaitFrames(port, shown + 5, 5000)); // frames go on, without the callback
    done.store(true);
    feeder.join();
    EXPECT_EQ(0, seen.lateCalls.load());
}

TEST_F(VidoraThreads, NoCallbackAfterStopOrFreePortReturns)
{
    const auto frame = MakeFrame(20, 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Must be cleared before the port plays, or the flag left from the previous round would
        // make each callback count as late. lateCalls is not reset, so the check at the end covers
        // all 20 rounds.
        seen.stopped.store(false);
        const int port = OpenPort(64, 48, 1000);
        ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplay));
        ASSERT_EQ(0, mgr->RigisterDrawFun(port, OnDraw, nullptr));
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            // In odd rounds this loop may still offer frames after the port was freed. A nonzero
            // result only makes it yield, and done ends it.
            while (!done.load())
                if (mgr->InputData(port, frame.data(), static_cast<int>(frame.size())) != 0)
                    std::this_thread::yield();
        });
        ASSERT_EQ(0, mgr->Play(port, nullptr));
        // display carries over from earlier rounds, so the target is relative: with 7 seen so far,
        // the wait is for 10. The lock is needed since the port already plays.
        const int target = [&] {
            std::lock_guard<std::mutex> l(seen.m);
            return seen.display + 3;
        }();
        ASSERT_TRUE(seen.WaitFor([&] { return seen.display >= target; }));
        // Even rounds end with Stop, odd ones with FreePort on a playing port, both while the
        // feeder is still running.
        if (round % 2 == 0) {
            ASSERT_EQ(0, mgr->Stop(port));
        } else {
            ASSERT_EQ(0, mgr->FreePort(port));
        }
        seen.stopped.store(true);
        done.store(true);
        feeder.join();
        // Odd rounds have given the port back already; only the stopped ones still hold it.
        if (round % 2 == 0)
            mgr->FreePort(port);
        EXPECT_EQ(0, api.RenderThreads());
    }
    EXPECT_EQ(0, seen.lateCalls.load());
}

TEST_F(VidoraThreads, StopFromInsideACallbackEndsTheThread)
{
    const int port = OpenPort(64, 48, 1000);
    // Stored before Play, so that the very first display callback finds its port here and stops
    // it.
    seen.selfStopPort.store(port);
    ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplayStopSelf));
    for (int i = 0; i < 20; ++i)
        Feed(port, MakeFrame(10, 0));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_TRUE(seen.WaitFor([&] { return seen.display >= 1; }));
    EXPECT_FALSE(api.State(port).playing);
    // 19 frames wait at 1000 a second, yet no second frame is shown.
    EXPECT_EQ(0, api.WaitFrames(port, 2, 100));
    EXPECT_EQ(0, seen.lateCalls.load());
    // The port plays again after the stop it did itself.
    seen.stopped.store(false);
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_EQ(1, api.WaitFrames(port, 2, 5000));
    ASSERT_EQ(0, mgr->Stop(port));
}

// Frees its own port from inside the callback.
void OnDisplayFreeSelf(int port, char*, int, int, int, int, int, void*)
{
    if (g_seen->stopped.load())
        g_seen->lateCalls.fetch_add(1);
    if (g_seen->selfStopPort.exchange(-1) == port) {
        GetVidoraUnitMgr()->FreePort(port);
        // No display count is kept here, so the test waits for the render threads to reach 0
        // instead. The thread cannot end before this callback has returned.
        g_seen->stopped.store(true);
    }
}

TEST_F(VidoraThreads, FreePortFromInsideACallbackGivesThePortBack)
{
    const int port = OpenPort(64, 48, 1000);
    seen.selfStopPort.store(port);
    ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplayFreeSelf));
    for (int i = 0; i < 20; ++i)
        Feed(port, MakeFrame(10, 0));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_EQ(1, api.WaitRenderThreads(0, 5000));
    EXPECT_FALSE(api.State(port).handedOut);
    // All 512 ports can be handed out again, the freed one included.
    for (int i = 0; i < KINET_MAX_PORTS; ++i) {
        // A port that was not given back would leave 511 to hand out, and the call at i = 511
        // would fail.
        int p = -1;
        ASSERT_EQ(0, mgr->GetPort(&p)) << i;
    }
    EXPECT_EQ(0, seen.lateCalls.load());
}

TEST_F(VidoraThreads, ParallelFeedersOnSeveralPorts)
{
    constexpr int kPorts = 6;
    int ports[kPorts];
    for (int& p : ports) {
        p = OpenPort(32, 32, 1000, 4096);
        ASSERT_EQ(0, mgr->SetDisplayCallBack(p, OnDisplay));
        ASSERT_EQ(0, mgr->Play(p, nullptr));
    }
    std::vector<std::thread> feeders;
    std::atomic<int> refused{0};
    // p is captured by value because it names a different port in the next iteration, while the
    // thread is still running.
    for (int p : ports)
        feeders.emplace_back([&, p] {
            const auto f = MakeFrame(300, 0);
            for (int i = 0; i < 200; ++i) {
                // A refused frame is offered again until it is taken, so each port receives
                // exactly 200 frames, the number waited for below.
                while (mgr->InputData(p, f.data(), static_cast<int>(f.size())) != 0) {
                    refused.fetch_add(1);
                    std::this_thread::yield();
                }
                // The results are ignored: these queries are here to run alongside input and
                // rendering.
                mgr->GetSourceBufferRemain(p);
                mgr->GetBufferValue(p, 5);
            }
        });
    for (auto& t : feeders)
        t.join();
    for (int p : ports) {
        // Comes after the feeders are joined, so this call with no data follows the last of the
        // port's 200 frames.
        ASSERT_EQ(0, mgr->InputData(p, nullptr, -1));
        ASSERT_EQ(1, api.WaitFrames(p, 200, 10000));
        EXPECT_LT(mgr->GetSourceBufferRemain(p), 0);
    }
    EXPECT_GT(refused.load(), 0); // 4 KiB buffers: the feeders met full buffers
}

TEST_F(VidoraThreads, UnloadJoinsRenderThreads)
{
    // Counts the whole process, so it is taken before any port plays and serves as the baseline
    // for both later checks.
    const int before = kvproc::Threads();
    for (int i = 0; i < 3; ++i) {
        const int port = OpenPort(32, 32, 1000);
        ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnDisplay));
        Feed(port, MakeFrame(10, 0));
        ASSERT_EQ(0, mgr->Play(port, nullptr));
    }
    EXPECT_EQ(3, api.RenderThreads());
    // Exactly one thread per playing port: a helper thread started by Play would break this as
    // well.
    EXPECT_EQ(before + 3, kvproc::Threads());
    // Unload while the ports still play: the library joins its threads as it goes.
    ASSERT_TRUE(mgr->UnloadVidoraLib());
    EXPECT_FALSE(IsLoaded(file));
    EXPECT_EQ(before, kvproc::Threads());
}
