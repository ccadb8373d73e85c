// Play streams through the play exports: URL classification, the table and its handles,
// openings that fail at each step, the stream key as the decoder receives it, stream events
// and messages, decoder input retries, flow control, the speed ladder, pause and resume.
// RTSP streams use the stand-in's scripted backend; private-protocol streams the simulator.
#include "PlayFixture.h"
#include "common/QueryRace.h"

#include "codec/Base64.h"
#include "codec/DesCipher.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace playtest {
namespace {

const std::string kRtspLive = "rtsp://127.0.0.1:554/Streaming/Channels/101";
const std::string kRtspPlayback = "rtsp://127.0.0.1:554/Streaming/tracks/101?starttime=20200101T000000Z";

TEST(PlayUrl, ParseUrlTypeTable)
{
    struct Case {
        const char* url;
        int transIn;
        int kind;
        int transOut;
        bool vod;
    };
    const Case cases[] = {
        {"rtsp://h/Streaming/Channels/101", 0, STREAM_KIND_LIVE, 0, false},
        {"rtsp://h/STREAMING/CHANNELS/1", 3, STREAM_KIND_LIVE, 3, false},
        {"http://h/SDK/PLAY/101", 0, STREAM_KIND_LIVE, PRT_SHTTP, false},
        {"http://h/sdk/playback/101", 0, STREAM_KIND_PLAYBACK, PRT_SHTTP, false},
        {"http://h/x/Sdk/PlayBack/1/channels", 1, STREAM_KIND_PLAYBACK, PRT_SHTTP, false},
        {"rtsp://h/mavrolent://10.0.0.1/vod", 0, STREAM_KIND_LIVE, 0, false},
        {"rtsp://h/Streaming/tracks/101", 0, STREAM_KIND_PLAYBACK, 0, false},
        {"rtsp://h/Streaming/tracks/101/VOD", 0, STREAM_KIND_PLAYBACK, 0, true},
        {"rtsp://h/vod/1", 0, STREAM_KIND_PLAYBACK, 0, true},
        {"rtsp://h/live", 0, STREAM_KIND_UNKNOWN, 0, false},
        {"", 0, STREAM_KIND_UNKNOWN, 0, false},
    };
    for (const auto& c : cases) {
        CKorvantis k(511);
        // A fresh object starts at transport type 0; a private URL overrides the given type.
        EXPECT_EQ(k.ParseUrlType(c.url), c.kind) << c.url;
        EXPECT_EQ(k.IsVod(), c.vod) << c.url;
        EXPECT_EQ(k.TransType() == PRT_SHTTP, c.transOut == PRT_SHTTP) << c.url;
    }
    CKorvantis k(511);
    EXPECT_EQ(k.ParseUrlType(nullptr), STREAM_KIND_UNKNOWN);
    // Only the first 1023 characters are searched.
    EXPECT_EQ(k.ParseUrlType((std::string(1023, 'a') + "channels").c_str()), STREAM_KIND_UNKNOWN);
}

TEST(PlayTable, SetDisplayBufTable)
{
    const std::pair<int, int> cases[] = {{0, 1}, {51, 50}, {-3, 50}, {8, 8}, {50, 50}, {1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(KV_SetDisplayBuf(c.first), 0);
        EXPECT_EQ(g_iDisplayBufNum.load(), c.second) << c.first;
    }
    KV_SetDisplayBuf(6);
}

using PlayStreams = PlayFixture;

TEST_F(PlayStreams, EveryPerHandleExportRefusesBadHandles)
{
    struct Call {
        const char* name;
        std::function<long long(int)> call;
        long long bad;
    };
    int w = 0, h = 0;
    OSD_TIME osd{};
    const Call calls[] = {
        {"KV_Stop", [](int x) { return KV_Stop(x); }, -1},
        {"KV_Pause", [](int x) { return KV_Pause(x); }, -1},
        {"KV_Resume", [](int x) { return KV_Resume(x); }, -1},
        {"KV_Fast", [](int x) { return KV_Fast(x); }, -1},
        {"KV_Slow", [](int x) { return KV_Slow(x); }, -1},
        {"KV_FrameForward", [](int x) { return KV_FrameForward(x); }, -1},
        {"KV_ChangeRange", [](int x) { return KV_ChangeRange(x, "20200101T000000Z", ""); }, -1},
        {"KV_RefreshPlay", [](int x) { return KV_RefreshPlay(x); }, -1},
        {"KV_GetScale", [](int x) { return static_cast<long long>(KV_GetScale(x) * 1000); }, 0},
        {"KV_ResetPlayWnd", [](int x) { return KV_ResetPlayWnd(x, nullptr); }, -1},
        {"KV_StartSave", [](int x) { return KV_StartSave(x, "/tmp/x.mp4", 0); }, -1},
        {"KV_SwitchFile", [](int x) { return KV_SwitchFile(x, "/tmp/x.mp4"); }, -1},
        {"KV_StopSave", [](int x) { return KV_StopSave(x); }, -1},
        {"KV_GetRecordFileSize", [](int x) { return KV_GetRecordFileSize(x); }, 0},
        {"KV_JPEGCapture", [](int x) { return KV_JPEGCapture(x, "/tmp/x.jpg"); }, -1},
        {"KV_BMPCapture", [](int x) { return KV_BMPCapture(x, "/tmp/x.bmp"); }, -1},
        {"KV_OpenSound", [](int x) { return KV_OpenSound(x); }, -1},
        {"KV_SetVolume", [](int x) { return KV_SetVolume(x, 100); }, -1},
        {"KV_GetVolume", [](int x) { return KV_GetVolume(x); }, 0},
        {"KV_SetDisplayRegion", [](int x) { return KV_SetDisplayRegion(x, 0, 0, 1, 1); }, -1},
        {"KV_GetPictureSize", [&](int x) { return KV_GetPictureSize(x, &w, &h); }, -1},
        {"KV_SR_Rotate", [](int x) { return KV_SR_Rotate(x, 1); }, -1},
        {"KV_EnableIVS", [](int x) { return KV_EnableIVS(x, 1, 1); }, -1},
        {"KV_RenderPrivateDataEx", [](int x) { return KV_RenderPrivateDataEx(x, 16, 1, 1); }, -1},
        {"KV_SetOverlayPriInfoFlag", [](int x) { return KV_SetOverlayPriInfoFlag(x, 32, 1); }, -1},
        {"KV_RigisterDrawFun", [](int x) { return KV_RigisterDrawFun(x, nullptr, nullptr); }, -1},
        {"KV_RegAdditionFun", [](int x) { return KV_RegAdditionFun(x, 1, nullptr, nullptr); }, -1},
        {"KV_SetDisplayCallBack", [](int x) { return KV_SetDisplayCallBack(x, nullptr, nullptr); }, -1},
        {"KV_GetPlayedTime", [](int x) { return KV_GetPlayedTime(x); }, 0},
        {"KV_GetOSDTime", [&](int x) { return KV_GetOSDTime(x, &osd); }, -1},
    };
    // One open stream in slot 0, so that slot 1 is a free slot after a used one.
    ASSERT_EQ(Open(kRtspLive), 0) << GetSDKLastError();
    for (const auto& c : calls) {
        for (int handle : {-1, 512, 1}) {
            SetSDKLastError(0);
            EXPECT_EQ(c.call(handle), c.bad) << c.name << " " << handle;
            EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER) << c.name << " " << handle;
        }
    }
}

TEST_F(PlayStreams, HandlesAreLowestFreeSlotsAndFailedOpeningsFreeTheirSlot)
{
    ASSERT_EQ(Open(kRtspLive), 0);
    ASSERT_EQ(Open(kRtspLive), 1);
    ASSERT_EQ(Open(kRtspLive), 2);
    Close(1);
    EXPECT_EQ(Open(kRtspLive), 1);
    // A mode other than 0 or 1 opens nothing and leaves no error code.
    SetSDKLastError(0);
    EXPECT_EQ(KV_Play(kRtspLive.c_str(), "", 0, nullptr, nullptr, nullptr, 2, nullptr, nullptr, -1), -1);
    EXPECT_EQ(GetSDKLastError(), 0);
    EXPECT_EQ(g_PlayMgr.GetStream(3), nullptr);
    // An absent URL: error 5.
    EXPECT_EQ(KV_Play(nullptr, "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(g_PlayMgr.GetStream(3), nullptr);
    EXPECT_FLOAT_EQ(KV_GetScale(0), 1.0f);
}

// Per-stream calls of one handle racing its KV_Stop, and two stops of it at once: a call sees
// the stream whole or a bad handle, never a freed stream; only one of the stops stops it.
TEST_F(PlayStreams, CallsRacingStopsSeeTheStreamWholeOrABadHandle)
{
    const QueryRace r = RaceQueriesWithStops(
        100, 6, [&] { return KV_Play(kRtspLive.c_str(), "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1); },
        [](int h) {
            std::atomic<int> stopped{0};
            std::thread second([&] { stopped.fetch_add(KV_Stop(h) == 0 ? 1 : 0); });
            stopped.fetch_add(KV_Stop(h) == 0 ? 1 : 0);
            second.join();
            return stopped.load() == 1;
        },
        [](int h) {
            const float scale = KV_GetScale(h);
            int w = 0, ht = 0;
            KV_GetPictureSize(h, &w, &ht);
            KV_GetPlayedTime(h);
            return scale == 1.0f || scale == 0.0f;
        });
    EXPECT_EQ(r.started, 100);
    EXPECT_EQ(r.unsound, 0);
    EXPECT_EQ(r.failedStops, 0);
}

TEST_F(PlayStreams, StreamShapeByUrlAndSyncGroup)
{
    // RTSP live: 4 MiB, display buffers; a sync group needs a start time.
    KV_SetDisplayBuf(9);
    int h = KV_Play(kRtspLive.c_str(), "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 2);
    ASSERT_GE(h, 0);
    handles.push_back(h);
    CKorvantis* s = g_PlayMgr.GetStream(h);
    EXPECT_EQ(s->BufSize(), CKorvantis::kLiveBufSize);
    EXPECT_EQ(s->SyncGroup(), -1);
    const auto st = s_vidora.State(PortOf(h));
    EXPECT_EQ(st.bufferSize, CKorvantis::kLiveBufSize);
    EXPECT_EQ(st.displayBuf, 9);
    EXPECT_EQ(st.timerType, 2);
    KV_SetDisplayBuf(6);
    // RTSP playback with a start time: 8 MiB, open mode 1, the sync group applied.
    h = KV_Play(kRtspPlayback.c_str(), "", 0, nullptr, "20200101T000000Z", "", 0, nullptr, nullptr, 2);
    ASSERT_GE(h, 0);
    handles.push_back(h);
    s = g_PlayMgr.GetStream(h);
    EXPECT_EQ(s->BufSize(), CKorvantis::kPlaybackBufSize);
    EXPECT_EQ(s->SyncGroup(), 2);
    EXPECT_EQ(s_vidora.State(PortOf(h)).openMode, 1);
    EXPECT_EQ(s_vidora.State(PortOf(h)).syncGroup, 2);
    // "" as the start time counts as none.
    h = KV_Play(kRtspPlayback.c_str(), "", 0, nullptr, "", "", 0, nullptr, nullptr, 2);
    ASSERT_GE(h, 0);
    handles.push_back(h);
    EXPECT_EQ(g_PlayMgr.GetStream(h)->SyncGroup(), -1);
}

// A failure injected at each step of an opening leaves no decoder port, no transport session
// and no stream.
TEST_F(PlayStreams, FailureAtEachOpeningStepLeavesNothingOpen)
{
    struct Step {
        const char* name;
        bool shttp;
        std::function<void()> inject;
    };
    const Step steps[] = {
        {"rtsp start", false, [] { s_conduix.FailCall("StartEx", 7, 1); }},
        {"rtsp GetPort", false, [] { s_vidora.ScriptResult("GetPort", 0, 3, 1); }},
        {"rtsp SetSecretKey", false,
         [] {
             KV_SetSecretKey(1, "AAAAAAAAAAAAAAAAAAAAAA==");
             s_vidora.ScriptResult("SetSecretKey", 0, 3, 1);
         }},
        {"rtsp OpenStream", false, [] { s_vidora.ScriptResult("OpenStream", 0, 3, 1); }},
        {"rtsp decoder Play", false, [] { s_vidora.ScriptResult("Play", 0, 3, 1); }},
        {"rtsp PlayEx", false, [] { s_conduix.FailCall("PlayEx", 7, 1); }},
        {"shttp start", true, [] {}},
        {"shttp GetPort", true, [] { s_vidora.ScriptResult("GetPort", 0, 3, 1); }},
        {"shttp OpenStream", true, [] { s_vidora.ScriptResult("OpenStream", 0, 3, 1); }},
        {"shttp decoder Play", true, [] { s_vidora.ScriptResult("Play", 0, 3, 1); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        s_vidora.Reset();
        s_conduix.Reset();
        s_conduix.SetAutoStream(0, 0, 40, 0);
        KV_SetSecretKey(0, "");
        PlayConfig(std::string(step.name) == "shttp start" ? R"({"http_status":404})" : R"({"end":"hold"})");
        step.inject();
        const int h = step.shttp ? Open(sim->Url("/SDK/play/101/100")) : Open(kRtspLive);
        EXPECT_EQ(h, -1);
        EXPECT_NE(GetSDKLastError(), 0);
        EXPECT_EQ(g_PlayMgr.GetStream(0), nullptr);
        EXPECT_EQ(s_conduix.LiveSessions(), 0);
        for (int port = 0; port < 4; ++port)
            EXPECT_EQ(s_vidora.State(port).handedOut, 0) << port;
    }
    KV_SetSecretKey(0, "");
}

TEST_F(PlayStreams, StreamKeyReachesTheDecoderUnwrapped)
{
    // The host's key text: the key wrapped with the library's DES cipher, in Base64.
    unsigned char key[160] = {};
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i * 7);
    unsigned char wrapped[160] = {};
    size_t wrappedLen = 0;
    ASSERT_EQ(DesEncryptBuffer(key, sizeof(key), 16, wrapped, sizeof(wrapped), &wrappedLen), 0);
    char* text = Base64Encode(wrappedLen, wrapped);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(KV_SetSecretKey(3, text), 0);
    free(text);

    ASSERT_EQ(Open(kRtspLive), 0);
    unsigned char got[64] = {};
    int type = 0;
    auto lastKey = reinterpret_cast<int (*)(unsigned char*, int, int*)>(
        dlsym(dlopen((std::string(KV_LIB_DIR) + "/libVidora.so").c_str(), RTLD_NOW | RTLD_NOLOAD),
              "VidoraTest_LastSecretKey"));
    ASSERT_NE(lastKey, nullptr);
    EXPECT_EQ(lastKey(got, sizeof(got), &type), 128);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 16), std::string(reinterpret_cast<char*>(key), 16));
    Close(0);

    // Without a key the decoder gets none.
    KV_SetSecretKey(0, "");
    ASSERT_EQ(Open(kRtspLive), 0);
    EXPECT_EQ(s_vidora.CallCount("SetSecretKey"), 1);
}

TEST_F(PlayStreams, RtspEndMarkerPostsFinishOncePerOpening)
{
    const int h = Open(kRtspPlayback);
    ASSERT_GE(h, 0);
    const unsigned char mark[9] = {'$', 'v', 'e', 'z', 4, 3, 2, 1, 0};
    // A 9-byte block with the marker's first 8 bytes is data.
    ASSERT_EQ(s_conduix.QueueData(0, mark, 9), 0);
    ASSERT_EQ(s_conduix.QueueData(0, mark, 8), 0);
    ASSERT_EQ(s_conduix.QueueData(0, mark, 8), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_FINISH, 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(msgs.Count(KV_MSG_PLAYBACK_FINISH), 1);
    // The marker is fed like any other block.
    EXPECT_GE(s_vidora.CallCount("InputData"), 3);
}

TEST_F(PlayStreams, DecoderInputRetries)
{
    // Live (and unknown) kinds: 5 attempts per block.
    const int live = Open(kRtspLive);
    ASSERT_GE(live, 0);
    s_vidora.ScriptResult("InputData", 0, 11, -1);
    const unsigned char block[64] = {1, 2, 3};
    ASSERT_EQ(s_conduix.QueueData(0, block, sizeof(block)), 0);
    ASSERT_TRUE(WaitFor([] { return s_vidora.CallCount("InputData") >= 5; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s_vidora.CallCount("InputData"), 5);
    Close(live);

    // Playback: up to 4000 attempts, cut short by Stop.
    s_vidora.Reset();
    s_vidora.ScriptResult("InputData", 0, 11, -1);
    const int pb = Open(kRtspPlayback);
    ASSERT_GE(pb, 0);
    ASSERT_EQ(s_conduix.QueueData(0, block, sizeof(block)), 0);
    ASSERT_TRUE(WaitFor([] { return s_vidora.CallCount("InputData") >= 20; }, 3000));
    const auto t0 = Clock::now();
    Close(pb);
    EXPECT_LT(MsSince(t0), 100);
    const int calls = s_vidora.CallCount("InputData");
    EXPECT_LT(calls, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s_vidora.CallCount("InputData"), calls);
}

TEST_F(PlayStreams, RtspLiveLossPostsReconnectAndReopens)
{
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    EXPECT_EQ(s_conduix.CallCount("StartEx"), 1);
    // The library's time-out message (62) is a loss: message 1, then a reopen after the wait.
    ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 3000));
    EXPECT_EQ(msgs.got[0].handle, h);
    ASSERT_TRUE(
        WaitFor([&] { return s_conduix.CallCount("StartEx") == 2 && g_PlayMgr.GetStream(h)->IsStarted(); }, 3000));
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 1);
    EXPECT_GE(PortOf(h), 0);
}

TEST_F(PlayStreams, StopDuringReconnectWaitReturnsAtOnceAndNothingReopens)
{
    KvSetTimeForTest(KvTime::StreamReconnectMs, 15000);
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 3000));
    ASSERT_TRUE(WaitFor([&] { return !g_PlayMgr.GetStream(h)->IsStarted(); }, 3000));
    // Control operations fail with 6 while reconnecting.
    EXPECT_EQ(KV_Pause(h), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
    const auto t0 = Clock::now();
    Close(h);
    EXPECT_LT(MsSince(t0), 100);
    EXPECT_EQ(s_conduix.CallCount("StartEx"), 1);
}

TEST_F(PlayStreams, RtspPlaybackLossPostsExceptionOnly)
{
    const int h = Open(kRtspPlayback);
    ASSERT_GE(h, 0);
    ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_EXCEPTION, 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 0);
    EXPECT_TRUE(g_PlayMgr.GetStream(h)->IsStarted());
    EXPECT_EQ(s_conduix.CallCount("StartEx"), 1);
}

TEST_F(PlayStreams, SpeedLadderTable)
{
    PlayConfig(R"({"stream":{"bytes":0,"chunk":4096,"rate_bps":800000}})");
    const int h = Open(sim->Url("/SDK/playback/101"), 0, "20200101T000000Z", "20200101T010000Z");
    ASSERT_GE(h, 0) << GetSDKLastError();
    const int port = PortOf(h);
    struct Step {
        bool fast;
        int rc;
        float speed;
        int frameType; // -1: the frame type call is not made
    };
    const Step steps[] = {
        {true, 0, 2.0f, 3},  {true, 0, 4.0f, 4},   {true, -1, 4.0f, -1},  {false, 0, 2.0f, 3},
        {false, 0, 1.0f, 0}, {false, 0, 0.5f, -1}, {false, 0, 0.25f, -1}, {false, -1, 0.25f, -1},
    };
    for (const auto& s : steps) {
        const int before = s_vidora.CallCount("SetDecodeFrameType");
        EXPECT_EQ(s.fast ? KV_Fast(h) : KV_Slow(h), s.rc) << s.speed;
        if (s.rc != 0) {
            EXPECT_EQ(GetSDKLastError(), KV_ERROR_NOT_SUPPORT);
        }
        EXPECT_FLOAT_EQ(KV_GetScale(h), s.speed);
        if (s.frameType >= 0) {
            EXPECT_EQ(s_vidora.CallCount("SetDecodeFrameType"), before + 1);
            EXPECT_EQ(s_vidora.State(port).decodeFrameType, s.frameType);
        } else {
            EXPECT_EQ(s_vidora.CallCount("SetDecodeFrameType"), before);
        }
    }
    // From single-frame play Fast gives 2 and Slow 0.5, whatever the speed was; Resume gives 1.
    const std::pair<int (*)(int), float> fromSingleFrame[] = {{&KV_Fast, 2.0f}, {&KV_Slow, 0.5f}, {&KV_Resume, 1.0f}};
    for (const auto& [call, speed] : fromSingleFrame) {
        EXPECT_EQ(KV_FrameForward(h), 0);
        EXPECT_EQ(call(h), 0) << speed;
        EXPECT_FLOAT_EQ(KV_GetScale(h), speed);
    }
    // The private protocol has no range command: 6, and the decoder's buffer is kept.
    EXPECT_EQ(KV_ChangeRange(h, "20200101T000000Z", "20200101T010000Z"), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
    EXPECT_EQ(s_vidora.CallCount("ResetSourceBuffer"), 0);
}

TEST_F(PlayStreams, LiveStreamsRefuseSpeedAndSingleFrame)
{
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    for (auto f : {&KV_Fast, &KV_Slow, &KV_FrameForward}) {
        EXPECT_EQ(f(h), -1);
        EXPECT_EQ(GetSDKLastError(), KV_ERROR_NOT_SUPPORT);
    }
    EXPECT_FLOAT_EQ(KV_GetScale(h), 1.0f);
}

TEST_F(PlayStreams, RtspReversePlaybackCannotChangeSpeed)
{
    const int h = KV_ReversePlay(kRtspPlayback.c_str(), "", 0, nullptr, "20200101T000000Z", "20200101T010000Z");
    ASSERT_GE(h, 0) << GetSDKLastError();
    handles.push_back(h);
    EXPECT_FLOAT_EQ(KV_GetScale(h), -1.0f);
    EXPECT_EQ(s_vidora.State(PortOf(h)).reverse, 1);
    EXPECT_EQ(KV_Fast(h), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_NOT_SUPPORT);
}

TEST_F(PlayStreams, PauseAndResumeByKindAndTransport)
{
    // Live: the decoder port is closed and reopened; the transport keeps running.
    {
        const int h = Open(kRtspLive);
        ASSERT_GE(h, 0);
        EXPECT_EQ(KV_Pause(h), 0);
        EXPECT_EQ(PortOf(h), -1);
        EXPECT_EQ(s_conduix.CallCount("PauseEx"), 0);
        // A reopen that the decoder refuses answers -1 and the stream stays paused.
        s_vidora.ScriptResult("OpenStream", 0, 3, 1);
        EXPECT_EQ(KV_Resume(h), -1);
        EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_BASE + 3);
        EXPECT_EQ(g_PlayMgr.GetStream(h)->PlayState(), PLAY_STATE_PAUSED);
        EXPECT_EQ(KV_Resume(h), 0);
        EXPECT_GE(PortOf(h), 0);
        EXPECT_EQ(g_PlayMgr.GetStream(h)->PlayState(), PLAY_STATE_PLAYING);
        Close(h);
    }
    // RTSP playback, not vod: the transport pauses; resuming changes the rate at the speed.
    {
        const int h = Open(kRtspPlayback);
        ASSERT_GE(h, 0);
        EXPECT_EQ(KV_Pause(h), 0);
        EXPECT_EQ(s_conduix.CallCount("PauseEx"), 1);
        EXPECT_EQ(s_vidora.State(PortOf(h)).paused, 1);
        EXPECT_EQ(KV_Resume(h), 0);
        EXPECT_EQ(s_conduix.CallCount("ChangeRateEx"), 1);
        EXPECT_FLOAT_EQ(s_conduix.GetLastRate(), 1.0f);
        EXPECT_EQ(s_vidora.State(PortOf(h)).paused, 0);
        // A transport refusal fails the call and leaves the state.
        s_conduix.FailCall("PauseEx", 7, 1);
        EXPECT_EQ(KV_Pause(h), -1);
        EXPECT_EQ(g_PlayMgr.GetStream(h)->PlayState(), PLAY_STATE_PLAYING);
        Close(h);
    }
    // RTSP vod playback resumes with the resume command.
    {
        const int h = Open(kRtspPlayback + "&vod");
        ASSERT_GE(h, 0);
        EXPECT_EQ(KV_Pause(h), 0);
        EXPECT_EQ(KV_Resume(h), 0);
        EXPECT_EQ(s_conduix.CallCount("ResumeEx"), 1);
        Close(h);
    }
    // Private protocol playback: pause and resume commands reach the device.
    {
        PlayConfig(R"({"stream":{"bytes":0,"chunk":4096,"rate_bps":800000}})");
        const int h = Open(sim->Url("/SDK/playback/101"), 0, "20200101T000000Z", "20200101T010000Z");
        ASSERT_GE(h, 0) << GetSDKLastError();
        EXPECT_EQ(KV_Pause(h), 0);
        EXPECT_EQ(KV_Resume(h), 0);
        EXPECT_TRUE(WaitFor([&] { return SimCommands(DEF_DVR_PAUSE) == 1 && SimCommands(DEF_DVR_RESUME) == 1; }, 3000));
        Close(h);
    }
}

// RTSP playback flow control: the transport calls made for the decoder's buffer fill.
TEST_F(PlayStreams, FlowControlThresholdTable)
{
    struct Case {
        const char* name;
        bool singleFrame;
        double fill; // of the 8 MiB buffer
        int pauses;  // PauseEx calls after the fill was seen
    };
    const Case cases[] = {
        {"below 0.9", false, 0.89, 0},       {"at 0.9", false, 0.90, 1},       {"full", false, 1.0, 1},
        {"single below 0.8", true, 0.79, 0}, {"single at 0.8", true, 0.80, 1},
    };
    KvSetTimeForTest(KvTime::StreamCtrlPollMs, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_vidora.Reset();
        s_conduix.Reset();
        s_conduix.SetAutoStream(0, 0, 40, 0);
        const int h = Open(kRtspPlayback);
        ASSERT_GE(h, 0);
        if (c.singleFrame) {
            ASSERT_EQ(KV_FrameForward(h), 0);
        }
        // Data has arrived before the buffer fills.
        const unsigned char block[16] = {};
        ASSERT_EQ(s_conduix.QueueData(0, block, sizeof(block)), 0);
        ASSERT_TRUE(WaitFor([] { return s_vidora.CallCount("InputData") >= 1; }, 2000));
        const int remain = static_cast<int>(std::ceil(c.fill * CKorvantis::kPlaybackBufSize));
        s_vidora.ScriptResult("GetSourceBufferRemain", remain, 0, -1);
        const int polls = s_vidora.CallCount("GetSourceBufferRemain");
        ASSERT_TRUE(WaitFor([&] { return s_vidora.CallCount("GetSourceBufferRemain") > polls + 5; }, 2000));
        EXPECT_EQ(s_conduix.CallCount("PauseEx"), c.pauses);
        if (c.pauses) {
            // Delivery resumes only below 0.1 of the buffer, once per arrival of data.
            s_vidora.ScriptResult("GetSourceBufferRemain", CKorvantis::kPlaybackBufSize / 10 + 1, 0, -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(s_conduix.CallCount("ChangeRateEx"), 0);
            s_vidora.ScriptResult("GetSourceBufferRemain", CKorvantis::kPlaybackBufSize / 10 - 1, 0, -1);
            ASSERT_TRUE(WaitFor([] { return s_conduix.CallCount("ChangeRateEx") == 1; }, 2000));
            EXPECT_FLOAT_EQ(s_conduix.GetLastRate(), c.singleFrame ? 0.5f : 1.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(s_conduix.CallCount("ChangeRateEx"), 1);
            // Filling again pauses again.
            s_vidora.ScriptResult("GetSourceBufferRemain", CKorvantis::kPlaybackBufSize, 0, -1);
            ASSERT_TRUE(WaitFor([] { return s_conduix.CallCount("PauseEx") == 2; }, 2000));
        }
        Close(h);
    }
}

TEST_F(PlayStreams, RtspPlaybackEndPostsFinishWhenPlayedOut)
{
    KvSetTimeForTest(KvTime::StreamCtrlPollMs, 2);
    const int h = Open(kRtspPlayback);
    ASSERT_GE(h, 0);
    // The library's end message (100) ends the input; message 2 follows once the decoder has
    // played everything out.
    s_vidora.ScriptResult("GetSourceBufferRemain", 100, 0, -1);
    ASSERT_EQ(s_conduix.PostMessage(0, 100, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return s_vidora.State(PortOf(h)).inputEnded == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(msgs.Count(KV_MSG_PLAYBACK_FINISH), 0);
    s_vidora.ScriptResult("GetSourceBufferRemain", -1, 0, -1);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_FINISH, 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(msgs.Count(KV_MSG_PLAYBACK_FINISH), 1);
    // The stream stays open and controllable.
    EXPECT_EQ(KV_Pause(h), 0);
    EXPECT_EQ(KV_Resume(h), 0);
}

TEST_F(PlayStreams, ShttpStreamEvents)
{
    // Playback: the device's end block ends the input and message 2 follows once.
    PlayConfig(R"({"script":[{"data":20000},{"finish":true}]})");
    int h = Open(sim->Url("/SDK/playback/101"), 0, "20200101T000000Z", "20200101T010000Z");
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_FINISH, 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(msgs.Count(KV_MSG_PLAYBACK_FINISH), 1);
    // After the end, a pause that the device no longer answers still succeeds.
    EXPECT_EQ(KV_Pause(h), 0);
    Close(h);

    // Playback: a device error block is an exception: message 0, the stream stays.
    msgs.Clear();
    PlayConfig(R"({"script":[{"data":20000},{"exception":true}]})");
    h = Open(sim->Url("/SDK/playback/101"), 0, "20200101T000000Z", "20200101T010000Z");
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_TRUE(msgs.Wait(KV_MSG_PLAYBACK_EXCEPTION, 1, 5000));
    EXPECT_TRUE(g_PlayMgr.GetStream(h)->IsStarted());
    Close(h);

    // Live: the device closes: message 1, a reopen after the (shortened) wait.
    msgs.Clear();
    PlayConfig(R"({"script":[{"data":20000}],"end":"hold"})", R"([{"script":[{"data":20000}],"end":"close"}])");
    h = Open(sim->Url("/SDK/play/101/100"));
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
    ASSERT_TRUE(WaitFor(
        [&] { return g_PlayMgr.GetStream(h)->IsStarted() && !g_PlayMgr.GetStream(h)->IsReconnecting(); }, 5000));
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 1);
    EXPECT_GE(PortOf(h), 0);
    EXPECT_EQ(g_PlayMgr.GetStream(h)->TransType(), PRT_SHTTP);
    Close(h);
}

TEST_F(PlayStreams, EncryptedStreamWithoutKeyPostsMessage7Once)
{
    // A head that marks the stream encrypted: the decoder asks for the key on the first frame.
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    // The encrypt-type callback with a record that has no usable key, twice for one opening.
    KINET_ENCRYPT_INFO info{1, 0, 0, 0};
    CKorvantis::EncryptTypeCallBack(PortOf(h), &info, nullptr, 0);
    CKorvantis::EncryptTypeCallBack(PortOf(h), &info, nullptr, 0);
    CKorvantis::EncryptTypeCallBack(PortOf(h), nullptr, nullptr, 0);
    CKorvantis::EncryptTypeCallBack(-1, &info, nullptr, 0);
    CKorvantis::EncryptTypeCallBack(512, &info, nullptr, 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_NEED_SECRET_KEY, 1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(msgs.Count(KV_MSG_NEED_SECRET_KEY), 1);
    // A new decoder port (pause and resume of a live stream) may ask again.
    ASSERT_EQ(KV_Pause(h), 0);
    ASSERT_EQ(KV_Resume(h), 0);
    CKorvantis::EncryptTypeCallBack(PortOf(h), &info, nullptr, 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_NEED_SECRET_KEY, 2, 2000));
}

TEST_F(PlayStreams, FiveHundredTwelveStreams)
{
    for (int i = 0; i < CPlayMgr::kSlots; ++i)
        ASSERT_EQ(Open(kRtspLive), i) << GetSDKLastError();
    EXPECT_EQ(s_conduix.LiveSessions(), CPlayMgr::kSlots);
    SetSDKLastError(1234);
    EXPECT_EQ(KV_Play(kRtspLive.c_str(), "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1), -1);
    EXPECT_EQ(GetSDKLastError(), 1234);
    for (int h : handles)
        KV_Stop(h);
    handles.clear();
    EXPECT_EQ(s_conduix.LiveSessions(), 0);
}

} // namespace
} // namespace playtest
