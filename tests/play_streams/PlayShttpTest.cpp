// Private-protocol streams against the device simulator: reverse playback end to end, the
// failures of the reverse opening's last steps, Stop during a blocked read, and the sound
// owner's sound on the new decoder port after a reconnect (on both transports).
#include "PlayFixture.h"

#include <cstdlib>

namespace playtest {
namespace {

constexpr uint32_t kReversePlaybackCmd = 0x30124;

class PlayShttp : public PlayFixture {
protected:
    // Stream connections the simulator serves now.
    int SimOpen()
    {
        std::string p;
        if (!sim->Command(R"({"cmd":"sdkplay_open"})", &p))
            return -1;
        const size_t at = p.find("\"open\"");
        return at == std::string::npos ? -1 : std::atoi(p.c_str() + p.find(':', at) + 1);
    }
    int OpenReverse(const std::string& url)
    {
        const int h = KV_ReversePlay(url.c_str(), "", 0, nullptr, "20200101T000000Z", "20200101T010000Z");
        if (h >= 0)
            handles.push_back(h);
        return h;
    }
    void ExpectNothingOpen()
    {
        EXPECT_EQ(g_PlayMgr.GetStream(0), nullptr);
        for (int port = 0; port < 4; ++port)
            EXPECT_EQ(s_vidora.State(port).handedOut, 0) << port;
        EXPECT_TRUE(WaitFor([&] { return SimOpen() == 0; }, 3000)) << SimOpen();
    }
};

TEST_F(PlayShttp, ReversePlaybackEndToEnd)
{
    KvSetTimeForTest(KvTime::StreamCtrlPollMs, 2);
    PlayConfig(R"({"script":[{"data":20000},{"data":20000},{"finish":true}]})");
    const int h = OpenReverse(sim->Url("/SDK/playback/101/reverseplay"));
    ASSERT_GE(h, 0) << GetSDKLastError();
    // The device got the reverse command; the decoder port plays in reverse.
    EXPECT_EQ(SimCommands(kReversePlaybackCmd), 1);
    const int port = PortOf(h);
    ASSERT_GE(port, 0);
    EXPECT_EQ(s_vidora.State(port).reverse, 1);
    EXPECT_FLOAT_EQ(KV_GetScale(h), -1.0f);
    // Both data blocks reach the decoder, then the end of the input; message 2 once.
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_FINISH, 1, 5000));
    EXPECT_GE(s_vidora.CallCount("InputData"), 3);
    EXPECT_EQ(s_vidora.State(port).inputEnded, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(msgs.Count(KV_MSG_PLAYBACK_FINISH), 1);
    Close(h);
    EXPECT_TRUE(WaitFor([&] { return SimOpen() == 0; }, 3000));
}

// The last steps of a private-protocol reverse opening (the decoder's ReversePlay comes right
// before StartRecvData and shares its failure path) leave no stream, port or connection.
TEST_F(PlayShttp, FailureAtTheLastOpeningStepsLeavesNothingOpen)
{
    const char* steps[] = {"GetPort", "OpenStream", "Play", "ReversePlay"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        s_vidora.Reset();
        PlayConfig(R"({"script":[{"data":20000}],"end":"hold"})");
        s_vidora.ScriptResult(step, 0, 3, 1);
        EXPECT_EQ(OpenReverse(sim->Url("/SDK/playback/101/reverseplay")), -1);
        EXPECT_NE(GetSDKLastError(), 0);
        EXPECT_EQ(s_vidora.CallCount("ReversePlay"), std::string(step) == "ReversePlay" ? 1 : 0);
        ExpectNothingOpen();
    }
    // Without a failure the same opening succeeds and receives.
    s_vidora.Reset();
    const int h = OpenReverse(sim->Url("/SDK/playback/101/reverseplay"));
    ASSERT_GE(h, 0) << GetSDKLastError();
    EXPECT_TRUE(WaitFor([] { return s_vidora.CallCount("InputData") >= 1; }, 3000));
    EXPECT_EQ(SimOpen(), 1);
}

// The device keeps the connection but sends nothing: the receive thread waits in its read
// (seconds long); a Stop from another thread ends it at once.
TEST_F(PlayShttp, StopDuringABlockedReadReturnsAtOnce)
{
    struct Case {
        const char* name;
        const char* path;
        bool playback;
    };
    const Case cases[] = {{"live", "/SDK/play/101/100", false}, {"playback", "/SDK/playback/101", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_vidora.Reset();
        PlayConfig(R"({"script":[{"data":20000},{"silent":true}]})");
        const int h = c.playback ? Open(sim->Url(c.path), 0, "20200101T000000Z", "20200101T010000Z")
                                 : Open(sim->Url(c.path));
        ASSERT_GE(h, 0) << GetSDKLastError();
        ASSERT_TRUE(WaitFor([] { return s_vidora.CallCount("InputData") >= 1; }, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the read is waiting now
        EXPECT_EQ(SimOpen(), 1);
        long long ms = -1;
        std::thread stopper([&] {
            const auto t0 = Clock::now();
            KV_Stop(h);
            ms = MsSince(t0);
        });
        stopper.join();
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        EXPECT_LT(ms, 100);
        EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 0);
        ExpectNothingOpen();
    }
}

// The sound owner loses its stream: the new decoder port plays the sound at the kept volume.
TEST_F(PlayShttp, SoundFollowsTheOwnerToItsNewPort)
{
    struct Case {
        const char* name;
        bool shttp;
    };
    for (const Case& c : {Case{"private protocol", true}, Case{"rtsp", false}}) {
        SCOPED_TRACE(c.name);
        s_vidora.Reset();
        msgs.Clear();
        PlayConfig(R"({"script":[{"data":20000}],"end":"hold"})",
                   R"([{"script":[{"data":20000},{"sleep_ms":300}],"end":"close"}])");
        const int h = c.shttp ? Open(sim->Url("/SDK/play/101/100"))
                              : Open("rtsp://127.0.0.1:554/Streaming/Channels/101");
        ASSERT_GE(h, 0) << GetSDKLastError();
        const int before = PortOf(h);
        ASSERT_EQ(KV_OpenSound(h), 0) << GetSDKLastError();
        ASSERT_EQ(KV_SetVolume(h, 0x1234), 0) << GetSDKLastError();
        if (!c.shttp) {
            ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0); // the transport's time-out: a loss
        }
        ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
        ASSERT_TRUE(WaitFor(
            [&] { return g_PlayMgr.GetStream(h)->IsStarted() && !g_PlayMgr.GetStream(h)->IsReconnecting(); }, 5000));
        const int after = PortOf(h);
        ASSERT_GE(after, 0);
        EXPECT_NE(after, before);
        EXPECT_EQ(s_vidora.CallCount("PlaySound"), 2);
        EXPECT_EQ(s_vidora.Args("PlaySound"), std::vector<long long>({after}));
        EXPECT_EQ(s_vidora.CallCount("SetVolume"), 2);
        EXPECT_EQ(s_vidora.Args("SetVolume"), std::vector<long long>({after, 0x1234}));
        // The sound was never stopped on the way.
        EXPECT_EQ(s_vidora.CallCount("StopSound"), 0);
        Close(h);
        EXPECT_EQ(s_vidora.CallCount("StopSound"), 1);
    }
}

} // namespace
} // namespace playtest
