// A converted download of a real stream: the simulator serves a 40-byte stream head and H.264
// frames made by ffmpeg at test time, with and without B-frames; the conversion stand-in
// writes the file, which ffprobe reads with the clip's codec, size and frame count, and which
// ffmpeg decodes without a warning into the clip's own pictures.
#include "TransferSupport.h"

#include "common/MediaClips.h"

using namespace xfertest;
using kvclips::Bytes;
using kvclips::Codec;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

class DownloadMedia : public SimSuite, public ::testing::WithParamInterface<int> {};

} // namespace

TEST_P(DownloadMedia, ConvertedDownloadIsAPlayableFile)
{
    if (!kvclips::HaveEncoder(Codec::H264))
        GTEST_SKIP() << "ffmpeg has no H.264 encoder";
    kvclips::ClipSpec spec;
    spec.frames = 50;
    spec.bframes = GetParam();
    spec.fixedB = true;
    const kvclips::TimedClip clip = kvclips::MakeTimedClip(spec, "download264-bf" + std::to_string(GetParam()));
    ASSERT_TRUE(clip.Ok());
    ASSERT_EQ(clip.aus.size(), 50u);
    ASSERT_EQ(clip.stamps.size(), 50u);
    const Bytes head = kvclips::Head(Codec::H264, 176, 144, 25, KV_FORM_FRAMES);
    std::string body(head.begin(), head.end());
    for (const Bytes& f : kvclips::Frames(clip.aus, clip.stamps))
        body.append(f.begin(), f.end());
    // Slowly, so that the stream reaches the converter in many blocks.
    ASSERT_TRUE(SetDownloadBody(*sim, "/media", body, R"(, "rate": )" + std::to_string(body.size() * 4)));

    const std::string file = TempPath("converted.mp4");
    const int h = KV_StartDownloadEx(sim->Url("/media").c_str(), nullptr, file.c_str(), 5, nullptr);
    ASSERT_GE(h, 0) << KV_GetLastError();
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(KV_StopDownload(h), 0);
    const kvclips::Probe probe = kvclips::ProbeFile(file);
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 176);
    EXPECT_EQ(probe.height, 144);
    EXPECT_EQ(probe.frames, 50);
    EXPECT_EQ(kvclips::DecodeLog(file), "");
    EXPECT_EQ(kvclips::FrameMd5s(file), kvclips::FrameMd5s(clip.file));
}

INSTANTIATE_TEST_SUITE_P(BFrames, DownloadMedia, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "bf" + std::to_string(info.param); });
