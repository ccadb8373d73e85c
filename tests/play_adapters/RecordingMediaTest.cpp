// Recordings of real media through the conversion adapter and our libRemuxel.so (the dlopen
// path): a 10 s clip made by ffmpeg, fed as frames or as RTP packets and switched once, gives
// two files that ffprobe reads with the right codec, size, frame count and duration, and that
// ffmpeg decodes without a complaint.
#include "AdapterFixture.h"

#include "common/MediaClips.h"
#include "core/ModulePaths.h"
#include "play/StreamConvert.h"
#include "siblings/include/RemuxelAbi.h"

#include <stdlib.h>

#include <cstdint>
#include <map>
#include <sstream>

using namespace adapter_test;
using kvclips::Bytes;
using kvclips::Codec;

namespace {

using kvclips::Probe;
using kvclips::ProbeFile;

void AddBytes(void* record, void* user) { *static_cast<uint64_t*>(user) += static_cast<const uint32_t*>(record)[1]; }

struct Case {
    const char* name;
    Codec codec;
    int form;       // KV_FORM_*
    int targetType; // RMXL_TARGET_*
    const char* ext;
    bool exactDuration; // the container keeps every frame's duration
};

class RecordingMedia : public ::testing::TestWithParam<Case> {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kv-record-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, InitModulePaths(KV_LIB_DIR));
        ASSERT_TRUE(CStreamConvert::LoadConvertLib());
    }
    void TearDown() override
    {
        while (CStreamConvert::InitCount() > 0)
            CStreamConvert::UnloadConvertLib();
        kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(dir));
    }
};

TEST_P(RecordingMedia, TwoPlayableFilesAroundASwitch)
{
    const Case& c = GetParam();
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name(c.codec) << ": not tested";
    // 10 s at 25 frames per second, a key picture every second, no reordering.
    kvclips::ClipSpec spec;
    spec.codec = c.codec;
    spec.frames = 250;
    spec.gop = 25;
    spec.bframes = 0;
    const std::string clip = kvclips::MakeClip(spec, c.codec == Codec::H264 ? "record264" : "record265");
    ASSERT_FALSE(clip.empty());
    const auto aus = kvclips::AccessUnits(c.codec, kvclips::ReadBytes(clip));
    ASSERT_EQ(250u, aus.size());

    // Frame 125 is a key picture: the second file begins there.
    std::vector<std::vector<Bytes>> halves(2);
    if (c.form == KV_FORM_FRAMES) {
        // Time stamps go on across the switch.
        const auto all = kvclips::Frames(aus, 25);
        halves[0].assign(all.begin(), all.begin() + 125);
        halves[1].assign(all.begin() + 125, all.end());
    } else {
        kvclips::Packetizer pk(c.codec, 4);
        const auto packets = pk.Packets(aus, 25);
        // Packets up to the last one of frame 124 (the one with the marker bit).
        size_t cut = 0, marks = 0;
        while (cut < packets.size() && marks < 125)
            marks += (packets[cut++][1] & 0x80) ? 1 : 0;
        halves[0] = kvclips::Blocks(std::vector<Bytes>(packets.begin(), packets.begin() + static_cast<long>(cut)),
                                    kvclips::RtpForm::Interleaved, 8);
        halves[1] = kvclips::Blocks(std::vector<Bytes>(packets.begin() + static_cast<long>(cut), packets.end()),
                                    kvclips::RtpForm::Interleaved, 9);
    }

    const Bytes head = kvclips::Head(c.codec, 176, 144, 25, c.form);
    const std::string files[2] = {dir + "/one." + c.ext, dir + "/two." + c.ext};
    CStreamConvert conv;
    uint64_t reported = 0, fed = 0;
    ASSERT_EQ(0, conv.GreateHead(files[0].c_str(), head.data(), c.targetType, 1));
    ASSERT_EQ(0, conv.SetCallBack(AddBytes, &reported));
    for (int half = 0; half < 2; ++half) {
        if (half == 1) {
            ASSERT_EQ(0, conv.ManualSwitch(files[1].c_str()));
        }
        for (const Bytes& b : halves[half]) {
            ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
            fed += b.size();
        }
    }
    conv.SetCallBack(nullptr, nullptr);
    ASSERT_EQ(0, conv.Stop());
    EXPECT_EQ(fed, reported) << "every block's byte count is reported";

    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const Probe p = ProbeFile(f);
        EXPECT_EQ(c.codec == Codec::H264 ? "h264" : "hevc", p.codec);
        EXPECT_EQ(176, p.width);
        EXPECT_EQ(144, p.height);
        EXPECT_EQ(125, p.frames);
        if (c.targetType == RMXL_TARGET_RAW)
            ; // an elementary stream records no duration
        else if (c.exactDuration)
            EXPECT_NEAR(5.0, p.duration, 0.01);
        else
            EXPECT_NEAR(5.0, p.duration, 0.1);
        EXPECT_EQ("", kvclips::Capture("ffmpeg -v error -i " + kvpeers::ShellQuote(f) + " -f null - 2>&1"));
    }
    // The pictures are the clip's own: the first file decodes to ffmpeg's decode of the clip.
    const auto clipMd5 = kvclips::FrameMd5s(clip);
    const auto fileMd5 = kvclips::FrameMd5s(files[0]);
    ASSERT_EQ(125u, fileMd5.size());
    EXPECT_TRUE(std::equal(fileMd5.begin(), fileMd5.end(), clipMd5.begin()));
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordingMedia,
                         ::testing::Values(Case{"H264_frames_mp4", Codec::H264, KV_FORM_FRAMES, RMXL_TARGET_MP4, "mp4", true},
                                           Case{"H265_rtp_download_mp4", Codec::H265, KV_FORM_RTP, RMXL_TARGET_DOWNLOAD, "mp4", true},
                                           Case{"H264_rtp_ts", Codec::H264, KV_FORM_RTP, RMXL_TARGET_TS, "ts", false},
                                           Case{"H265_frames_raw", Codec::H265, KV_FORM_FRAMES, RMXL_TARGET_RAW, "hevc", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
