// Streams as cameras send them, over the private protocol from the device simulator, end to end
// through the library and its stand-ins: H.264 and H.265 with and without B-frames, parameter
// sets only in band, presentation and decode stamps in every frame, a stream head that gives
// the picture size or leaves it at 0, a live stream joined mid-GOP, a playback. A headless host (no window, the display callback) must
// see the stream's own size and colour at its own rate, a snapshot must show the colour, and a
// recording must be a file that ffmpeg decodes without a word into a run of the source's
// pictures. ffmpeg makes the clips and is the reference for every check.
#include "PlayFixture.h"

#include "common/MediaClips.h"
#include "play/StreamConvert.h"
#include "siblings/include/RemuxelAbi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace playtest {
namespace {

constexpr int kWidth = 640, kHeight = 360, kRate = 25;
constexpr const char* kColour = "0x2060c0";
constexpr int kRgb[3] = {0x20, 0x60, 0xc0};
constexpr int kFrames = 300; // longer than the longest case runs
constexpr int kMeasureMs = 4000;

struct Case {
    const char* name;
    kvclips::Codec codec;
    int bframes;
    bool playback;
    bool headSize; // the stream head gives the picture size and rate, else 0 (unknown)
    int from;      // access units the device leaves out: a live client joining mid-GOP
};

const Case kCases[] = {
    {"H264_NoB_Live", kvclips::Codec::H264, 0, false, true, 0},
    {"H264_B3_Live", kvclips::Codec::H264, 3, false, false, 0},
    {"H264_B3_LiveJoinedMidGop", kvclips::Codec::H264, 3, false, true, 13},
    {"H265_NoB_Live", kvclips::Codec::H265, 0, false, false, 0},
    {"H265_B3_Live", kvclips::Codec::H265, 3, false, true, 0},
    {"H264_B3_Playback", kvclips::Codec::H264, 3, true, false, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the display callback saw: pictures counted, their size, and the centre sample of each
// I420 plane of the latest one.
struct Planes {
    std::mutex lock;
    long long frames = 0;
    int width = 0, height = 0, size = 0;
    int yuv[3] = {-1, -1, -1};

    static void KV_CALLBACK Display(int, char* buf, int size, int width, int height, int, int type, void* user)
    {
        auto* self = static_cast<Planes*>(user);
        if (type != KINET_DISPLAY_I420 || buf == nullptr)
            return;
        std::lock_guard<std::mutex> g(self->lock);
        ++self->frames;
        self->width = width;
        self->height = height;
        self->size = size;
        const long long w = width, h = height;
        if (w <= 0 || h <= 0 || size < w * h * 3 / 2)
            return;
        const auto* p = reinterpret_cast<const unsigned char*>(buf);
        const long long chroma = (h / 4) * (w / 2) + w / 4;
        self->yuv[0] = p[(h / 2) * w + w / 2];
        self->yuv[1] = p[w * h + chroma];
        self->yuv[2] = p[w * h + w * h / 4 + chroma];
    }
    long long Frames()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
};

// ffmpeg's own I420 samples of the colour (its conversion is the encoder's input).
std::vector<int> ReferenceYuv()
{
    const std::string raw = kvclips::Capture(std::string("ffmpeg -v error -f lavfi -i color=c=") + kColour +
                                             ":size=16x16 -frames:v 1 -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    if (raw.size() != 16 * 16 * 3 / 2)
        return {};
    return {static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(raw[256]),
            static_cast<unsigned char>(raw[320])};
}

// Whether `part` is a contiguous run of `whole`.
bool IsRunOf(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    if (part.empty() || part.size() > whole.size())
        return false;
    for (size_t k = 0; k + part.size() <= whole.size(); ++k)
        if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(k)))
            return true;
    return false;
}

// The presentation times (seconds) of a file's decoded pictures, in order, as ffprobe reads them.
std::vector<double> PictureTimes(const std::string& file)
{
    std::istringstream in(
        kvclips::Capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                         kvpeers::ShellQuote(file) + " 2>/dev/null"));
    std::vector<double> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(std::atof(line.c_str()));
    return out;
}

class CameraStreams : public PlayFixture, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override
    {
        PlayFixture::TearDown();
        EXPECT_EQ(CStreamConvert::InitCount(), 0) << "a recording left the conversion library loaded";
    }
};

TEST_P(CameraStreams, HeadlessHostSeesTheStreamAndRecordsIt)
{
    const Case& c = GetParam();
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no " << kvclips::Name(c.codec) << " encoder";
    kvclips::ClipSpec spec;
    spec.codec = c.codec;
    spec.source = std::string("color=c=") + kColour;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.rate = kRate;
    spec.frames = kFrames;
    spec.gop = kRate;
    spec.bframes = c.bframes;
    spec.delimiters = false;
    const kvclips::TimedClip clip = kvclips::MakeTimedClip(spec, std::string("camera-") + c.name);
    if (!clip.Ok())
        GTEST_SKIP() << "ffmpeg cannot make the clip";
    const std::vector<std::string> source = kvclips::FrameMd5s(clip.mp4);
    ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
    const std::vector<int> yuv = ReferenceYuv();
    ASSERT_EQ(yuv.size(), 3u);
    // The clip's B-frames show in its stamps: presentation after decode order somewhere.
    bool reordered = false;
    for (const auto& s : clip.stamps)
        reordered = reordered || s.ptsMs - s.dtsMs != clip.stamps.front().ptsMs - clip.stamps.front().dtsMs;
    EXPECT_EQ(reordered, c.bframes > 0);

    const std::string head = c.headSize ? R"(,"width":640,"height":360,"rate":25)"
                                        : R"(,"width":0,"height":0,"rate":0)";
    PlayConfig(R"({"clip":{"path":")" + clip.file + R"(","times":")" + clip.times + R"(","codec":")" +
               (c.codec == kvclips::Codec::H264 ? "h264" : "h265") + R"(","fps":25,"from":)" + std::to_string(c.from) +
               head + R"(},"end":"hold"})");
    const int h = c.playback ? Open(sim->Url("/SDK/playback/101"), 0, "20200101T000000Z", "20200101T010000Z")
                             : Open(sim->Url("/SDK/play/101/100"));
    ASSERT_GE(h, 0) << GetSDKLastError();
    Planes planes;
    ASSERT_EQ(KV_SetDisplayCallBack(h, &Planes::Display, &planes), 0) << GetSDKLastError();
    ASSERT_TRUE(WaitFor([&] { return planes.Frames() >= 3; }, 15000)) << "no pictures";

    // (a) The decoded size, whatever the head said.
    int w = 0, hh = 0;
    EXPECT_EQ(KV_GetPictureSize(h, &w, &hh), 0);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(hh, kHeight);
    {
        std::lock_guard<std::mutex> g(planes.lock);
        EXPECT_EQ(planes.width, kWidth);
        EXPECT_EQ(planes.height, kHeight);
        EXPECT_GE(planes.size, kWidth * kHeight * 3 / 2);
        // (b) The colour in the I420 planes.
        for (int p = 0; p < 3; ++p)
            EXPECT_NEAR(planes.yuv[p], yuv[static_cast<size_t>(p)], 4) << "plane " << p;
    }

    // (c) and (d): the rate over the measured time, while it is recorded.
    const std::string base = kvclips::ClipDir() + "/camera-" + c.name; // removed at exit
    const std::string file = base + "-rec.mp4", jpeg = base + "-snap.jpg";
    ASSERT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), 0) << GetSDKLastError();
    const long long n0 = planes.Frames();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs / 2));
    // (b) The colour in a snapshot, read by ffmpeg.
    ASSERT_EQ(KV_JPEGCapture(h, jpeg.c_str()), 0) << GetSDKLastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs / 2));
    const double rate = static_cast<double>(planes.Frames() - n0) * 1000.0 / static_cast<double>(MsSince(t0));
    Close(h);
    EXPECT_GE(rate, 0.95 * kRate) << "pictures per second";

    const std::string rgb = kvclips::Rgb24(jpeg);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3) << "the snapshot's size";
    const size_t mid = (static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2) * 3;
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(static_cast<unsigned char>(rgb[mid + static_cast<size_t>(ch)]), kRgb[ch], 10) << "channel " << ch;

    const std::string warnings = kvclips::DecodeLog(file);
    EXPECT_EQ(warnings.substr(0, warnings.find('\n')), "") << "ffmpeg's first word on the recording";
    const std::vector<std::string> recorded = kvclips::FrameMd5s(file);
    // From its first key frame (within a GOP of the start) to the stop.
    EXPECT_GE(recorded.size(), static_cast<size_t>((kMeasureMs / 1000 - 1) * kRate * 9 / 10));
    EXPECT_TRUE(IsRunOf(recorded, source)) << recorded.size() << " pictures recorded";
    std::printf("[ figures  ] %-26s rate %.1f pictures/s, %zu pictures recorded\n", c.name, rate, recorded.size());
    // The pictures are all alike: ffprobe's presentation times show that none is missing.
    const std::vector<double> times = PictureTimes(file);
    EXPECT_EQ(times.size(), recorded.size());
    size_t uneven = 0, first = 0;
    for (size_t i = 1; i < times.size(); ++i)
        if (std::fabs(times[i] - times[i - 1] - 1.0 / kRate) > 0.002 && uneven++ == 0)
            first = i;
    EXPECT_EQ(uneven, 0u) << "steps other than one frame interval, the first before picture " << first << " at "
                          << (first ? times[first - 1] : 0) << " s, to " << (first ? times[first] : 0) << " s";
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
} // namespace playtest
