// Recordings of real media through the conversion adapter and our libRemuxel.so (the dlopen
// path), checked by ffprobe and ffmpeg:
// - a 10 s clip, fed as frames or as RTP packets and switched once, gives two files with the
//   right codec, size, frame count and duration, decoded without a complaint;
// - clips with and without B-frames, fed from the middle of a GOP and switched in the middle of
//   one, give files that begin at a key picture, decode without a warning and hold exactly the
//   run of the clip's pictures that was fed whole, also when only the first key picture
//   carries the parameter sets;
// - a recording that never sees a key picture leaves no file and reports no output.
#include "AdapterFixture.h"

#include "common/MediaClips.h"
#include "core/ModulePaths.h"
#include "play/StreamConvert.h"
#include "siblings/include/RemuxelAbi.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>

using namespace adapter_test;
using kvclips::Bytes;
using kvclips::Codec;

namespace {

using kvclips::Probe;
using kvclips::ProbeFile;

void AddBytes(void* record, void* user) { *static_cast<uint64_t*>(user) += static_cast<const uint32_t*>(record)[1]; }

uint64_t FileSize(const std::string& file)
{
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Case {
    const char* name;
    Codec codec;
    int form;       // KV_FORM_*
    int targetType; // RMXL_TARGET_*
    const char* ext;
    bool exactDuration; // the container keeps every frame's duration
};

// A folder of the test's own and the conversion library loaded.
template <class P>
class ConvertFixture : public ::testing::TestWithParam<P> {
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

using RecordingMedia = ConvertFixture<Case>;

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
    EXPECT_GT(reported, 0u);
    EXPECT_LE(reported, FileSize(files[0]) + FileSize(files[1])) << "only bytes written into the files";
    EXPECT_GT(fed, 0u);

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
        EXPECT_EQ("", kvclips::DecodeLog(f, "error"));
    }
    // The pictures are the clip's own: the first file decodes to ffmpeg's decode of the clip.
    const auto clipMd5 = kvclips::FrameMd5s(clip);
    const auto fileMd5 = kvclips::FrameMd5s(files[0]);
    ASSERT_EQ(125u, fileMd5.size());
    EXPECT_TRUE(std::equal(fileMd5.begin(), fileMd5.end(), clipMd5.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RecordingMedia,
    ::testing::Values(Case{"H264_frames_mp4", Codec::H264, KV_FORM_FRAMES, RMXL_TARGET_MP4, "mp4", true},
                      Case{"H265_rtp_download_mp4", Codec::H265, KV_FORM_RTP, RMXL_TARGET_DOWNLOAD, "mp4", true},
                      Case{"H264_rtp_ts", Codec::H264, KV_FORM_RTP, RMXL_TARGET_TS, "ts", false},
                      Case{"H265_frames_raw", Codec::H265, KV_FORM_FRAMES, RMXL_TARGET_RAW, "hevc", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

// ---- Reordered pictures, starts and switches in the middle of a GOP ----------------------------

namespace {

bool IsKey(Codec c, const Bytes& au)
{
    for (const Bytes& nal : kvclips::Nals(au.data(), au.size())) {
        const int t = nal.empty() ? -1 : kvclips::NalType(c, nal[0]);
        if (c == Codec::H264 ? t == 5 : (t >= 16 && t <= 21))
            return true;
    }
    return false;
}

// The access unit without its parameter sets.
Bytes WithoutSets(Codec c, const Bytes& au)
{
    Bytes out;
    for (const Bytes& nal : kvclips::Nals(au.data(), au.size())) {
        const int t = kvclips::NalType(c, nal[0]);
        if (c == Codec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34))
            continue;
        const uint8_t sc[4] = {0, 0, 0, 1};
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// The first decoded picture of a file: "key_frame,pict_type".
std::string FirstPicture(const std::string& file)
{
    std::string out = kvclips::Capture("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                                       "frame=key_frame,pict_type -of csv=p=0 " +
                                       kvpeers::ShellQuote(file) + " 2>&1");
    out = out.substr(0, out.find('\n'));
    const size_t second = out.find(',', out.find(',') + 1); // side data may follow
    return out.substr(0, second);
}

struct ReorderCase {
    const char* name;
    Codec codec;
    int bframes;
    int form;              // KV_FORM_*
    int targetType;        // RMXL_TARGET_*
    bool setsOnce;         // only the clip's first key picture carries the parameter sets
    bool dtsIsPts = false; // frames whose decode time is (wrongly) their presentation time
};

// The case's clip (4 s at 25 frames per second, a key picture every second), its access units
// (the key pictures after the first without parameter sets when the case says so), their time
// stamps and the display position of each.
class RecordingCuts : public ConvertFixture<ReorderCase> {
protected:
    std::string clip;
    std::vector<Bytes> aus;
    std::vector<kvclips::Stamp> stamps;
    int depth = -1;
    std::vector<long> rank;

    void Load()
    {
        const ReorderCase& c = GetParam();
        kvclips::ClipSpec spec;
        spec.codec = c.codec;
        spec.frames = 100;
        spec.gop = 25;
        spec.bframes = c.bframes;
        spec.fixedB = true;
        const kvclips::TimedClip timed = kvclips::MakeTimedClip(
            spec, std::string("cuts") + (c.codec == Codec::H264 ? "264" : "265") + "-bf" + std::to_string(c.bframes));
        ASSERT_TRUE(timed.Ok());
        clip = timed.file;
        aus = timed.aus;
        ASSERT_EQ(100u, aus.size());
        stamps = timed.stamps;
        ASSERT_EQ(100u, stamps.size());
        // The first picture shown is shown `depth` frames after the first decode.
        uint32_t firstShown = stamps.front().ptsMs;
        for (const auto& st : stamps)
            firstShown = std::min(firstShown, st.ptsMs);
        depth = static_cast<int>(firstShown / 40);
        for (const auto& st : stamps)
            rank.push_back(static_cast<long>(st.ptsMs / 40) - depth);
        if (c.setsOnce) {
            for (size_t i = 1; i < aus.size(); ++i)
                if (IsKey(c.codec, aus[i]))
                    aus[i] = WithoutSets(c.codec, aus[i]);
        }
    }
};

// The blocks of access units [from, to): frames cut at random places, or RTP packets in the
// interleaved form (packets in [from, to) found by their marker bits).
std::vector<Bytes> BlocksOf(const ReorderCase& c, const std::vector<Bytes>& aus,
                            const std::vector<kvclips::Stamp>& stamps, size_t from, size_t to, unsigned seed)
{
    if (c.form == KV_FORM_FRAMES) {
        std::vector<kvclips::Stamp> own = stamps;
        for (auto& st : own)
            st.dtsMs = c.dtsIsPts ? st.ptsMs : st.dtsMs;
        const auto frames = kvclips::Frames(aus, own);
        Bytes stream;
        for (size_t i = from; i < to; ++i)
            stream.insert(stream.end(), frames[i].begin(), frames[i].end());
        return kvclips::Cut(stream, seed);
    }
    kvclips::Packetizer pk(c.codec, 11);
    const auto packets = pk.Packets(aus, stamps);
    std::vector<Bytes> picked;
    size_t au = 0;
    for (const Bytes& p : packets) {
        if (au >= from && au < to)
            picked.push_back(p);
        au += (p[1] & 0x80) ? 1 : 0;
    }
    return kvclips::Blocks(picked, kvclips::RtpForm::Interleaved, seed);
}

// What a part fed from decode position `from` to `to` can show: from its first key picture on
// (pictures shown before that one left out), the longest stretch in decode order whose pictures
// show an unbroken run. {display position of the key picture, pictures}.
std::pair<long, long> FedRun(Codec c, const std::vector<Bytes>& aus, const std::vector<long>& rank, size_t from,
                             size_t to)
{
    while (from < to && !IsKey(c, aus[from]))
        ++from;
    if (from >= to)
        return {-1, 0};
    std::set<long> shown;
    long pictures = 0;
    for (size_t i = from; i < to; ++i) {
        if (rank[i] < rank[from])
            continue;
        shown.insert(rank[i]);
        if (*shown.rbegin() - rank[from] + 1 == static_cast<long>(shown.size()))
            pictures = static_cast<long>(shown.size());
    }
    return {rank[from], pictures};
}

// Where `run` lies in `all` as an unbroken run (-1: nowhere).
long RunAt(const std::vector<std::string>& all, const std::vector<std::string>& run)
{
    if (run.empty())
        return -1;
    for (size_t at = 0; at + run.size() <= all.size(); ++at)
        if (std::equal(run.begin(), run.end(), all.begin() + static_cast<long>(at)))
            return static_cast<long>(at);
    return -1;
}

TEST_P(RecordingCuts, EachFileBeginsAtAKeyPictureAndHoldsTheRunFedWhole)
{
    const ReorderCase& c = GetParam();
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name(c.codec) << ": not tested";
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(c.bframes > 0, depth > 0) << "the clip reorders its pictures";

    // Fed from `start`, switched before `cut`, stopped before `stop`: access unit positions in
    // the middle of GOPs (the recording without parameter sets ahead starts at the clip's start).
    const size_t start = c.setsOnce ? 0 : 7, cut = 60, stop = 90;
    const std::pair<long, long> expect[2] = {FedRun(c.codec, aus, rank, start, cut),
                                             FedRun(c.codec, aus, rank, cut, stop)};

    const Bytes head = kvclips::Head(c.codec, 0, 0, 0, c.form);
    const char* ext = c.targetType == RMXL_TARGET_TS ? "ts" : "mp4";
    const std::string files[2] = {dir + "/one." + ext, dir + "/two." + ext};
    CStreamConvert conv;
    uint64_t reported = 0;
    ASSERT_EQ(0, conv.GreateHead(files[0].c_str(), head.data(), c.targetType, 1));
    ASSERT_EQ(0, conv.SetCallBack(AddBytes, &reported));
    for (const Bytes& b : BlocksOf(c, aus, stamps, start, cut, 5))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    ASSERT_EQ(0, conv.ManualSwitch(files[1].c_str()));
    for (const Bytes& b : BlocksOf(c, aus, stamps, cut, stop, 6))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    conv.SetCallBack(nullptr, nullptr);
    ASSERT_EQ(0, conv.Stop());
    EXPECT_GT(reported, 0u);
    EXPECT_LE(reported, FileSize(files[0]) + FileSize(files[1]));

    const auto clipMd5 = kvclips::FrameMd5s(clip);
    ASSERT_EQ(100u, clipMd5.size());
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(files[k]);
        EXPECT_EQ("", kvclips::DecodeLog(files[k]));
        EXPECT_EQ("1,I", FirstPicture(files[k]));
        const auto md5 = kvclips::FrameMd5s(files[k]);
        EXPECT_EQ(expect[k].first, RunAt(clipMd5, md5)) << "an unbroken run of the clip from the key picture";
        EXPECT_EQ(static_cast<size_t>(expect[k].second), md5.size()) << "every picture that can be shown";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RecordingCuts,
    ::testing::Values(ReorderCase{"H264_frames", Codec::H264, 0, KV_FORM_FRAMES, RMXL_TARGET_MP4, false},
                      ReorderCase{"H264_rtp", Codec::H264, 0, KV_FORM_RTP, RMXL_TARGET_MP4, false},
                      ReorderCase{"H264_bf3_frames", Codec::H264, 3, KV_FORM_FRAMES, RMXL_TARGET_MP4, false},
                      ReorderCase{"H264_bf3_rtp", Codec::H264, 3, KV_FORM_RTP, RMXL_TARGET_MP4, false},
                      ReorderCase{"H265_frames", Codec::H265, 3, KV_FORM_FRAMES, RMXL_TARGET_MP4, false},
                      ReorderCase{"H265_rtp", Codec::H265, 3, KV_FORM_RTP, RMXL_TARGET_MP4, false},
                      ReorderCase{"H264_bf3_rtp_ts", Codec::H264, 3, KV_FORM_RTP, RMXL_TARGET_TS, false},
                      ReorderCase{"H265_frames_ts", Codec::H265, 3, KV_FORM_FRAMES, RMXL_TARGET_TS, false},
                      ReorderCase{"H264_bf3_frames_sets_once", Codec::H264, 3, KV_FORM_FRAMES, RMXL_TARGET_MP4, true},
                      ReorderCase{"H265_rtp_sets_once", Codec::H265, 3, KV_FORM_RTP, RMXL_TARGET_MP4, true},
                      ReorderCase{"H264_rtp_sets_once_ts", Codec::H264, 0, KV_FORM_RTP, RMXL_TARGET_TS, true},
                      ReorderCase{"H264_bf3_frames_dts_as_pts", Codec::H264, 3, KV_FORM_FRAMES, RMXL_TARGET_MP4, false,
                                  true}),
    [](const ::testing::TestParamInfo<ReorderCase>& info) { return std::string(info.param.name); });

// A stream that breaks off in the middle of a GOP and starts again from the middle of another
// one, on a clock of its own (a reconnect): the file goes on at the new stream's first key
// picture, and holds the two runs that were fed whole, one after the other.
TEST_P(RecordingCuts, AReconnectGoesOnInTheSameFileAtTheNextKeyPicture)
{
    const ReorderCase& c = GetParam();
    if (c.targetType != RMXL_TARGET_MP4)
        GTEST_SKIP() << "one container is enough";
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name(c.codec) << ": not tested";
    ASSERT_NO_FATAL_FAILURE(Load());
    // The first stream from `start` to `broken`, the second one from `again` to the end: frames
    // start again from 0, RTP time stamps jump ahead.
    const size_t start = c.setsOnce ? 0 : 7, broken = 45, again = 55;
    auto stampsFrom = [&](uint32_t delta) {
        std::vector<kvclips::Stamp> out = stamps;
        for (auto& st : out) {
            st.ptsMs += delta;
            st.dtsMs += delta;
        }
        return out;
    };
    const auto second = stampsFrom(c.form == KV_FORM_FRAMES ? 0u - stamps[again].dtsMs : 1000000u);
    std::vector<std::string> expect;
    const auto clipMd5 = kvclips::FrameMd5s(clip);
    ASSERT_EQ(aus.size(), clipMd5.size());
    for (const auto& part : {std::make_pair(start, broken), std::make_pair(again, aus.size())}) {
        const auto run = FedRun(c.codec, aus, rank, part.first, part.second);
        expect.insert(expect.end(), clipMd5.begin() + run.first, clipMd5.begin() + run.first + run.second);
    }

    const Bytes head = kvclips::Head(c.codec, 176, 144, 25, c.form);
    const std::string file = dir + "/reconnected.mp4";
    CStreamConvert conv;
    ASSERT_EQ(0, conv.GreateHead(file.c_str(), head.data(), c.targetType, 1));
    for (const Bytes& b : BlocksOf(c, aus, stamps, start, broken, 12))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    for (const Bytes& b : BlocksOf(c, aus, second, again, aus.size(), 13))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    ASSERT_EQ(0, conv.Stop());
    EXPECT_EQ("", kvclips::DecodeLog(file));
    EXPECT_EQ("1,I", FirstPicture(file));
    EXPECT_EQ(expect, kvclips::FrameMd5s(file));
}

// A live stream stopped after the first packets of an access unit but before its last, marked
// one (a camera sending each slice in a packet of its own): the unfinished unit stays out of
// the file, which ends with the last whole picture.
TEST_P(RecordingCuts, AStopInsideAnAccessUnitLeavesThatUnitOut)
{
    const ReorderCase& c = GetParam();
    if (c.form != KV_FORM_RTP || c.targetType != RMXL_TARGET_MP4)
        GTEST_SKIP() << "RTP packets into one container are enough";
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name(c.codec) << ": not tested";
    ASSERT_NO_FATAL_FAILURE(Load());

    kvclips::Packetizer pk(c.codec, 17);
    const auto packets = pk.Packets(aus, stamps);
    // Units [start, stop) whole, then the packets of unit `stop` before its marked last one;
    // `stop` is the first unit from 80 on that takes more than one packet.
    const size_t start = c.setsOnce ? 0 : 7;
    std::vector<Bytes> picked;
    size_t au = 0, stop = 0;
    for (size_t i = 0; i < packets.size() && stop == 0; ++i) {
        const Bytes& p = packets[i];
        const bool last = (p[1] & 0x80) != 0;
        if (au >= 80 && !last && (i == 0 || (packets[i - 1][1] & 0x80) != 0)) {
            stop = au;
            for (size_t j = i; (packets[j][1] & 0x80) == 0; ++j)
                picked.push_back(packets[j]);
            break;
        }
        if (au >= start)
            picked.push_back(p);
        au += last ? 1 : 0;
    }
    ASSERT_GT(stop, 0u) << "the clip has a unit of more than one packet after the 80th";
    const auto run = FedRun(c.codec, aus, rank, start, stop);
    const auto clipMd5 = kvclips::FrameMd5s(clip);
    ASSERT_EQ(aus.size(), clipMd5.size());
    const std::vector<std::string> expect(clipMd5.begin() + run.first, clipMd5.begin() + run.first + run.second);

    const Bytes head = kvclips::Head(c.codec, 176, 144, 25, c.form);
    const std::string file = dir + "/stopped.mp4";
    CStreamConvert conv;
    ASSERT_EQ(0, conv.GreateHead(file.c_str(), head.data(), c.targetType, 1));
    for (const Bytes& b : kvclips::Blocks(picked, kvclips::RtpForm::Interleaved, 21))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    ASSERT_EQ(0, conv.Stop());
    EXPECT_EQ("", kvclips::DecodeLog(file));
    EXPECT_EQ(expect, kvclips::FrameMd5s(file));
}

// A recording that never sees a key picture: no file, no output reported, and its switch and
// stop still succeed; the part after the switch that does get one is kept.
TEST_P(RecordingCuts, APartWithoutAKeyPictureLeavesNoFile)
{
    const ReorderCase& c = GetParam();
    if (c.setsOnce || c.targetType != RMXL_TARGET_MP4)
        GTEST_SKIP() << "one case per stream is enough";
    if (!kvclips::HaveEncoder(c.codec))
        GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name(c.codec) << ": not tested";
    ASSERT_NO_FATAL_FAILURE(Load());

    const Bytes head = kvclips::Head(c.codec, 176, 144, 25, c.form);
    const std::string files[3] = {dir + "/none.mp4", dir + "/none2.mp4", dir + "/some.mp4"};
    CStreamConvert conv;
    uint64_t reported = 0;
    ASSERT_EQ(0, conv.GreateHead(files[0].c_str(), head.data(), c.targetType, 1));
    ASSERT_EQ(0, conv.SetCallBack(AddBytes, &reported));
    // Pictures between two key pictures only.
    for (const Bytes& b : BlocksOf(c, aus, stamps, 3, 20, 7))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    EXPECT_EQ(0u, reported);
    ASSERT_EQ(0, conv.ManualSwitch(files[1].c_str())) << "the switch happens";
    EXPECT_NE(0, access(files[0].c_str(), F_OK)) << "the part without a picture is not kept";
    ASSERT_EQ(0, conv.ManualSwitch(files[2].c_str()));
    EXPECT_NE(0, access(files[1].c_str(), F_OK)) << "nothing came at all";
    for (const Bytes& b : BlocksOf(c, aus, stamps, 20, 60, 8))
        ASSERT_EQ(0, conv.Convert(b.data(), static_cast<int>(b.size())));
    EXPECT_GT(reported, 0u);
    conv.SetCallBack(nullptr, nullptr);
    ASSERT_EQ(0, conv.Stop());
    EXPECT_EQ("", kvclips::DecodeLog(files[2]));

    // Stopped without a key picture.
    CStreamConvert none;
    reported = 0;
    ASSERT_EQ(0, none.GreateHead(files[0].c_str(), head.data(), c.targetType, 1));
    ASSERT_EQ(0, none.SetCallBack(AddBytes, &reported));
    for (const Bytes& b : BlocksOf(c, aus, stamps, 30, 45, 9))
        ASSERT_EQ(0, none.Convert(b.data(), static_cast<int>(b.size())));
    none.SetCallBack(nullptr, nullptr);
    EXPECT_EQ(0, none.Stop());
    EXPECT_EQ(0u, reported);
    EXPECT_NE(0, access(files[0].c_str(), F_OK));
}

} // namespace
