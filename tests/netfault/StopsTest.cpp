// Every stop is bounded: each stop export, called from another thread while its session is
// connecting, in the TLS handshake, waiting for a head or a body, reconnecting or paused,
// returns within 100 ms. The voice talk's stop sends its close request and returns within
// that request's time-outs instead. Connects that hang are made with a packet filter that
// drops the SYN; heads and bodies that never come with a listener that never answers or the
// simulator's stalled answers. Where a case needs a reconnection attempt to be under way, the
// wait before it is shortened to 300 ms (stated in the case's description). The cases are one
// table of setups, each run as a test of its own.
#include "core/Timeouts.h"
#include "netfault/NetFaultFixture.h"

#include <gtest/gtest.h>

namespace netfault {
namespace {

std::atomic<int> g_dvrLost{0};
int KV_CALLBACK OnDvr(int command, int, char*, int)
{
    if (command == KV_ALARM_CHAN_EXCEPTION)
        ++g_dvrLost;
    return 0;
}

class BoundedStop;

// One stop: the setup that puts a session in its state (its handle), the stop export and the
// time within which it must return. The name's first word is the group that ctest runs.
struct StopCase {
    const char* name;
    const char* state;
    int (*reach)(BoundedStop&);
    int (*stop)(int);
    int boundMs;
};

inline void PrintTo(const StopCase& c, std::ostream* os) { *os << c.state; }

class BoundedStop : public NetFault, public ::testing::WithParamInterface<StopCase> {
public:
    static std::vector<StopCase> Cases();

protected:
    void TearDown() override
    {
        NetFault::TearDown();
        KvResetTimesForTest();
        KV_SetDVRMessageCallBack(nullptr);
        if (s_sim != nullptr)
            s_sim->SetRoutes("[]");
    }
    // Calls the stop on another thread once the session is in its state; its duration.
    static long long TimedStop(int (*stop)(int), int handle, int* result)
    {
        long long ms = -1;
        std::thread stopper([&] {
            const auto t0 = Clock::now();
            *result = stop(handle);
            ms = MsSince(t0);
        });
        stopper.join();
        return ms;
    }
    static void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // ---- requests and downloads: a listener that never answers, one whose SYN is dropped,
    // and the simulator's download that stalls after its first bytes.
    static void StallingDownload()
    {
        SimCommand(R"({"cmd":"transfer","path":"/stall","spec":{"kind":"download","size":100000,"stall_after":10}})");
    }
    static int Submit(const std::string& url)
    {
        const int h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), "", nullptr, 10000);
        Settle(300);
        return h;
    }

    // ---- streams
    static void SimPlay(const std::string& connections)
    {
        SimCommand(R"({"cmd":"sdkplay","config":{"script":[{"data":20000}],"end":"hold"},"connections":)" +
                   connections + "}");
    }
    // A live stream whose connection the simulator closes: message 1, then the reconnection.
    static int LostLive()
    {
        const int h = PlayLive(SimUrl("/SDK/play/101/100"), KV_PRT_SHTTP);
        if (h >= 0 && s_msgs.Wait(h, KV_MSG_PREVIEW_RECONNECT, 5000) == Clock::time_point{}) {
            KV_Stop(h);
            return -1;
        }
        return h;
    }

    // ---- channels: the alarm channel's route, the message callback and an upload that the
    // simulator never answers.
    void ChannelRoutes()
    {
        ASSERT_TRUE(s_sim->SetRoutes("[" + chantest::StreamRoute("/alarm") + "]"));
        KV_SetDVRMessageCallBack(OnDvr);
        SimCommand(R"({"cmd":"transfer","path":"/hang","spec":{"kind":"upload","silent":true}})");
    }
    static int AlarmChannel() { return KV_StartAlarmChan(SimUrl("/alarm").c_str(), "", "<A/>"); }
    // An alarm channel that the simulator has dropped: message 4, then the reconnection.
    static int LostAlarmChannel()
    {
        g_dvrLost = 0;
        const int h = AlarmChannel();
        if (h < 0 || !chantest::WaitChannels(*s_sim, 1) || !chantest::Drop(*s_sim))
            return h;
        for (int i = 0; i < 500 && g_dvrLost == 0; ++i)
            usleep(10000);
        return g_dvrLost > 0 ? h : -1;
    }

    // ---- voice talk
    static int Talk(const std::string& closeUrl)
    {
        SimCommand(R"({"cmd":"voice_reset"})");
        SimCommand(R"({"cmd":"voice_config","idle_rate":8000,"end":"hold"})");
        const int h = KV_StartVoiceTalk(SimUrl("/voice/open").c_str(), closeUrl.c_str(), SimUrl("/voice/audio").c_str(),
                                        nullptr, 2, -1, -1, -1, -1);
        Settle(300);
        return h;
    }

    Blackhole m_hole, m_silent;
};

// Where a case needs a reconnection attempt to be under way, the wait before it is shortened
// to 300 ms. The voice talk's stop asks the device to close the talk and waits for the answer:
// bounded by that request's connect, send and answer time-outs (10000, 15000 and 15000 ms).
std::vector<StopCase> BoundedStop::Cases()
{
    return {
        {"Request_HttpConnecting", "http request, connecting",
         [](BoundedStop& t) {
             Filter::Add("tcp dport " + std::to_string(t.m_silent.Port()) + " drop");
             return Submit(t.m_silent.Url("http", "/x"));
         },
         KV_StopHttpRequest, 100},
        {"Request_HttpTlsHandshake", "http request, TLS handshake",
         [](BoundedStop& t) { return Submit(t.m_hole.Url("https", "/x")); }, KV_StopHttpRequest, 100},
        {"Request_HttpWaitingForTheHead", "http request, waiting for the head",
         [](BoundedStop& t) { return Submit(t.m_hole.Url("http", "/x")); }, KV_StopHttpRequest, 100},
        {"Request_HttpWaitingForTheBody", "http request, waiting for the body",
         [](BoundedStop&) {
             StallingDownload();
             return Submit(SimUrl("/stall"));
         },
         KV_StopHttpRequest, 100},
        {"Request_DownloadWaitingForTheBody", "download, waiting for the body",
         [](BoundedStop& t) {
             StallingDownload();
             const int h = KV_StartDownload(SimUrl("/stall").c_str(), "", t.Out("stall.bin").c_str(), nullptr);
             Settle(300);
             return h;
         },
         KV_StopDownload, 100},

        {"Stream_LiveWaitingForData", "live stream, waiting for data",
         [](BoundedStop&) {
             ServeClip(60);
             SimPlay(R"([{"script":[{"data":20000},{"silent":true}]}])");
             const int h = PlayLive(SimUrl("/SDK/play/101/100"), KV_PRT_SHTTP);
             Settle(300);
             return h;
         },
         KV_Stop, 100},
        {"Stream_LiveWaitingToReconnect", "live stream, waiting to reconnect",
         [](BoundedStop&) {
             ServeClip(60);
             SimPlay(R"([{"script":[{"data":20000}],"end":"close"}])");
             const int h = LostLive();
             Settle(200);
             return h;
         },
         KV_Stop, 100},
        {"Stream_PlaybackPaused", "playback, paused",
         [](BoundedStop&) {
             ServeClip(60);
             const int h = KV_Play(SimUrl("/SDK/playback/101").c_str(), "", KV_PRT_SHTTP, nullptr, "20200101T000000Z",
                                   "20200101T010000Z", 0, nullptr, nullptr, -1);
             Settle(500);
             if (h >= 0) {
                 EXPECT_EQ(KV_Pause(h), 0);
             }
             Settle(300);
             return h;
         },
         KV_Stop, 100},

        // A stop while the reconnection's reopen is connecting or waiting for the stream's
        // answer head: the reopen is cut short like any other wait, instead of the stop joining
        // a reconnect thread that waits out the connect (10000 ms) or the head (15000 ms).
        {"Reopen_LiveConnecting", "live stream, reconnecting: connecting (wait shortened to 300 ms)",
         [](BoundedStop&) {
             ServeClip(60);
             KvSetTimeForTest(KvTime::StreamReconnectMs, 300);
             SimPlay(R"([{"script":[{"data":20000}],"end":"close"}])");
             const int h = LostLive();
             Filter::Add("tcp dport " + std::to_string(SimPort()) + " drop");
             Settle(800);
             return h;
         },
         KV_Stop, 100},
        {"Reopen_LiveWaitingForTheHead", "live stream, reconnecting: waiting for the head (wait shortened to 300 ms)",
         [](BoundedStop&) {
             ServeClip(60);
             KvSetTimeForTest(KvTime::StreamReconnectMs, 300);
             SimPlay(R"([{"script":[{"data":20000}],"end":"close"},{"head_delay_ms":60000}])");
             const int h = LostLive();
             Settle(800);
             return h;
         },
         KV_Stop, 100},

        {"Channel_AlarmWaitingForData", "alarm channel, waiting for data",
         [](BoundedStop& t) {
             t.ChannelRoutes();
             const int h = AlarmChannel();
             Settle(300);
             return h;
         },
         KV_StopAlarmChan, 100},
        {"Channel_AlarmWaitingToReconnect", "alarm channel, waiting to reconnect",
         [](BoundedStop& t) {
             t.ChannelRoutes();
             const int h = LostAlarmChannel();
             Settle(200);
             return h;
         },
         KV_StopAlarmChan, 100},
        {"Channel_AlarmReconnectingConnecting", "alarm channel, reconnecting: connecting (wait shortened to 300 ms)",
         [](BoundedStop& t) {
             t.ChannelRoutes();
             KvSetTimeForTest(KvTime::ChannelReconnectMs, 300);
             const int h = LostAlarmChannel();
             Filter::Add("tcp dport " + std::to_string(SimPort()) + " drop");
             Settle(800);
             return h;
         },
         KV_StopAlarmChan, 100},
        {"Channel_AlarmReconnectingWaitingForTheHead",
         "alarm channel, reconnecting: waiting for the head (wait shortened to 300 ms)",
         [](BoundedStop& t) {
             t.ChannelRoutes();
             KvSetTimeForTest(KvTime::ChannelReconnectMs, 300);
             const int h = LostAlarmChannel();
             s_sim->SetRoutes(R"([{"path":"/alarm","silent":true}])");
             Settle(800);
             return h;
         },
         KV_StopAlarmChan, 100},
        {"Channel_AsynUploadWaitingForTheAnswer", "asynchronous upload, waiting for the answer",
         [](BoundedStop& t) {
             t.ChannelRoutes();
             const std::string file = t.Out("async.bin");
             if (!MakeFile(file, 1000))
                 return -1;
             const int h = KV_StartAsynUpload(SimUrl("/hang").c_str(), nullptr, "", file.c_str(), nullptr, 0);
             Settle(300);
             return h;
         },
         KV_StopAsynUpload, 100},

        {"Voice_CloseAnsweredAtOnce", "voice talk, talking, close answered at once",
         [](BoundedStop&) { return Talk(SimUrl("/voice/close")); }, KV_StopVoiceTalk, 100},
        {"Voice_CloseNeverAnswered", "voice talk, talking, close request never answered",
         [](BoundedStop& t) { return Talk(t.m_hole.Url("http", "/voice/close")); }, KV_StopVoiceTalk, 15000 + 1000},
    };
}

TEST_P(BoundedStop, ReturnsWithinItsBound)
{
    const StopCase& c = GetParam();
    const int h = c.reach(*this);
    ASSERT_GE(h, 0) << KV_GetLastError();
    int result = -1;
    const long long ms = TimedStop(c.stop, h, &result);
    EXPECT_EQ(result, 0);
    EXPECT_LT(ms, c.boundMs);
    Report(std::string("stop, ") + c.state + ": " + std::to_string(ms) + " ms (bound " + std::to_string(c.boundMs) +
           " ms)");
}

INSTANTIATE_TEST_SUITE_P(States, BoundedStop, ::testing::ValuesIn(BoundedStop::Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace netfault
