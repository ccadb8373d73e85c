// Many channels at once, and stops racing with losses, reconnections and deliveries.
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "common/SimFixture.h"
#include "session/ChannelSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace chantest;

namespace {

// Fills, drains and disturbs channels of three kinds from several threads at once, against a
// simulator that serves one streaming route, /c. The fixture shortens the waits, sets the route
// and hooks the recording callbacks, so a test only has to start channels, push frames or drop
// connections, and stop by handle. Handles index a separate table of 32 slots for each kind. One
// test loads all three tables and stops them from four threads, one stops channels at shifting
// moments after a loss, and one swaps the callbacks during delivery.
class ChannelsConcurrency : public SimPerTestFixture {
protected:
    void SetUp() override
    {
        // With a 50 ms reconnect wait, the 0 to 84 ms sleeps of the loss test fall before, around
        // and after the first attempt.
        KvSetTimeForTest(KvTime::ChannelReconnectMs, 50);
        KvSetTimeForTest(KvTime::AlarmChanReadWaitMs, 300);
        KvSetTimeForTest(KvTime::FishReadWaitMs, 2000);
        // A fatal assertion only leaves the function it stands in, so this wrapper is what stops
        // SetUp when the base fixture fails.
        ASSERT_NO_FATAL_FAILURE(SimPerTestFixture::SetUp());
        ASSERT_TRUE(sim->SetRoutes("[" + StreamRoute("/c") + "]"));
        HookCallbacks();
    }
    void TearDown() override
    {
        UnhookCallbacks();
        KvResetTimesForTest();
    }
};

TEST_F(ChannelsConcurrency, FullTablesReceiveTogetherAndStopTogether)
{
    const std::string url = sim->Url("/c");
    std::vector<int> alarm, fish, trans;
    for (int i = 0; i < 32; ++i) {
        alarm.push_back(KV_StartAlarmChan(url.c_str(), "", nullptr));
        fish.push_back(KV_StartFishListener(url.c_str(), "", nullptr));
        trans.push_back(KV_StartAlarmTrans(url.c_str(), "", nullptr, OnTrans, nullptr));
        // Each kind numbers its own channels from 0, so the same i is expected three times. The
        // per-handle counts below rely on it.
        ASSERT_EQ(alarm.back(), i);
        ASSERT_EQ(fish.back(), i);
        ASSERT_EQ(trans.back(), i);
    }
    // Cleared so that the 0 read below shows that a full table returns -1 without setting an
    // error.
    SetSDKLastError(0);
    EXPECT_EQ(KV_StartAlarmChan(url.c_str(), "", nullptr), -1);
    EXPECT_EQ(KV_StartFishListener(url.c_str(), "", nullptr), -1);
    EXPECT_EQ(KV_StartAlarmTrans(url.c_str(), "", nullptr, OnTrans, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 0);
    ASSERT_TRUE(WaitChannels(*sim, 96));
    // Every channel gets the same frames: alarm channels take the alarm and the light, fisheye
    // listeners the fisheye record, alarm streams all the bytes.
    ASSERT_TRUE(Push(*sim,
                     R"([{"kind":"alarm","seed":2,"pictures":[20000,30000]},{"kind":"light"},)"
                     R"({"kind":"fish","info":3,"data_hex":"00000002"}])",
                     R"(,"all":true,"repeat":5)"));
    // 32 channels take 2 frames in each of 5 repeats, 320 messages; the fisheye listeners take 1
    // each, 160.
    ASSERT_TRUE(Dvr().WaitFor(32 * 10, 10000));
    ASSERT_TRUE(Fish().WaitFor(32 * 5, 10000));
    // The total alone could hide one channel served twice and another missed, so alarms are
    // counted by handle.
    std::vector<int> perChannel(32, 0);
    for (const Got& g : Dvr().Snapshot())
        if (g.command == KV_ALARM_INFO)
            ++perChannel.at(static_cast<size_t>(g.handle));
    for (int n : perChannel)
        EXPECT_EQ(n, 5);

    std::vector<std::thread> stops;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Thread t stops t, t + 4, t + 8 and so on, so thread 1 takes 1 to 29 and no handle is
        // stopped twice. t is captured by value because the loop goes on changing it.
        stops.emplace_back([&, t] {
            for (int i = t; i < 32; i += 4) {
                failures += KV_StopAlarmChan(alarm[static_cast<size_t>(i)]) != 0;
                failures += KV_StopFishListener(fish[static_cast<size_t>(i)]) != 0;
                failures += KV_StopAlarmTrans(trans[static_cast<size_t>(i)]) != 0;
            }
        });
    }
    for (auto& s : stops)
        s.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(KV_StopAlarmChan(0), -1);
}

// Stops at every moment of a loss: while the receive thread reports it, while the reconnect
// thread waits, attempts or has just started a new receive thread.
TEST_F(ChannelsConcurrency, StopsRaceWithLossAndReconnection)
{
    const std::string url = sim->Url("/c");
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        // 24 rounds give each kind eight.
        const int kind = i % 3;
        int h = kind == 0   ? KV_StartAlarmChan(url.c_str(), "", nullptr)
                : kind == 1 ? KV_StartFishListener(url.c_str(), "", nullptr)
                            : KV_StartAlarmTrans(url.c_str(), "", nullptr, OnTrans, nullptr);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(Drop(*sim));
        // Steps of 7 ms wrap at 90: round 12 sleeps 84 ms, round 13 sleeps 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 90));
        const auto t = Clock::now();
        const int r = kind == 0 ? KV_StopAlarmChan(h) : kind == 1 ? KV_StopFishListener(h) : KV_StopAlarmTrans(h);
        EXPECT_EQ(r, 0);
        // Well under the 2000 ms fisheye read wait, so a stop that sat out that wait would fail.
        EXPECT_LT(MsSince(t), 500);
    }
}

// Callbacks replaced and removed while frames arrive.
TEST_F(ChannelsConcurrency, CallbacksChangeWhileFramesArrive)
{
    const std::string url = sim->Url("/c");
    const int a = KV_StartAlarmChan(url.c_str(), "", nullptr);
    const int f = KV_StartFishListener(url.c_str(), "", nullptr);
    ASSERT_GE(a, 0);
    ASSERT_GE(f, 0);
    ASSERT_TRUE(WaitChannels(*sim, 2));
    std::atomic<bool> done{false};
    // A frame may meet either a null callback or the recording one, so the test counts no
    // deliveries and only asks that the stops succeed.
    std::thread flipper([&] {
        while (!done.load()) {
            KV_SetDVRMessageCallBack(nullptr);
            KV_SetFishMsgCallBack(nullptr);
            KV_SetDVRMessageCallBack(OnDvr);
            KV_SetFishMsgCallBack(OnFish);
        }
    });
    ASSERT_TRUE(Push(*sim, R"([{"kind":"light"},{"kind":"fish","info":3,"data_hex":"00000002"}])",
                     R"(,"all":true,"repeat":200)"));
    // Must come before the join, which would otherwise wait for a loop that never ends.
    done = true;
    flipper.join();
    EXPECT_EQ(KV_StopAlarmChan(a), 0);
    EXPECT_EQ(KV_StopFishListener(f), 0);
}

} // namespace
