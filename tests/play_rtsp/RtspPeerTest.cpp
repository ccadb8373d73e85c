// The RTSP transport with the stand-in's RTSP client against GStreamer's RTSP server: the head
// of the describe, data per transfer mode over TCP and UDP, parameter sets ahead of every key
// frame whether the SDP alone or the stream carries them (H.264 and H.265), pause and resume, authorisation, keep-alives, the server going away, playback of a
// file with ranges and rates, and the teardown on stop.
#include "RtspFixture.h"

#include "RtpMedia.h"
#include "codec/Base64.h"
#include "common/RtspPeer.h"
#include "siblings/include/StreamHead.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace rtsp_test;

namespace {

std::string B64(const std::string& text)
{
    char* e = Base64Encode(text.size(), text.data());
    std::string s = e ? e : "";
    std::free(e);
    return s;
}

// The host's authorisation text for user and password (a colon marks the library's form).
std::string HostAuth(const std::string& user, const std::string& pass) { return B64(":" + user + ":" + pass); }

bool IsRtp(const std::vector<unsigned char>& p) { return p.size() >= 12 && (p[0] >> 6) == 2; }

class RtspPeerTest : public ConduixFixture {
protected:
    RtspServerPeer gst;

    void SetUp() override
    {
        ConduixFixture::SetUp();
        CONDUIX_FN(ConduixTest_SetScripted)(0);
    }
    int Start(CRtspStreamTrans& t, const std::string& url, int mode, const std::string& auth = "")
    {
        headLen = sizeof head;
        return t.Start(url.c_str(), auth.empty() ? nullptr : auth.c_str(), mode, head, &headLen, &Sink::Call, &sink);
    }
    // Data events that arrive within ms.
    size_t DataWithin(int ms)
    {
        const size_t before = sink.Count(STREAM_DATA);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return sink.Count(STREAM_DATA) - before;
    }
    bool WaitFor(std::function<bool()> pred, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }
};

TEST_F(RtspPeerTest, DescribeGivesTheHeadAndDataFlowsOnlyAfterPlayInEveryTransferMode)
{
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    struct Case {
        int mode;
        bool params; // the head asks for the parameter block in modes 2 and 3
    } cases[] = {{0, false}, {4, false}, {2, true}, {3, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        sink.Clear();
        const int setParams = CONDUIX_FN(ConduixTest_CallCount)("SetParams");
        ASSERT_EQ(0, Start(trans[0], gst.Url("/live"), c.mode)) << GetSDKLastError() << gst.Log();
        ASSERT_EQ(40, headLen);
        KV_STREAM_HEAD_INFO info{};
        ASSERT_EQ(1, KvParseStreamHead(head, headLen, &info));
        EXPECT_EQ(KV_CODEC_H264, info.codec);
        EXPECT_EQ(KV_FORM_RTP, info.form);
        EXPECT_EQ(4, head[8] | (head[9] << 8));
        EXPECT_EQ(320, info.width);
        EXPECT_EQ(240, info.height);
        EXPECT_EQ(90000, info.clockRate);
        EXPECT_EQ(96, info.payloadType);
        EXPECT_EQ(setParams + (c.params ? 1 : 0), CONDUIX_FN(ConduixTest_CallCount)("SetParams"));

        EXPECT_EQ(0u, DataWithin(300));
        ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
        ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 30, 8000)) << gst.Log();
        for (const auto& e : sink.Take()) {
            ASSERT_EQ(STREAM_DATA, e.type);
            ASSERT_EQ(2, e.state);
            ASSERT_TRUE(IsRtp(e.data));
            EXPECT_EQ(96, e.data[1] & 0x7F);
            if (c.mode == 1) { // reassembled frames: the packet with its mark
                EXPECT_EQ(0, std::memcmp(&e.data[8], "\x11\x22\x33\x44", 4));
            }
        }
        const int teardowns = gst.Requests("TEARDOWN");
        ASSERT_EQ(0, trans[0].Stop());
        EXPECT_TRUE(WaitFor([&] { return gst.Requests("TEARDOWN") == teardowns + 1; }, 3000));
        EXPECT_EQ(0u, DataWithin(100));
    }
}

TEST_F(RtspPeerTest, EveryKeyFrameHasItsParameterSetsAheadOfItWhereverTheServerSendsThem)
{
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    // /live sends its sets in band with every IDR: nothing is inserted. /live265 sends them
    // only with its first key frame (an IDR; the later ones are CRA pictures): they are
    // inserted ahead of every later one. /sdponly announces them in the SDP; whether its
    // encoder repeats them in band is its own affair, so only the result counts there. Over
    // TCP, UDP and mode 1 frames.
    struct Case {
        const char* path;
        int mode;
        int codec;
        int inserted; // -1: not fixed; -2: one fewer than the key frames; else exactly
    } cases[] = {{"/sdponly", 0, 1, -1}, {"/sdponly", 2, 1, -1}, {"/sdponly", 1, 1, -1},
                 {"/live", 4, 1, 0},     {"/live265", 0, 2, -2}, {"/live265", 2, 2, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(c.mode));
        sink.Clear();
        ASSERT_EQ(0, Start(trans[0], gst.Url(c.path), c.mode)) << gst.Log();
        KV_STREAM_HEAD_INFO info{};
        ASSERT_EQ(1, KvParseStreamHead(head, headLen, &info));
        EXPECT_EQ(c.codec, info.codec);
        EXPECT_EQ(320, info.width); // from the SDP's SPS, H.265 too
        EXPECT_EQ(240, info.height);
        ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
        // Three key frames (one a second).
        rtp_media::KeyFrameReport r;
        EXPECT_TRUE(WaitFor(
            [&] {
                r = rtp_media::CheckKeyFrames(c.codec, DataPackets(sink.Take()));
                return r.keyFrames >= 3;
            },
            8000))
            << gst.Log();
        trans[0].Stop();
        const auto packets = DataPackets(sink.Take());
        r = rtp_media::CheckKeyFrames(c.codec, packets);
        EXPECT_EQ(r.keyFrames, r.withSets) << r.problems;
        EXPECT_EQ(0, r.seqBreaks) << r.problems;
        if (c.inserted != -1) {
            EXPECT_EQ(c.inserted == -2 ? r.keyFrames - 1 : c.inserted, r.inserted);
        }
        if (c.mode == 1) { // reassembled frames: the packet with its mark
            for (const auto& p : packets)
                ASSERT_EQ(0, std::memcmp(&p[8], "\x11\x22\x33\x44", 4));
        }

        // Joined at the second key frame (as a recording switched mid-stream is), the group up
        // to the third decodes without a word, at the served size.
        ASSERT_GE(r.keyStarts.size(), 3u);
        const auto d = rtp_media::Decode(gst.Dir(), c.codec,
                                         rtp_media::Depacketize(c.codec, packets, r.keyStarts[1], r.keyStarts[2]));
        ASSERT_TRUE(d.ran) << d.warnings;
        EXPECT_EQ("", d.warnings);
        EXPECT_EQ(0u, d.probe.find("320,240,")) << d.probe;
        EXPECT_GE(std::atoi(d.probe.c_str() + 8), 20) << d.probe;
    }
}

TEST_F(RtspPeerTest, PauseStopsTheDeliveryAndResumeAndRateChangesRestartIt)
{
    std::string clip;
    KV_PEER_START_OR_SKIP(gst, (clip = gst.Dir() + "/clip.mp4", MakeH264Clip(clip, 20)) && gst.Start({"--file", clip}));
    ASSERT_EQ(0, Start(trans[0], gst.Url("/file"), 0));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 20, 5000));
    ASSERT_EQ(0, trans[0].Pause());
    EXPECT_EQ(0u, DataWithin(500));
    EXPECT_EQ(1, gst.Requests("PAUSE"));
    ASSERT_EQ(0, trans[0].Resume());
    EXPECT_GT(DataWithin(800), 5u);
    // A rate change restarts a paused delivery too.
    ASSERT_EQ(0, trans[0].Pause());
    EXPECT_EQ(0u, DataWithin(300));
    ASSERT_EQ(0, trans[0].ChangeRate(2.0f, 1)) << GetSDKLastError() << gst.Log();
    EXPECT_GT(DataWithin(800), 5u);
    auto scales = gst.Headers("Scale");
    ASSERT_FALSE(scales.empty());
    EXPECT_EQ(2.0, std::atof(scales.back().c_str()));
    ASSERT_EQ(0, trans[0].Stop());
}

TEST_F(RtspPeerTest, PlaybackRangesAndSpeedReachTheServer)
{
    std::string clip;
    KV_PEER_START_OR_SKIP(gst, (clip = gst.Dir() + "/clip.mp4", MakeH264Clip(clip, 10)) && gst.Start({"--file", clip}));
    ASSERT_EQ(0, Start(trans[0], gst.Url("/file"), 0));
    ASSERT_EQ(0, trans[0].Play("2.5", "8", 1.0f, 1)) << gst.Log();
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 10, 5000));
    ASSERT_EQ(0, trans[0].RandomPlay("5", nullptr)) << gst.Log();
    std::vector<std::string> ranges;
    ASSERT_TRUE(WaitFor(
        [&] {
            ranges = gst.Headers("Range");
            return ranges.size() >= 2 && ranges.back() == "npt=5-";
        },
        3000))
        << gst.Log();
    EXPECT_EQ("npt=2.5-8", ranges[ranges.size() - 2]);
    EXPECT_EQ("npt=5-", ranges.back());
    EXPECT_GT(DataWithin(500), 3u);
    ASSERT_EQ(0, trans[0].Stop());

    // The host's time texts go out as clock ranges; a speed other than 1 as a Scale.
    sink.Clear();
    ASSERT_EQ(0, Start(trans[0], gst.Url("/file"), 0));
    // (Whether this server, which seeks in npt, plays from a clock range is its own affair.)
    trans[0].Play("20170920T083000Z", "20170920T090000Z", 2.0f, 1);
    EXPECT_TRUE(WaitFor(
        [&] {
            ranges = gst.Headers("Range");
            return !ranges.empty() && ranges.back() == "clock=20170920T083000Z-20170920T090000Z";
        },
        3000))
        << gst.Log();
    ASSERT_FALSE(gst.Headers("Scale").empty());
    EXPECT_EQ("2.000", gst.Headers("Scale").back());
    ASSERT_EQ(0, trans[0].Stop());
}

TEST_F(RtspPeerTest, BasicAndDigestSucceedWithTheReencodedCredentialsAndFailWithWrongOnes)
{
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        KV_PEER_START_OR_SKIP(gst, gst.Start({"--auth", scheme, "--user", "kvuser", "--password", "pa:ss"}));
        EXPECT_EQ(-1, Start(trans[0], gst.Url("/live"), 0, HostAuth("kvuser", "wrong")));
        EXPECT_EQ(57, GetSDKLastError()); // the library's code 10
        EXPECT_EQ(-1, Start(trans[0], gst.Url("/live"), 0));
        ASSERT_EQ(0, Start(trans[0], gst.Url("/live"), 2, HostAuth("kvuser", "pa:ss"))) << gst.Log();
        ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
        EXPECT_TRUE(sink.WaitCount(STREAM_DATA, 10, 5000));
        const int teardowns = gst.Requests("TEARDOWN");
        ASSERT_EQ(0, trans[0].Stop());
        EXPECT_TRUE(WaitFor([&] { return gst.Requests("TEARDOWN") == teardowns + 1; }, 3000));
        sink.Clear();
        gst.Stop();
    }
}

TEST_F(RtspPeerTest, KeepAlivesHoldASessionPastTheServersTimeOut)
{
    KV_PEER_START_OR_SKIP(gst, gst.Start({"--session-timeout", "2"}));
    ASSERT_EQ(0, Start(trans[0], gst.Url("/live"), 2)); // UDP: only the requests keep it
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_GT(DataWithin(500), 5u);
    EXPECT_GE(gst.Requests("GET_PARAMETER") + gst.Requests("OPTIONS") - 1, 3) << gst.Log();
    EXPECT_EQ(0, gst.CountLines("EXPIRED")) << gst.Log();
    ASSERT_EQ(0, trans[0].Stop());
}

TEST_F(RtspPeerTest, ASilentServerGivesTheTimeOutAndAVanishedOneTheEnd)
{
    CONDUIX_FN(ConduixTest_SetRtspTimes)(0, 800, 0);
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    ASSERT_EQ(0, Start(trans[0], gst.Url("/live"), 0));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 5, 5000));
    gst.Freeze(true);
    EXPECT_TRUE(sink.WaitCount(STREAM_TIMEOUT, 1, 4000));
    gst.Freeze(false);
    gst.Kill();
    EXPECT_TRUE(sink.WaitCount(STREAM_CLOSED, 1, 4000));
    for (const auto& e : sink.Take())
        if (e.type != STREAM_DATA) {
            EXPECT_EQ(1, e.state);
        }
    ASSERT_EQ(0, trans[0].Stop()); // nothing to tear down any more, and no hang
}

TEST_F(RtspPeerTest, TheEndOfARecordingGivesTheEndMessage)
{
    std::string clip;
    KV_PEER_START_OR_SKIP(gst, (clip = gst.Dir() + "/clip.mp4", MakeH264Clip(clip, 2)) && gst.Start({"--file", clip}));
    ASSERT_EQ(0, Start(trans[0], gst.Url("/file"), 0));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    EXPECT_TRUE(sink.WaitCount(STREAM_CLOSED, 1, 8000)) << gst.Log();
    EXPECT_GT(sink.Count(STREAM_DATA), 20u);
    ASSERT_EQ(0, trans[0].Stop());
}

TEST_F(RtspPeerTest, FinalisingTheLibraryEndsLiveSessionsAndTheirCallbacks)
{
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, Start(trans[i], gst.Url("/live"), i == 1 ? 2 : 0));
        ASSERT_EQ(0, trans[i].Play(nullptr, nullptr, 1.0f, 1));
    }
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 30, 5000));
    while (lib->InitCount() > 0)
        lib->UnloadTransUnitLib(); // Conduix_FiniLib: teardown and join of every session
    sink.stopped = true;
    EXPECT_FALSE(adapter_test::IsLoaded(ConduixFile()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, sink.afterStop.load());
    EXPECT_TRUE(WaitFor([&] { return gst.Requests("TEARDOWN") == 3; }, 3000)) << gst.Log();
    for (auto& t : trans)
        t.Stop(); // the library is gone: nothing is called, the objects are free again
}

TEST_F(RtspPeerTest, StreamsInParallelStopWithoutLateCallbacks)
{
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    Sink sinks[4];
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                unsigned char h[40];
                int len = sizeof h;
                sinks[i].stopped = false;
                const std::string url = gst.Url(i % 2 ? "/live" : "/sdponly");
                if (trans[i].Start(url.c_str(), nullptr, i, h, &len, &Sink::Call, &sinks[i]) != 0 ||
                    trans[i].Play(nullptr, nullptr, 1.0f, 1) != 0 || !sinks[i].WaitCount(STREAM_DATA, 5, 5000)) {
                    ++failures;
                    trans[i].Stop();
                    continue;
                }
                trans[i].Stop();
                sinks[i].stopped = true;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load()) << gst.Log();
    for (auto& s : sinks)
        EXPECT_EQ(0, s.afterStop.load());
}

} // namespace
