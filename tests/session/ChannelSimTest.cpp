// The alarm channel, the alarm stream and the fisheye listener against the device simulator,
// through their exports, with the channel times shortened through the internal time table.
#include "core/KvErrors.h"
#include "core/SessionTables.h"
#include "core/Timeouts.h"
#include "session/AlarmChanSession.h"
#include "common/SimFixture.h"
#include "session/ChannelSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace chantest;

namespace {

// Runs the alarm channel, the fisheye listener and the alarm stream through their exported
// functions against a device simulator, from the start request to the stop. The fixture shortens
// the waits, clears what the previous test left and notes how many channels the simulator has
// opened, so tests count from there. A test sets routes, starts a channel, waits until the device
// holds it, then pushes frames or drops it and compares the callbacks' records with the oracle.
// Later tests cover refusals, retries and stops in each state, also from inside a callback.
constexpr int kReconnectMs = 400;
// Six such waits in a row without a frame end an alarm channel, so a test that stays silent for
// about 1800 ms gets a loss message.
constexpr int kAlarmReadMs = 300;

// Shared setup for these tests. Requests are cleared for each test, so request counts are
// absolute, while channel counts are relative to base.
class Channels : public SimFixture {
protected:
    void SetUp() override
    {
        // Comes first because the steps below use sim, and fatal because they would be pointless
        // without it.
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        KvSetTimeForTest(KvTime::ChannelReconnectMs, kReconnectMs);
        KvSetTimeForTest(KvTime::AlarmChanReadWaitMs, kAlarmReadMs);
        KvSetTimeForTest(KvTime::FishReadWaitMs, 600);
        KvSetTimeForTest(KvTime::AlarmTransReadWaitMs, 300);
        KvSetTimeForTest(KvTime::HttpErrorBodyWaitMs, 200);
        // Channels of the previous test are gone on the device's side too.
        for (int i = 0; i < 200 && LiveChannels(*sim) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(sim->SetRoutes(ChannelRoutes()));
        ASSERT_TRUE(sim->ClearRequests());
        // Read only after the old channels are gone and before this test starts its own.
        base = OpenedChannels(*sim);
        HookCallbacks();
    }
    void TearDown() override
    {
        UnhookCallbacks();
        // The time table outlives the fixture, so shortened waits would carry over into the next
        // test.
        KvResetTimesForTest();
    }
    std::string Url(const char* path) { return sim->Url(path); }
    // Opens a channel and waits until the device holds it.
    int OpenAlarm(const char* xml = "<AlarmChannel/>", const char* path = "/alarm")
    {
        int h = KV_StartAlarmChan(Url(path).c_str(), "YWRtaW46MTIzNDU=", xml);
        // Not an ASSERT, which can't be used in a function that returns a value. Callers that
        // depend on the handle check it again.
        EXPECT_GE(h, 0) << KV_GetLastError();
        EXPECT_TRUE(WaitChannels(*sim, base + 1));
        return h;
    }

    // Channels the simulator had opened before this test. base + 1 is the test's first channel and
    // base + 2 its reconnection or second one, because the count does not fall when a channel
    // closes.
    int base = 0;
};

const uint16_t kRect[4] = {0, 250, 500, 1000};

// Writes a spec as the simulator's frame description, so that one spec drives both the device and
// the expected record. lengthField is not passed on.
std::string AlarmJson(const oracle::AlarmSpec& s)
{
    std::string j = R"({"kind":"alarm","seed":)" + std::to_string(s.seed) + R"(,"pictures":[)";
    // The comma goes before every length but the first: {100, 200} becomes [100,200].
    for (size_t i = 0; i < s.pictures.size(); ++i)
        j += (i ? "," : "") + std::to_string(s.pictures[i]);
    j += "]";
    // Left out at -1, where the oracle counts the pictures itself.
    if (s.count >= 0)
        j += R"(,"count":)" + std::to_string(s.count);
    // The text is fixed to the values of kRect, so a spec with another rectangle would not match
    // its frame.
    if (s.rect)
        j += R"(,"rect":[0,250,500,1000])";
    return j + "}";
}

// ---- alarm channel records -------------------------------------------------------------------

TEST_F(Channels, AlarmChannelDeliversEveryRecordByTheTables)
{
    const int h = OpenAlarm();
    ASSERT_GE(h, 0);
    std::string req = sim->Request();
    // rfind from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(req.rfind("PUT /alarm HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/xml"), std::string::npos);
    EXPECT_NE(req.find("Connection: keep-alive"), std::string::npos);
    // The empty line before it shows that the body follows the head directly.
    EXPECT_NE(req.find("\r\n\r\n<AlarmChannel/>"), std::string::npos);

    oracle::AlarmSpec alarm;
    alarm.seed = 3;
    alarm.pictures = {100, 200};
    alarm.rect = kRect;
    oracle::AlarmSpec six;
    six.seed = 250;
    // The pictures add up to 32010 bytes, so the frame outgrows the initial buffer, and the empty
    // third one must not shift those behind it.
    six.pictures = {1, 2000, 0, 30000, 4, 5};
    ASSERT_TRUE(Push(*sim, "[" + AlarmJson(alarm) + R"(,{"kind":"traffic","seed":5},)" +
                               R"({"kind":"light","type":990,"seed":7},{"kind":"light","type":991,"seed":9},)" +
                               AlarmJson(six) + "]"));
    ASSERT_TRUE(Dvr().WaitFor(5, 5000));
    std::vector<Got> got = Dvr().Snapshot();
    for (const Got& g : got)
        EXPECT_EQ(g.handle, h);
    ExpectAlarm(got[0], alarm);
    EXPECT_EQ(got[0].length, 1160);
    // Offsets from the start of the message: the first picture follows the 860-byte record, and
    // the second follows 100 bytes later.
    EXPECT_EQ(got[0].picOffset[0], 860);
    EXPECT_EQ(got[0].picOffset[1], 960);

    ASSERT_EQ(got[1].command, KV_TRAFFIC_INFO);
    ASSERT_EQ(got[1].length, 368);
    const oracle::Bytes traffic = oracle::NetTraffic(5);
    TRAFFIC_INFO_RECORD wantTraffic = oracle::HostTraffic(traffic.data());
    EXPECT_EQ(0, std::memcmp(got[1].data.data(), &wantTraffic, 368));

    // Type 990 gives the lane command and 991 the direction command; the record has the same
    // 24-byte form in both.
    for (int i = 2; i < 4; ++i) {
        ASSERT_EQ(got[i].command, i == 2 ? KV_LANE_LIGHT_INFO : KV_DIRECTION_LIGHT_INFO);
        ASSERT_EQ(got[i].length, 24);
        EXPECT_EQ(got[i].data, oracle::Fill(24, i == 2 ? 7 : 9));
    }
    ExpectAlarm(got[4], six);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
    // The first stop frees the handle, so the second finds no channel.
    EXPECT_EQ(KV_StopAlarmChan(h), -1);
}

// The good light frame at the end is the marker: it only arrives if the reader kept in step
// through all the bad frames and none of them cost the channel.
TEST_F(Channels, KeepAlivesAndMalformedFramesAreDropped)
{
    // Without a body the request must not carry a content type either.
    const int h = OpenAlarm(nullptr);
    ASSERT_GE(h, 0);
    std::string req = sim->Request();
    EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;

    oracle::AlarmSpec tooMany;
    tooMany.pictures = {1};
    tooMany.count = 7;
    // The frame cut to 800 bytes has the whole 756-byte record but just 44 of its 100 picture
    // bytes. The two frames of unknown type are well formed, and are dropped for their type alone.
    const std::string frames = std::string("[") + R"({"kind":"keepalive"},{"kind":"keepalive"},)" +
                               R"({"kind":"raw","hex":"00000002"},)" +     // below 4: the next 4 bytes are a length
                               R"({"kind":"raw","hex":"00000006aabb"},)" + // type incomplete
                               R"({"kind":"alarm","length_field":700},)" + // wrong record length
                               R"({"kind":"alarm","truncate":500},)" +     // record shorter than 756
                               AlarmJson(tooMany) + "," +                  // count above 6
                               R"({"kind":"alarm","pictures":[100],"truncate":800},)" + // picture past the frame
                               R"({"kind":"traffic","truncate":367},{"kind":"traffic","length_field":300},)" +
                               R"({"kind":"light","truncate":23},)" +
                               R"({"kind":"frame","type":2,"hex":"01020304"},{"kind":"frame","type":12345,"hex":""},)" +
                               R"({"kind":"light","type":991,"seed":11}])";
    ASSERT_TRUE(Push(*sim, frames));
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    // Leaves time for a wrongly delivered message to show before the exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Got> got = Dvr().Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, KV_DIRECTION_LIGHT_INFO);
    EXPECT_EQ(got[0].data, oracle::Fill(24, 11));
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

TEST_F(Channels, WithoutCallbackFramesAreReadAndDropped)
{
    const int h = OpenAlarm();
    KV_SetDVRMessageCallBack(nullptr);
    ASSERT_TRUE(Push(*sim, R"([{"kind":"alarm","pictures":[10]},{"kind":"light"}])"));
    // The first two frames must be read while no callback is set; otherwise they could still reach
    // the one set again below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    KV_SetDVRMessageCallBack(OnDvr);
    ASSERT_TRUE(Push(*sim, R"([{"kind":"light","seed":4}])"));
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    // The first recorded message is the one pushed after the callback returned, so earlier frames
    // were not kept for later.
    EXPECT_EQ(Dvr().Snapshot()[0].data, oracle::Fill(24, 4));
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

TEST_F(Channels, BufferGrowsForALargeFrameAndKeepsItsSizeAcrossReconnection)
{
    const int h = OpenAlarm();
    // Direct access to the session, valid only until the stop below frees it.
    CAlarmChanSession* s = g_AlarmChanMgr.GetSession(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Core().BufferSize(), 2048u);
    // 5000 bytes in all: 8 of frame head, 756 of record, 4236 of picture.
    ASSERT_TRUE(Push(*sim, R"([{"kind":"alarm","pictures":[4236]}])"));
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    // The frame's 5000 bytes plus 2048.
    EXPECT_EQ(s->Core().BufferSize(), 7048u);
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(WaitChannels(*sim, base + 2));
    ASSERT_TRUE(Push(*sim, R"([{"kind":"light"}])"));
    // Four messages by now: the alarm, the loss, the reconnection and the light.
    ASSERT_TRUE(Dvr().WaitFor(4, 5000));
    // Back at 2048 would mean that the reconnection had made a new buffer.
    EXPECT_EQ(s->Core().BufferSize(), 7048u);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

// ---- losses and reconnection ------------------------------------------------------------------

TEST_F(Channels, LossGivesMessageFourThenReconnectsWithTheSameRequest)
{
    // Texts longer than 255 characters go out whole again.
    const std::string xml = "<AlarmChannel>" + std::string(300, 'x') + "</AlarmChannel>";
    // Both the path and the body are over 255 characters, so a copy kept in a short fixed buffer
    // would show in the second request.
    const int h = OpenAlarm(xml.c_str(), ("/alarm?" + std::string(300, 'q')).c_str());
    const std::string first = sim->Request();
    EXPECT_NE(first.find(xml), std::string::npos);
    const auto lostAt = Clock::now();
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(2, 5000));
    std::vector<Got> got = Dvr().Snapshot();
    EXPECT_EQ(got[0].command, KV_ALARM_CHAN_EXCEPTION);
    // Messages about the channel's state carry no record: a null pointer and length 0.
    EXPECT_TRUE(got[0].dataNull);
    EXPECT_EQ(got[0].length, 0);
    EXPECT_EQ(got[1].command, KV_ALARM_CHAN_RECONNECTED);
    EXPECT_EQ(got[1].handle, h);
    const long long after = std::chrono::duration_cast<std::chrono::milliseconds>(got[1].at - lostAt).count();
    // The reconnect wait must really pass, with 50 ms of tolerance. The upper bound leaves 1500 ms
    // for connecting.
    EXPECT_GE(after, kReconnectMs - 50);
    EXPECT_LT(after, kReconnectMs + 1500);
    // The whole request text is compared, so head lines, authorisation and body must all be the
    // same.
    EXPECT_EQ(sim->Request(), first);
    ASSERT_TRUE(WaitChannels(*sim, base + 2));
    ASSERT_TRUE(Push(*sim, R"([{"kind":"light","seed":2}])"));
    ASSERT_TRUE(Dvr().WaitFor(3, 5000));
    EXPECT_EQ(Dvr().Snapshot()[2].command, KV_LANE_LIGHT_INFO);

    // A loss right after the reconnection is reported again.
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(5, 5000));
    got = Dvr().Snapshot();
    // Entries 0 to 2 belong to the first loss, so the second loss and its reconnection are 3 and
    // 4.
    EXPECT_EQ(got[3].command, KV_ALARM_CHAN_EXCEPTION);
    EXPECT_EQ(got[4].command, KV_ALARM_CHAN_RECONNECTED);
    EXPECT_EQ(Dvr().CountOf(KV_ALARM_CHAN_EXCEPTION), 2u);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

TEST_F(Channels, FiveFailedReadsThenAFrameKeepTheChannelTheSixthLosesIt)
{
    // Set before the channel opens, so that its first read already uses it.
    KvSetTimeForTest(KvTime::AlarmChanReadWaitMs, 500);
    const int h = OpenAlarm();
    // Waits end at about 510, 1020, 1530, 2040 and 2550 ms; the sixth at 3060 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    // At 2800 ms five waits have failed and the sixth is running, so this frame comes just in time
    // and must set the count of failures back to zero.
    ASSERT_TRUE(Push(*sim, R"([{"kind":"light"}])"));
    const auto framed = Clock::now();
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    EXPECT_EQ(Dvr().Snapshot()[0].command, KV_LANE_LIGHT_INFO);
    ASSERT_TRUE(Dvr().WaitFor(2, 8000));
    const Got lost = Dvr().Snapshot()[1];
    EXPECT_EQ(lost.command, KV_ALARM_CHAN_EXCEPTION);
    const long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(lost.at - framed).count();
    // Six full waits after the frame, 3000 ms less 100 of tolerance. Had the count not been reset,
    // the loss would have come about 260 ms after the frame.
    EXPECT_GE(quiet, 6 * 500 - 100);
    EXPECT_EQ(Dvr().CountOf(KV_ALARM_CHAN_EXCEPTION), 1u);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

// The first four bytes give a length of 0x01000001, 16777217, which is over the bound. The reader
// can't tell where the next frame begins, so the channel is given up as lost and not just the
// frame.
TEST_F(Channels, FrameOverTheBoundIsALoss)
{
    const int h = OpenAlarm();
    ASSERT_TRUE(Push(*sim, R"([{"kind":"raw","hex":"01000001000000aa"}])"));
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    EXPECT_EQ(Dvr().Snapshot()[0].command, KV_ALARM_CHAN_EXCEPTION);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

// ---- refusals ---------------------------------------------------------------------------------

const char kStatusBody[] = "<?xml version=\\\"1.0\\\"?><ResponseStatus><statusCode>4</statusCode>"
                           "<subStatusCode>lowPrivilege</subStatusCode></ResponseStatus>";

// All three kinds meet the same 401 with the same body. The alarm channel and the fisheye listener
// take their error from the body, where status code 4 with lowPrivilege becomes 403, while the
// alarm stream reports the HTTP status.
TEST_F(Channels, StartRefusalsFollowEachKindsRule)
{
    ASSERT_TRUE(sim->SetRoutes(std::string(R"([{"path":"*","status":401,"body":")") + kStatusBody + "\"}]"));
    // Cleared so that the text found below must come from this start.
    SetHTTPLastError(nullptr);
    EXPECT_EQ(KV_StartAlarmChan(Url("/alarm").c_str(), "", nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 403); // the device's status code from the body
    char text[256] = {};
    // One byte less than the array, which was zeroed, so the text is terminated in any case.
    EXPECT_GT(KV_GetHTTPErrorInfo(text, sizeof text - 1), -1);
    EXPECT_NE(std::string(text).find("lowPrivilege"), std::string::npos);

    EXPECT_EQ(KV_StartFishListener(Url("/fish").c_str(), "", nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 403);

    // Cleared again, so that the -1 below shows that the stream's refusal stored no text.
    SetHTTPLastError(nullptr);
    EXPECT_EQ(KV_StartAlarmTrans(Url("/stream").c_str(), "", nullptr, OnTrans, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 401); // the HTTP status; the body is not read
    EXPECT_EQ(KV_GetHTTPErrorInfo(text, sizeof text), -1);
}

TEST_F(Channels, ReconnectionRefusedWith403EndsWithMessageSix)
{
    const int h = OpenAlarm();
    // Set before the drop, so that the first reconnection already meets the 403.
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/alarm","status":403,"body":"no"}])"));
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(2, 5000));
    std::vector<Got> got = Dvr().Snapshot();
    EXPECT_EQ(got[0].command, KV_ALARM_CHAN_EXCEPTION);
    EXPECT_EQ(got[1].command, KV_ALARM_CHAN_FORBIDDEN);
    EXPECT_TRUE(got[1].dataNull);
    // Three reconnect waits without a new request show that the attempts have ended, not just
    // paused.
    const int requests = sim->RequestCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReconnectMs));
    EXPECT_EQ(sim->RequestCount(), requests);
    EXPECT_EQ(Dvr().Count(), 2u);
    const auto t = Clock::now();
    // The channel has given up, but its handle stays in use until it is stopped.
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
    EXPECT_LT(MsSince(t), 100);
}

TEST_F(Channels, ReconnectionRefusedWith401IsRetried)
{
    const int h = OpenAlarm();
    // The first route answers twice and is then used up, so the third attempt reaches the
    // streaming route.
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/alarm","status":401,"times":2},)" + StreamRoute("/alarm") + "]"));
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(2, 10000));
    std::vector<Got> got = Dvr().Snapshot();
    EXPECT_EQ(got[0].command, KV_ALARM_CHAN_EXCEPTION);
    EXPECT_EQ(got[1].command, KV_ALARM_CHAN_RECONNECTED);
    EXPECT_EQ(sim->RequestCount(), 4); // the start, two refusals, the reconnection
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
}

// Like the alarm channel, the listener stops trying after a 403, but neither callback is told.
// Only the request count shows it.
TEST_F(Channels, FisheyeReconnectionRefusedWith403EndsSilently)
{
    const int h = KV_StartFishListener(Url("/fish").c_str(), "", nullptr);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitChannels(*sim, base + 1));
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/fish","status":403}])"));
    ASSERT_TRUE(Drop(*sim));
    // The start and the refused reconnection.
    ASSERT_TRUE(sim->WaitRequests(2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReconnectMs));
    EXPECT_EQ(sim->RequestCount(), 2);
    EXPECT_EQ(Fish().Count(), 0u);
    EXPECT_EQ(Dvr().Count(), 0u);
    EXPECT_EQ(KV_StopFishListener(h), 0);
}

// The stream has no answer that ends its attempts: after two 403s it opens again at the third.
TEST_F(Channels, AlarmStreamRetriesEvenA403)
{
    const int h = KV_StartAlarmTrans(Url("/stream").c_str(), "", nullptr, OnTrans, nullptr);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitChannels(*sim, base + 1));
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/stream","status":403,"times":2},)" + StreamRoute("/stream") + "]"));
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(WaitChannels(*sim, base + 2, 10000));
    // The start, two refusals and the reconnection that succeeds.
    EXPECT_EQ(sim->RequestCount(), 4);
    EXPECT_EQ(KV_StopAlarmTrans(h), 0);
}

// ---- arguments ----------------------------------------------------------------------------------

TEST_F(Channels, ArgumentsAreChecked)
{
    // Cleared before the checks, so that each code read comes from the call just made and not from
    // an earlier one.
    SetSDKLastError(0);
    EXPECT_EQ(KV_StartAlarmChan(nullptr, "", ""), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_StartFishListener(nullptr, "", ""), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_StartFishListener(Url("/fish").c_str(), nullptr, ""), -1);
    // A fisheye listener without an authorisation text is refused but sets no error, unlike the
    // alarm stream below.
    EXPECT_EQ(KV_GetLastError(), 0);
    EXPECT_EQ(KV_StartAlarmTrans(Url("/stream").c_str(), nullptr, nullptr, OnTrans, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_StartAlarmTrans(nullptr, "", nullptr, OnTrans, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    // None of the refused calls got as far as the device.
    EXPECT_EQ(sim->RequestCount(), 0);
    // Below the table, just past its 32 slots, and inside it but unused.
    for (int bad : {-1, 32, 5}) {
        EXPECT_EQ(KV_StopAlarmChan(bad), -1);
        EXPECT_EQ(KV_StopAlarmTrans(bad), -1);
        EXPECT_EQ(KV_StopFishListener(bad), -1);
    }
    // The two setters report success differently, 1 here and 0 for the fisheye callback.
    EXPECT_EQ(KV_SetDVRMessageCallBack(OnDvr), 1);
    EXPECT_EQ(KV_SetFishMsgCallBack(OnFish), 0);
    // A device that is not there: the connect error.
    EXPECT_EQ(KV_StartAlarmChan("http://127.0.0.1:1/alarm", "", nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_NETWORK_CONNECT);
}

// ---- fisheye listener ---------------------------------------------------------------------------

TEST_F(Channels, FisheyeListenerDeliversItsRecords)
{
    const int h = KV_StartFishListener(Url("/fish").c_str(), "YWRtaW46MTIzNDU=", nullptr);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitChannels(*sim, base + 1));
    EXPECT_EQ(sim->Request().rfind("GET /fish HTTP/1.1\r\n", 0), 0u);
    // 136 hex digits are 68 bytes. 0044 is the size 68, and digits 8 and 9 are byte 4, the stream
    // type.
    std::string stream68(136, '0');
    stream68.replace(0, 4, "0044");
    stream68.replace(8, 2, "03");
    // Four good records with bad ones between them: an inner size of 64, a mode of 5 bytes, data
    // cut to 2 of its 4 bytes (82 less the 80 fixed ones) and an unknown type. The good one at the
    // end proves that the listener got past them.
    ASSERT_TRUE(Push(*sim, std::string("[") + R"({"kind":"heartbeat"},{"kind":"keepalive"},)" +
                               R"({"kind":"fish","value":7,"info":3,"data_hex":"00000005"},)" +
                               R"({"kind":"fish","value":8,"info":2,"data_hex":"01f403e8"},)" +
                               R"({"kind":"fish","value":9,"info":1,"data_hex":")" + stream68 + R"("},)" +
                               R"({"kind":"fish","value":9,"info":1,"data_hex":"0040)" + stream68.substr(4) + R"("},)" +
                               R"({"kind":"fish","info":3,"data_hex":"0000000500"},)" +
                               R"({"kind":"fish","info":3,"data_hex":"00000005","truncate":82},)" +
                               R"({"kind":"fish","info":9,"data_hex":"00000005"},)" +
                               R"({"kind":"fish","value":10,"info":3,"data_hex":"ffffffff"}])"));
    ASSERT_TRUE(Fish().WaitFor(4, 5000));
    // A wrongly accepted record would show up in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Got> got = Fish().Snapshot();
    ASSERT_EQ(got.size(), 4u);
    struct Want {
        uint32_t value, info, length;
    } want[] = {{7, 3, 4}, {8, 2, 8}, {9, 1, 68}, {10, 3, 4}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].command, 2);
        EXPECT_EQ(got[i].handle, h);
        EXPECT_EQ(got[i].length, 80);
        FISH_INFO_RECORD r;
        std::memcpy(&r, got[i].data.data(), sizeof r);
        EXPECT_EQ(oracle::V(r.dwValue), want[i].value);
        EXPECT_EQ(oracle::V(r.dwInfoType), want[i].info);
        EXPECT_EQ(oracle::V(r.dwDataLen), want[i].length);
        // The data block must have the length that the record states, which is its host size.
        EXPECT_EQ(got[i].block.size(), want[i].length);
    }
    int mode;
    std::memcpy(&mode, got[0].block.data(), 4);
    EXPECT_EQ(mode, 5);
    FISH_VALUE_PAIR pair;
    std::memcpy(&pair, got[1].block.data(), 8);
    EXPECT_EQ(oracle::V(pair.fValue1), 0.5f);
    EXPECT_EQ(oracle::V(pair.fValue2), 1.0f);
    FISH_STREAM_SWITCH sw;
    std::memcpy(&sw, got[2].block.data(), 68);
    EXPECT_EQ(oracle::V(sw.dwSize), 68u);
    EXPECT_EQ(oracle::V(sw.byStreamType), 3);
    std::memcpy(&mode, got[3].block.data(), 4);
    // The mode is a signed 32-bit value, so ffffffff arrives as -1.
    EXPECT_EQ(mode, -1);
    EXPECT_EQ(KV_StopFishListener(h), 0);
}

// One read wait without data is enough for the fisheye listener to count as lost, where the alarm
// channel bears five. Nothing is dropped here; silence alone causes the reconnection.
TEST_F(Channels, FisheyeListenerReconnectsAfterOneQuietWait)
{
    const int h = KV_StartFishListener(Url("/fish").c_str(), "", "<Fish/>");
    ASSERT_GE(h, 0);
    const auto t = Clock::now();
    ASSERT_TRUE(WaitChannels(*sim, base + 2, 5000));
    // One 600 ms read wait and one 400 ms reconnect wait, less 100 ms of tolerance.
    EXPECT_GE(MsSince(t), 600 + kReconnectMs - 100);
    EXPECT_EQ(sim->Request(0), sim->Request(1));
    ASSERT_TRUE(Push(*sim, R"([{"kind":"fish","value":1,"info":3,"data_hex":"00000001"}])"));
    ASSERT_TRUE(Fish().WaitFor(1, 5000));
    // The loss and the reconnection are not announced through the alarm callback.
    EXPECT_EQ(Dvr().Count(), 0u);
    EXPECT_EQ(KV_StopFishListener(h), 0);
}

// ---- alarm stream -----------------------------------------------------------------------------

TEST_F(Channels, AlarmStreamDeliversBytesAsTheyComeAndSurvivesSilence)
{
    // Never read; its address is the user value that must come back with each piece.
    int user = 0;
    const int h = KV_StartAlarmTrans(Url("/stream").c_str(), "YWRtaW46MTIzNDU=", nullptr, OnTrans, &user);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitChannels(*sim, base + 1));
    EXPECT_EQ(sim->Request().rfind("GET /stream HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(Push(*sim, R"([{"kind":"raw","text":"0123456789"}])"));
    ASSERT_TRUE(Trans().WaitFor(1, 5000));
    Got g = Trans().Snapshot()[0];
    EXPECT_EQ(g.length, 10);
    EXPECT_EQ(std::string(g.data.begin(), g.data.end()), "0123456789");
    EXPECT_TRUE(g.terminated);
    EXPECT_EQ(g.user, &user);

    // Several quiet read waits end nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The count of opened channels would have grown if the silence had led to a reconnection.
    EXPECT_EQ(OpenedChannels(*sim), base + 1);
    // What the simulator is expected to send for a raw frame of this size: the letters a to z over
    // and over.
    std::string big;
    for (int i = 0; i < 300000; ++i)
        big += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(Push(*sim, R"([{"kind":"raw","size":300000}])"));
    // The number of pieces is not known beforehand, so this polls for the total of bytes, for
    // about 5 s at most.
    for (int i = 0; i < 500; ++i) {
        size_t n = 0;
        for (const Got& x : Trans().Snapshot())
            n += x.data.size();
        if (n >= 10 + big.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string all;
    for (const Got& x : Trans().Snapshot()) {
        // One delivery holds at most 204800 bytes, so the 300000 need at least two.
        EXPECT_LE(x.length, 204800);
        all.append(x.data.begin(), x.data.end());
    }
    // Joined in the order received, the pieces must give the stream without a gap, a repeat or a
    // swap.
    EXPECT_EQ(all, "0123456789" + big);
    EXPECT_EQ(KV_StopAlarmTrans(h), 0);
}

TEST_F(Channels, AlarmStreamReconnectsWithTheSameCallbackAndUserValue)
{
    int user = 0;
    const int h = KV_StartAlarmTrans(Url("/stream").c_str(), "YWRtaW46MTIzNDU=", nullptr, OnTrans, &user);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitChannels(*sim, base + 1));
    const std::string first = sim->Request();
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(WaitChannels(*sim, base + 2));
    EXPECT_EQ(sim->Request(), first);
    ASSERT_TRUE(Push(*sim, R"([{"kind":"raw","text":"again"}])"));
    ASSERT_TRUE(Trans().WaitFor(1, 5000));
    EXPECT_EQ(Trans().Snapshot()[0].user, &user);
    // The stream's loss and reconnection pass without a message to the alarm callback.
    EXPECT_EQ(Dvr().Count(), 0u);
    EXPECT_EQ(KV_StopAlarmTrans(h), 0);
}

// ---- stops ------------------------------------------------------------------------------------

enum class Kind { Alarm, Fish, Trans };
// Where the channel is when the stop reaches it: in a read, in the wait before an attempt, in an
// attempt that gets no answer, or finished after a 403.
enum class State { Reading, WaitingToReconnect, Attempting, GivenUp };

// Starts each kind with the same URL and no body, so that the loop below can treat them alike. The
// -1 at the end is only reached by a value outside the enumeration.
int StartKind(Kind k, const std::string& url)
{
    switch (k) {
    case Kind::Alarm: return KV_StartAlarmChan(url.c_str(), "", nullptr);
    case Kind::Fish: return KV_StartFishListener(url.c_str(), "", nullptr);
    case Kind::Trans: return KV_StartAlarmTrans(url.c_str(), "", nullptr, OnTrans, nullptr);
    }
    return -1;
}
// The handle must come from StartKind with the same kind, since the kinds number their channels
// separately.
int StopKind(Kind k, int h)
{
    switch (k) {
    case Kind::Alarm: return KV_StopAlarmChan(h);
    case Kind::Fish: return KV_StopFishListener(h);
    case Kind::Trans: return KV_StopAlarmTrans(h);
    }
    return -1;
}

TEST_F(Channels, StopReturnsPromptlyInEveryState)
{
    // Waits long enough that only the stop can end them.
    KvSetTimeForTest(KvTime::ChannelReconnectMs, 300);
    KvSetTimeForTest(KvTime::AlarmChanReadWaitMs, 10000);
    KvSetTimeForTest(KvTime::FishReadWaitMs, 10000);
    KvSetTimeForTest(KvTime::AlarmTransReadWaitMs, 10000);
    KvSetTimeForTest(KvTime::ChannelHeadMs, 10000);
    const Kind kinds[] = {Kind::Alarm, Kind::Fish, Kind::Trans};
    const State states[] = {State::Reading, State::WaitingToReconnect, State::Attempting, State::GivenUp};
    // Each round adds exactly one, because in none of the states does a reconnection succeed.
    int opened = OpenedChannels(*sim);
    for (Kind k : kinds) {
        for (State st : states) {
            if (st == State::GivenUp && k == Kind::Trans)
                continue; // an alarm stream never gives up
            // The tens are the kind and the units the state: 12 is the fisheye listener during an
            // attempt.
            SCOPED_TRACE(static_cast<int>(k) * 10 + static_cast<int>(st));
            // The previous round may have left a silent or refusing route.
            ASSERT_TRUE(sim->SetRoutes("[" + StreamRoute("/c") + "]"));
            // Cleared so that two requests below mean this round's start and its reconnection.
            ASSERT_TRUE(sim->ClearRequests());
            const int h = StartKind(k, Url("/c"));
            ASSERT_GE(h, 0);
            ASSERT_TRUE(WaitChannels(*sim, ++opened));
            if (st == State::WaitingToReconnect) {
                // Raised before the drop, so that the reconnect thread takes up the 10 s wait.
                // After 200 ms it is already waiting, and the short time is put back for the
                // following rounds.
                KvSetTimeForTest(KvTime::ChannelReconnectMs, 10000);
                ASSERT_TRUE(Drop(*sim));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                KvSetTimeForTest(KvTime::ChannelReconnectMs, 300);
            } else if (st == State::Attempting) {
                // The device takes the reconnection's request and never answers.
                ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/c","silent":true}])"));
                ASSERT_TRUE(Drop(*sim));
                ASSERT_TRUE(sim->WaitRequests(2, 5000));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (st == State::GivenUp) {
                // The single 403 ends the attempts; the 100 ms then give the reconnect thread time
                // to finish.
                ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/c","status":403}])"));
                ASSERT_TRUE(Drop(*sim));
                ASSERT_TRUE(sim->WaitRequests(2, 5000));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Counted over all three recorders, so that the comparison after the stop catches a
            // late message of any kind.
            const size_t before = Dvr().Count() + Fish().Count() + Trans().Count();
            const auto t = Clock::now();
            EXPECT_EQ(StopKind(k, h), 0);
            // The waits are 10 s long, so a stop can only stay under 100 ms if it breaks them off.
            EXPECT_LT(MsSince(t), 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(Dvr().Count() + Fish().Count() + Trans().Count(), before);
            EXPECT_EQ(StopKind(k, h), -1);
        }
    }
}

// ---- stop from inside a callback --------------------------------------------------------------

std::atomic<int> g_stopTarget{-1};

// Runs inside the alarm callback and stops its own channel twice. The result packs both answers: 0
// and -1 give -1, two successes would give 0, and two failures -11. 99 marks messages on which
// nothing was stopped.
int StopInsideAlarm(const Got& g)
{
    if (g.command != KV_ALARM_INFO)
        return 99;
    int first = KV_StopAlarmChan(g.handle);
    int second = KV_StopAlarmChan(g.handle);
    return first * 10 + second; // 0 then -1: -1
}

TEST_F(Channels, StopFromInsideTheCallbackEndsTheChannelAfterIt)
{
    const int h = OpenAlarm();
    {
        // The recorder's lock guards the hook, because the receive thread may be using the
        // recorder at the same time.
        std::lock_guard<std::mutex> l(Dvr().lock);
        Dvr().inside = StopInsideAlarm;
    }
    // The light behind the alarm must not be delivered, as the stop comes during the alarm's
    // callback.
    ASSERT_TRUE(Push(*sim, R"([{"kind":"alarm","pictures":[5]},{"kind":"light"}])"));
    ASSERT_TRUE(Dvr().WaitFor(1, 5000));
    bool freed = false;
    // The slot is released only after the callback has returned, so its release is polled for, up
    // to about 3 s.
    for (int i = 0; i < 300 && !freed; ++i) {
        freed = g_AlarmChanMgr.GetSession(h) == nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the alarm: neither the light nor a loss message follows the stop.
    EXPECT_EQ(Dvr().Count(), 1u);
    {
        std::lock_guard<std::mutex> l(Dvr().lock);
        ASSERT_EQ(Dvr().insideResults.size(), 1u);
        EXPECT_EQ(Dvr().insideResults[0], -1);
    }
    EXPECT_EQ(KV_StopAlarmChan(h), -1);
    Dvr().Clear();
}

// Lets the loss message pass with 99 and stops the channel on the message that reports the 403.
int StopInsideForbidden(const Got& g) { return g.command == KV_ALARM_CHAN_FORBIDDEN ? KV_StopAlarmChan(g.handle) : 99; }

TEST_F(Channels, StopFromInsideTheReconnectThreadsMessage)
{
    const int h = OpenAlarm();
    {
        std::lock_guard<std::mutex> l(Dvr().lock);
        Dvr().inside = StopInsideForbidden;
    }
    // The refusal has to be in place before the drop, so that the first attempt brings the message
    // from the reconnect thread.
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/alarm","status":403}])"));
    ASSERT_TRUE(Drop(*sim));
    ASSERT_TRUE(Dvr().WaitFor(2, 5000));
    bool freed = false;
    for (int i = 0; i < 300 && !freed; ++i) {
        freed = g_AlarmChanMgr.GetSession(h) == nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
    // (Also orders this thread after the stop's thread, which has freed the slot.)
    EXPECT_EQ(KV_StopAlarmChan(h), -1);
    std::lock_guard<std::mutex> l(Dvr().lock);
    ASSERT_EQ(Dvr().insideResults.size(), 2u);
    // Entry 0 is the 99 of the loss message; entry 1 is the successful stop.
    EXPECT_EQ(Dvr().insideResults[1], 0);
}

} // namespace
