// Real pictures: a live stream of a real H.264 clip from the device simulator (private
// protocol) and from GStreamer's RTSP server reaches the host's display callback with the
// clip's picture size, and KV_GetPictureSize agrees. Also the reconnect of a lost live stream
// at its real 15 s timing.
#include "PlayFixture.h"

#include "common/MediaClips.h"
#include "common/RtspPeer.h"

namespace playtest {
namespace {

using PlayMedia = PlayFixture;

void ExpectPictures(int h, Pictures& pics, int width, int height)
{
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_EQ(KV_SetDisplayCallBack(h, &Pictures::Display, &pics), 0) << GetSDKLastError();
    ASSERT_TRUE(pics.Wait(5, 15000)) << pics.frames;
    std::lock_guard<std::mutex> g(pics.lock);
    EXPECT_EQ(pics.handle, h);
    EXPECT_EQ(pics.width, width);
    EXPECT_EQ(pics.height, height);
    int w = 0, hh = 0;
    EXPECT_EQ(KV_GetPictureSize(h, &w, &hh), 0);
    EXPECT_EQ(w, width);
    EXPECT_EQ(hh, height);
}

TEST_F(PlayMedia, ShttpLiveClipReachesTheDisplayCallback)
{
    kvclips::ClipSpec spec;
    spec.width = 320;
    spec.height = 176;
    spec.frames = 100;
    const std::string clip = kvclips::MakeClip(spec, "play-live");
    if (clip.empty())
        GTEST_SKIP() << "ffmpeg cannot make the clip";
    PlayConfig(R"({"clip":{"path":")" + clip + R"(","fps":25},"end":"hold"})");
    Pictures pics;
    const int h = Open(sim->Url("/SDK/play/101/100"));
    ExpectPictures(h, pics, 320, 176);
}

TEST_F(PlayMedia, RtspLiveReachesTheDisplayCallback)
{
    s_conduix.SetScripted(0); // the real RTSP client
    RtspServerPeer gst;
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    Pictures pics;
    // A headless host: no window.
    const int h = Open(gst.Url("/live"), 0);
    ExpectPictures(h, pics, 320, 240);
    Close(h);
    s_conduix.SetScripted(1);
}

// The lost live stream comes back after the real 15 s wait.
TEST_F(PlayMedia, LiveReconnectAtRealTiming)
{
    KvResetTimesForTest();
    KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 60000);
    PlayConfig(R"({"script":[{"data":20000}],"end":"hold"})", R"([{"script":[{"data":20000}],"end":"close"}])");
    const int h = Open(sim->Url("/SDK/play/101/100"));
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
    const auto lost = msgs.At(KV_MSG_PREVIEW_RECONNECT);
    ASSERT_TRUE(WaitFor([&] { return !g_PlayMgr.GetStream(h)->IsStarted(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return g_PlayMgr.GetStream(h)->IsStarted(); }, 20000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    EXPECT_GE(ms, 14900);
    EXPECT_LT(ms, 17000);
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 1);
}

} // namespace
} // namespace playtest
