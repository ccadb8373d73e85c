// Pictures in presentation order at the stream's own rate, on the stand-in's manual clock:
// B-frame clips made by ffmpeg at test time (H.264 and H.265, each access unit with the times
// ffprobe reads from the MP4 it was encoded into) fed as frames and as RTP packets give ffmpeg's
// own pictures, in its order, at the clip's rate, whatever the head says of the size; and a live
// stream keeps a short delay when the sender's clock runs fast or slow, or a burst follows a gap,
// while a playback never drops a picture.
#include "VidoraFixture.h"

#include "codec/Md5.h"
#include "common/MediaClips.h"

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

using namespace vidora_test;
using kvclips::Bytes;
using kvclips::Codec;
using kvclips::RtpForm;

namespace {

// A picture the display callback got, with the manual clock's time then.
struct Shown {
    std::string md5;
    uint32_t stamp;
    long long at;
    int width, height;
};

struct Seen {
    std::mutex m;
    std::vector<Shown> pictures;
    std::atomic<long long> now{0}; // the manual clock as the test set it
};
Seen* g_seen = nullptr;

void OnPicture(int, char* buf, int size, int width, int height, int stamp, int type, void*)
{
    if (type != KINET_DISPLAY_I420)
        return;
    char hex[33];
    Md5Hex(buf, static_cast<size_t>(size), hex);
    std::lock_guard<std::mutex> l(g_seen->m);
    g_seen->pictures.push_back({hex, static_cast<uint32_t>(stamp), g_seen->now.load(), width, height});
}

constexpr int kRate = 25, kWidth = 176, kHeight = 144;

struct Clip {
    kvclips::TimedClip timed;
    std::vector<std::string> md5s; // ffmpeg's decode
    bool ok = false;
};

// One B-frame clip per codec for the whole run: three B-frames between references.
const Clip& BClip(Codec c)
{
    return MadeOnce<Clip>(c, [](Codec codec) {
        Clip clip;
        if (!kvclips::HaveEncoder(codec))
            return clip;
        kvclips::ClipSpec spec;
        spec.codec = codec;
        spec.frames = 48;
        spec.gop = 12;
        spec.bframes = 3;
        spec.fixedB = true;
        clip.timed = kvclips::MakeTimedClip(spec, codec == Codec::H264 ? "bframes264" : "bframes265");
        if (clip.timed.Ok())
            clip.md5s = kvclips::FrameMd5s(clip.timed.file);
        clip.ok = clip.timed.Ok() && clip.md5s.size() == clip.timed.aus.size();
        return clip;
    });
}

#define REQUIRE_CLIP(clip, codec) \
    if (!(clip).ok)               \
    GTEST_SKIP() << "ffmpeg cannot make a " << kvclips::Name(codec) << " clip: not tested"

// The clip without its parameter sets after the first access unit.
std::vector<Bytes> SetsOnlyAtStart(Codec c, const std::vector<Bytes>& aus)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < aus.size(); ++i) {
        Bytes au;
        for (const Bytes& nal : kvclips::Nals(aus[i].data(), aus[i].size())) {
            const int t = kvclips::NalType(c, nal[0]);
            const bool set = c == Codec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34);
            if (set && i > 0)
                continue;
            static const uint8_t sc[4] = {0, 0, 0, 1};
            au.insert(au.end(), sc, sc + 4);
            au.insert(au.end(), nal.begin(), nal.end());
        }
        out.push_back(std::move(au));
    }
    return out;
}

class VidoraPacing : public VidoraTest {
protected:
    Seen seen;
    void SetUp() override
    {
        VidoraTest::SetUp();
        g_seen = &seen;
        api.UseManualClock(1);
    }
    void TearDown() override
    {
        VidoraTest::TearDown();
        g_seen = nullptr;
    }
    // Moves the manual clock on and lets the render thread show what is due.
    void Advance(long long ms)
    {
        seen.now.fetch_add(ms);
        api.AdvanceClock(static_cast<int>(ms));
        ASSERT_EQ(1, api.WaitIdle(port, 10000));
    }
    void Feed(const Bytes& b)
    {
        ASSERT_EQ(0, mgr->InputData(port, b.data(), static_cast<int>(b.size())));
        ASSERT_EQ(1, api.WaitIdle(port, 10000));
    }
    void Open(const Bytes& head)
    {
        ASSERT_EQ(0, mgr->GetPort(&port));
        ASSERT_EQ(0, mgr->OpenStream(port, head.data(), static_cast<int>(head.size()), 8 << 20));
        ASSERT_EQ(0, mgr->SetDisplayCallBack(port, OnPicture));
    }
    std::vector<Shown> Pictures()
    {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.pictures;
    }
    int port = -1;
};

// ---- B-frame clips: order, rate and size ---------------------------------------------------

struct ClipCase {
    const char* name;
    Codec codec;
    int form;         // -1: frames of StreamHead.h; else an RtpForm
    bool sizeInHead;  // else the head leaves the size at 0
    bool setsAtStart; // parameter sets only in the first access unit
    size_t join = 0;  // the stream is joined at this access unit (in decode order)
};

class BFrameTest : public VidoraPacing, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(BFrameTest, PicturesComeInPresentationOrderAtTheClipsRate)
{
    const ClipCase& c = GetParam();
    const Clip& clip = BClip(c.codec);
    REQUIRE_CLIP(clip, c.codec);
    const kvclips::TimedClip& t = clip.timed;
    ASSERT_FALSE(std::is_sorted(t.stamps.begin(), t.stamps.end(), [](const kvclips::Stamp& a, const kvclips::Stamp& b) {
        return a.ptsMs < b.ptsMs;
    })) << "the clip has reordered pictures";
    std::vector<Bytes> aus = c.setsAtStart ? SetsOnlyAtStart(c.codec, t.aus) : t.aus;
    std::vector<kvclips::Stamp> stamps = t.stamps;
    std::vector<std::string> expect = clip.md5s;
    if (c.join > 0) {
        // Joined in the middle of a GOP: ffmpeg's decode of the same stream is the reference.
        ASSERT_FALSE(kvclips::NalType(c.codec, aus[c.join][4]) == (c.codec == Codec::H264 ? 7 : 32));
        aus.erase(aus.begin(), aus.begin() + static_cast<long>(c.join));
        stamps.erase(stamps.begin(), stamps.begin() + static_cast<long>(c.join));
        std::string es;
        for (const Bytes& au : aus)
            es.append(au.begin(), au.end());
        const std::string file = kvclips::ClipDir() + "/" + c.name + (c.codec == Codec::H264 ? ".h264" : ".hevc");
        ASSERT_TRUE(kvpeers::WriteText(file, es));
        expect = kvclips::FrameMd5s(file);
        ASSERT_FALSE(expect.empty());
        ASSERT_LT(expect.size(), clip.md5s.size());
    }
    const int w = c.sizeInHead ? kWidth : 0, h = c.sizeInHead ? kHeight : 0;
    std::vector<Bytes> blocks;
    if (c.form < 0) {
        Bytes stream;
        for (const Bytes& f : kvclips::Frames(aus, stamps))
            stream.insert(stream.end(), f.begin(), f.end());
        blocks = kvclips::Cut(stream, 7, 5000);
        Open(kvclips::Head(c.codec, w, h, 0, KV_FORM_FRAMES)); // no rate either: the stamps tell it
    } else {
        kvclips::Packetizer pk(c.codec, 21);
        blocks = kvclips::Blocks(pk.Packets(aus, stamps), static_cast<RtpForm>(c.form), 5);
        Open(kvclips::Head(c.codec, w, h, 0, KV_FORM_RTP));
    }
    int pw = 0, ph = 0;
    EXPECT_EQ(c.sizeInHead ? 0 : -1, mgr->GetPictureSize(port, &pw, &ph)) << "the head's size, or none yet";
    ASSERT_EQ(0, mgr->SetStreamOpenMode(port, 1));
    for (const Bytes& b : blocks)
        ASSERT_EQ(0, mgr->InputData(port, b.data(), static_cast<int>(b.size())));
    ASSERT_EQ(0, mgr->InputData(port, nullptr, -1));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_EQ(1, api.WaitIdle(port, 10000));
    for (int i = 0; i < 1000 && mgr->GetSourceBufferRemain(port) != -1; ++i)
        Advance(10);
    ASSERT_EQ(-1, mgr->GetSourceBufferRemain(port)) << "played out";

    const std::vector<Shown> shown = Pictures();
    std::vector<std::string> md5s;
    for (const Shown& s : shown)
        md5s.push_back(s.md5);
    ASSERT_EQ(expect, md5s) << "ffmpeg's pictures, in its order";
    // Presentation order: the stamps rise by the frame interval; the pictures come at the
    // clip's rate (neither slower nor faster).
    for (size_t i = 1; i < shown.size(); ++i)
        ASSERT_EQ(1000u / kRate, shown[i].stamp - shown[i - 1].stamp) << i;
    const double span = static_cast<double>(shown.back().at - shown.front().at);
    const double rate = (shown.size() - 1) * 1000.0 / span;
    EXPECT_GE(rate, 0.95 * kRate);
    EXPECT_LE(rate, 1.05 * kRate);
    RecordProperty("pictures_per_second", std::to_string(rate));
    // The decoded size everywhere.
    EXPECT_EQ(kWidth, shown.front().width);
    EXPECT_EQ(kHeight, shown.front().height);
    ASSERT_EQ(0, mgr->GetPictureSize(port, &pw, &ph));
    EXPECT_EQ(kWidth, pw);
    EXPECT_EQ(kHeight, ph);
    std::vector<uint8_t> jpg(kWidth * kHeight * 3);
    int written = 0;
    ASSERT_EQ(0, mgr->GetJPEG(port, jpg.data(), static_cast<int>(jpg.size()), &written));
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(written));
    ASSERT_EQ(JPEG_HEADER_OK, jpeg_read_header(&cinfo, TRUE));
    EXPECT_EQ(static_cast<unsigned>(kWidth), cinfo.image_width);
    EXPECT_EQ(static_cast<unsigned>(kHeight), cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
}

const int kFrames = -1, kBare = static_cast<int>(RtpForm::Bare), kInterleaved = static_cast<int>(RtpForm::Interleaved),
          kMode1 = static_cast<int>(RtpForm::Mode1);

INSTANTIATE_TEST_SUITE_P(
    Clips, BFrameTest,
    ::testing::Values(ClipCase{"H264_frames", Codec::H264, kFrames, true, false},
                      ClipCase{"H264_frames_size0", Codec::H264, kFrames, false, false},
                      ClipCase{"H264_frames_sets_at_start", Codec::H264, kFrames, false, true},
                      ClipCase{"H264_rtp_bare", Codec::H264, kBare, true, false},
                      ClipCase{"H264_rtp_interleaved_size0", Codec::H264, kInterleaved, false, false},
                      ClipCase{"H265_frames", Codec::H265, kFrames, true, false},
                      ClipCase{"H265_frames_size0", Codec::H265, kFrames, false, false},
                      ClipCase{"H265_rtp_mode1_size0", Codec::H265, kMode1, false, false},
                      ClipCase{"H265_rtp_bare_sets_at_start", Codec::H265, kBare, false, true},
                      ClipCase{"H264_frames_joined_mid_gop", Codec::H264, kFrames, false, false, 5},
                      ClipCase{"H264_rtp_interleaved_joined_mid_gop", Codec::H264, kInterleaved, true, false, 5}),
    [](const ::testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// ---- a live stream's delay -----------------------------------------------------------------

struct DelayCase {
    const char* name;
    double senderClock; // the sender's clock against ours: 1.01 runs 1 % fast
    bool live;          // else a playback
    int gapAtS, gapMs;  // frames due in the gap come at its end, at once
    int seconds;        // simulated
    int maxDelayMs;     // from a frame's arrival to its picture, at most
};

class DelayTest : public VidoraPacing, public ::testing::WithParamInterface<DelayCase> {};

// The H.264 clip over and over, each frame sent at its decode time on the sender's clock.
TEST_P(DelayTest, LiveDelayStaysShortAndPlaybackDropsNothing)
{
    const DelayCase& c = GetParam();
    const Clip& clip = BClip(Codec::H264);
    REQUIRE_CLIP(clip, Codec::H264);
    const kvclips::TimedClip& t = clip.timed;
    Open(kvclips::Head(Codec::H264, kWidth, kHeight, kRate, KV_FORM_FRAMES));
    if (c.live)
        ASSERT_EQ(0, mgr->SetTimerType(port, 2, 0));
    else
        ASSERT_EQ(0, mgr->SetStreamOpenMode(port, 1));
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    ASSERT_EQ(1, api.WaitIdle(port, 10000));
    const uint32_t loopMs = static_cast<uint32_t>(t.aus.size() * 1000 / kRate);
    const long long endMs = c.seconds * 1000LL;
    std::map<uint32_t, long long> arrival; // by presentation time
    int maxWaiting = 0;
    long long fed = 0;
    for (uint32_t loop = 0;; ++loop) {
        bool done = false;
        for (size_t i = 0; i < t.aus.size() && !done; ++i) {
            const uint32_t pts = loop * loopMs + t.stamps[i].ptsMs, dts = loop * loopMs + t.stamps[i].dtsMs;
            long long at = llround(dts / c.senderClock);
            if (c.gapMs > 0 && at >= c.gapAtS * 1000LL && at < c.gapAtS * 1000LL + c.gapMs)
                at = c.gapAtS * 1000LL + c.gapMs;
            done = at > endMs;
            if (at > seen.now.load())
                Advance(at - seen.now.load());
            Feed(kvclips::Frames({t.aus[i]}, std::vector<kvclips::Stamp>{{pts, dts}})[0]);
            arrival[pts] = seen.now.load();
            ++fed;
            maxWaiting = std::max(maxWaiting, api.State(port).waiting);
        }
        if (done)
            break;
    }
    for (int i = 0; i < 100; ++i)
        Advance(40);
    const std::vector<Shown> shown = Pictures();
    const auto s = api.State(port);
    // The delay of each picture from its frame's arrival: at most, over the first and over the
    // last simulated minute (from 2 s after a gap on).
    const long long settled = c.gapMs > 0 ? c.gapAtS * 1000LL + c.gapMs + 2000 : 0;
    long long maxDelay = 0, firstMinute = 0, lastMinute = 0;
    for (const Shown& p : shown) {
        const auto a = arrival.find(p.stamp);
        ASSERT_NE(a, arrival.end()) << p.stamp;
        if (a->second < settled)
            continue;
        const long long d = p.at - a->second;
        maxDelay = std::max(maxDelay, d);
        if (a->second < settled + 60000)
            firstMinute = std::max(firstMinute, d);
        if (a->second > endMs - 60000)
            lastMinute = std::max(lastMinute, d);
    }
    RecordProperty("max_delay_ms", std::to_string(maxDelay));
    RecordProperty("last_minute_delay_ms", std::to_string(lastMinute));
    RecordProperty("max_waiting", std::to_string(maxWaiting));
    RecordProperty("skipped", std::to_string(s.skipped));
    // The last pictures may still be in the decoder, which holds a few to put them in order.
    const long long notShown = fed - static_cast<long long>(shown.size()) - s.skipped;
    EXPECT_GE(notShown, 0);
    EXPECT_LE(notShown, 4);
    if (c.live) {
        EXPECT_LE(maxDelay, c.maxDelayMs) << "waiting at most " << maxWaiting;
        EXPECT_LE(lastMinute, firstMinute + 1000 / kRate) << "no drift";
        if (c.gapMs == 0)
            EXPECT_EQ(0, s.skipped) << "a clock that runs off is caught up without dropping pictures";
        else
            EXPECT_GT(s.skipped, 0) << "a burst after a gap is dropped down to a short delay";
    } else {
        // Every picture, each one frame interval after the other: the delay is the
        // playback flow control's to keep.
        EXPECT_EQ(0, s.skipped);
        for (size_t i = 1; i < shown.size(); ++i)
            ASSERT_GE(shown[i].at - shown[i - 1].at, 0) << i;
        const double span = static_cast<double>(shown.back().at - shown.front().at);
        EXPECT_GE(span, (shown.size() - 1) * 1000.0 / kRate - 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, DelayTest,
                         ::testing::Values(DelayCase{"live_sender_1pc_fast", 1.01, true, 0, 0, 600, 500},
                                           DelayCase{"live_sender_1pc_slow", 0.99, true, 0, 0, 600, 500},
                                           DelayCase{"live_burst_after_gap", 1.0, true, 20, 3000, 60, 500},
                                           DelayCase{"playback_sender_1pc_fast", 1.01, false, 0, 0, 60, 0}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

} // namespace
