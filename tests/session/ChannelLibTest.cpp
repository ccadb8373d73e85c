// The three channels through libKorvantis.so with the library's own times: records, raw bytes
// and keep-alives, and one loss with the real 15-second reconnection.
#include "common/SimFixture.h"
#include "session/ChannelSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace chantest;

namespace {

// Drives the three kinds of channel through the exported functions with the library's default
// waits. The fixture gives each test its own simulator, sets the channel routes and hooks the
// recording callbacks. A test starts a channel, waits until the device holds it, pushes frames or
// drops the connection, and then reads what the callbacks recorded. That wait has to come before a
// push, since the frames need an open channel to travel on.
class ChannelsLib : public SimPerTestFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimPerTestFixture::SetUp());
        ASSERT_TRUE(sim->SetRoutes(ChannelRoutes()));
        HookCallbacks();
    }
    void TearDown() override { UnhookCallbacks(); }
};

TEST_F(ChannelsLib, RecordsRawBytesAndKeepAlives)
{
    const int a = KV_StartAlarmChan(sim->Url("/alarm").c_str(), "YWRtaW46MTIzNDU=", "<A/>");
    ASSERT_GE(a, 0) << KV_GetLastError();
    ASSERT_TRUE(WaitChannels(*sim, 1));
    oracle::AlarmSpec alarm;
    alarm.seed = 21;
    // Must match the pushed text below, as the expected record is built from this spec. The first
    // picture is far larger than the reader's initial buffer, and the second is empty.
    alarm.pictures = {200000, 0, 1000};
    ASSERT_TRUE(Push(*sim,
                     R"([{"kind":"keepalive"},{"kind":"alarm","seed":21,"pictures":[200000,0,1000]},)"
                     R"({"kind":"keepalive"},{"kind":"traffic","seed":8},{"kind":"light","type":991,"seed":1}])"));
    // Five frames go out and three messages come back, because the two keep-alives produce none.
    ASSERT_TRUE(Dvr().WaitFor(3, 5000));
    std::vector<Got> got = Dvr().Snapshot();
    ExpectAlarm(got[0], alarm);
    const oracle::Bytes traffic = oracle::NetTraffic(8);
    TRAFFIC_INFO_RECORD want = oracle::HostTraffic(traffic.data());
    ASSERT_EQ(got[1].length, 368);
    EXPECT_EQ(0, std::memcmp(got[1].data.data(), &want, 368));
    EXPECT_EQ(got[2].command, KV_DIRECTION_LIGHT_INFO);
    // A light record is handed over as the 24 bytes that the device sent.
    EXPECT_EQ(got[2].data, oracle::Fill(24, 1));

    const int f = KV_StartFishListener(sim->Url("/fish").c_str(), "", nullptr);
    ASSERT_GE(f, 0);
    ASSERT_TRUE(WaitChannels(*sim, 2));
    ASSERT_TRUE(Push(*sim, R"([{"kind":"keepalive"},{"kind":"heartbeat"},)"
                           R"({"kind":"fish","value":3,"info":2,"data_hex":"01f403e8"}])"));
    ASSERT_TRUE(Fish().WaitFor(1, 5000));
    FISH_INFO_RECORD rec;
    std::memcpy(&rec, Fish().Snapshot()[0].data.data(), sizeof rec);
    EXPECT_EQ(oracle::V(rec.dwInfoType), 2u);
    // The 4 bytes sent hold two 16-bit values, which become two 4-byte floats.
    EXPECT_EQ(oracle::V(rec.dwDataLen), 8u);

    // Only the address matters: the callback must get back the same pointer that was given at the
    // start.
    int user = 7;
    const int t = KV_StartAlarmTrans(sim->Url("/stream").c_str(), "", nullptr, OnTrans, &user);
    ASSERT_GE(t, 0);
    ASSERT_TRUE(WaitChannels(*sim, 3));
    ASSERT_TRUE(Push(*sim, R"([{"kind":"raw","hex":"00010203"}])"));
    ASSERT_TRUE(Trans().WaitFor(1, 5000));
    EXPECT_EQ(Trans().Snapshot()[0].data, (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_EQ(Trans().Snapshot()[0].user, &user);

    EXPECT_EQ(KV_StopAlarmChan(a), 0);
    EXPECT_EQ(KV_StopFishListener(f), 0);
    EXPECT_EQ(KV_StopAlarmTrans(t), 0);
}

// One test with the real times: the loss is told at once, the reconnection 15 s later.
TEST_F(ChannelsLib, LossReconnectsAfterFifteenSeconds)
{
    const int a = KV_StartAlarmChan(sim->Url("/alarm").c_str(), "", nullptr);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(WaitChannels(*sim, 1));
    // Taken before the drop, so the measured times include the drop itself.
    const auto lostAt = Clock::now();
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(1, 2000));
    EXPECT_EQ(Dvr().Snapshot()[0].command, KV_ALARM_CHAN_EXCEPTION);
    // Uses the time stored with the message, so a delay in this thread does not count.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Dvr().Snapshot()[0].at - lostAt).count(), 1000);
    ASSERT_TRUE(Dvr().WaitFor(2, 20000));
    const Got back = Dvr().Snapshot()[1];
    EXPECT_EQ(back.command, KV_ALARM_CHAN_RECONNECTED);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(back.at - lostAt).count();
    // 100 ms of tolerance below the 15 s, and 2 s above for the connection itself.
    EXPECT_GE(ms, 14900);
    EXPECT_LT(ms, 17000);
    // Counts the channels opened so far, not those still open: the first one and its reconnection.
    ASSERT_TRUE(WaitChannels(*sim, 2));
    const auto t = Clock::now();
    EXPECT_EQ(KV_StopAlarmChan(a), 0);
    // A stop must end the running read instead of waiting for it to time out.
    EXPECT_LT(MsSince(t), 100);
}

} // namespace
