// Recording, snapshots, sound, OSD time and overlays of play streams, through the play exports,
// the decoder and conversion stand-ins (real dlopen path) and the device simulator: the files
// that the conversion stand-in writes are read back by ffprobe, the snapshots by ffmpeg.
#include "PlayFixture.h"

#include "common/MediaClips.h"
#include "core/ModulePaths.h"
#include "play/StreamConvert.h"
#include "siblings/include/RemuxelAbi.h"
#include "siblings/include/RemuxelTest.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <list>

namespace playtest {
namespace {

const std::string kRtspLive = "rtsp://127.0.0.1:554/Streaming/Channels/101";

// A folder of the test's own, removed afterwards.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/kv-record-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir() { kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(path)); }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

// The conversion stand-in held loaded by the test, so that its scripted failures outlast the
// library's own load and unload.
struct RemuxelControl {
    void* lib = nullptr;
    decltype(&RemuxelTest_Reset) Reset = nullptr;
    decltype(&RemuxelTest_FailCall) FailCall = nullptr;
    RemuxelControl()
    {
        lib = dlopen(GetRemuxelPath(), RTLD_NOW);
        if (lib) {
            Reset = reinterpret_cast<decltype(Reset)>(dlsym(lib, "RemuxelTest_Reset"));
            FailCall = reinterpret_cast<decltype(FailCall)>(dlsym(lib, "RemuxelTest_FailCall"));
        }
    }
    ~RemuxelControl()
    {
        if (Reset)
            Reset();
        if (lib)
            dlclose(lib);
    }
    bool ok() const { return Reset && FailCall; }
};

class PlayRecord : public PlayFixture {
protected:
    void TearDown() override
    {
        PlayFixture::TearDown();
        EXPECT_EQ(CStreamConvert::InitCount(), 0) << "a recording left the conversion library loaded";
        EXPECT_EQ(g_iSoundStreamIndex.load(), -1);
        EXPECT_EQ(g_bSoundOpened.load(), 0);
    }

    // A live stream of a real H.264 clip from the simulator, with its first picture decoded;
    // -2 when ffmpeg cannot make the clip. What its display callback saw outlives the stream.
    int OpenClip(const kvclips::ClipSpec& spec, const std::string& name)
    {
        Pictures* pics = &pictures.emplace_back();
        if (!kvclips::HaveEncoder(kvclips::Codec::H264))
            return -2;
        const std::string clip = kvclips::MakeClip(spec, name);
        if (clip.empty())
            return -2;
        PlayConfig(R"({"clip":{"path":")" + clip + R"(","fps":25},"end":"hold"})");
        const int h = Open(sim->Url("/SDK/play/101/100"));
        if (h < 0)
            return -1;
        if (KV_SetDisplayCallBack(h, &Pictures::Display, pics) != 0 || !pics->Wait(1, 15000))
            return -1;
        return h;
    }

    std::list<Pictures> pictures; // destroyed after TearDown has stopped every stream
};

// ---- Recording ---------------------------------------------------------------------------------------

TEST_F(PlayRecord, RecordingOrderAndArguments)
{
    TempDir dir;
    const std::string file = dir.File("a.mp4");
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();
    struct Step {
        const char* what;
        std::function<int()> call;
        int rc, error;
    };
    const Step steps[] = {
        {"start without a file", [&] { return KV_StartSave(h, nullptr, RMXL_TARGET_MP4); }, -1, KV_ERROR_PARAMETER},
        {"switch while not recording", [&] { return KV_SwitchFile(h, file.c_str()); }, -1, KV_ERROR_ORDER},
        {"stop while not recording", [&] { return KV_StopSave(h); }, -1, KV_ERROR_ORDER},
        {"start", [&] { return KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4); }, 0, 0},
        {"start again", [&] { return KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4); }, -1, KV_ERROR_ORDER},
        {"switch without a file", [&] { return KV_SwitchFile(h, nullptr); }, -1, KV_ERROR_ORDER},
        // The stream carries no data: nothing was written, and there is no file.
        {"stop", [&] { return KV_StopSave(h); }, -1, KV_ERROR_WRITE_FILE},
        {"stop again", [&] { return KV_StopSave(h); }, -1, KV_ERROR_ORDER},
    };
    for (const Step& s : steps) {
        SetSDKLastError(0);
        EXPECT_EQ(s.call(), s.rc) << s.what;
        EXPECT_EQ(GetSDKLastError(), s.error) << s.what;
        if (std::string(s.what) == "start") {
            EXPECT_EQ(KV_GetRecordFileSize(h), 40u) << "the RTSP stream head";
        }
    }
    EXPECT_EQ(KV_GetRecordFileSize(h), 0u);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(PlayRecord, LibraryFailuresLeaveNoLibraryLoaded)
{
    TempDir dir;
    const std::string file = dir.File("a.mp4");
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();

    // The library cannot be loaded.
    ASSERT_EQ(InitModulePaths(dir.path.c_str()), 0);
    EXPECT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_LOAD_CONVERT_LIB_FAILED);
    ASSERT_EQ(InitModulePaths(KV_LIB_DIR), 0);
    EXPECT_EQ(CStreamConvert::InitCount(), 0);

    RemuxelControl remuxel;
    ASSERT_TRUE(remuxel.ok());
    // The conversion cannot start: no head.
    remuxel.FailCall("Start", RMXL_ERR_SCRIPTED, 1);
    EXPECT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_RECORD_HEAD);
    EXPECT_EQ(CStreamConvert::InitCount(), 0);
    EXPECT_EQ(KV_GetRecordFileSize(h), 0u);

    // A refused switch keeps the recording, which then stops as usual (with nothing written,
    // as the stream carries no data).
    ASSERT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), 0);
    remuxel.FailCall("ManualSwitch", RMXL_ERR_SCRIPTED, 1);
    EXPECT_EQ(KV_SwitchFile(h, dir.File("b.mp4").c_str()), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_RECORD_SWITCH);
    EXPECT_EQ(KV_GetRecordFileSize(h), 40u);
    EXPECT_EQ(KV_StopSave(h), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_WRITE_FILE);
    EXPECT_EQ(CStreamConvert::InitCount(), 0);

    // KV_Stop ends a recording that is still running.
    ASSERT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), 0);
    EXPECT_EQ(CStreamConvert::InitCount(), 1);
    Close(h);
    EXPECT_EQ(CStreamConvert::InitCount(), 0);
}

// A recording whose stream brings no key picture writes no file: its switch still succeeds, its
// stop ends it and answers -1 with error 11. A part that gets one is a file ffmpeg decodes.
TEST_F(PlayRecord, ARecordingWithoutAKeyPictureLeavesNoFile)
{
    if (!kvclips::HaveEncoder(kvclips::Codec::H264))
        GTEST_SKIP() << "ffmpeg has no H.264 encoder";
    kvclips::ClipSpec spec;
    spec.frames = 50;
    spec.gop = 25;
    spec.bframes = 0;
    const std::string clip = kvclips::MakeClip(spec, "record-nokey");
    ASSERT_FALSE(clip.empty());
    const auto frames = kvclips::Frames(kvclips::AccessUnits(kvclips::Codec::H264, kvclips::ReadBytes(clip)), 25);
    ASSERT_EQ(frames.size(), 50u);
    const int h = Open(kRtspLive); // the stand-in's head: H.264 frames
    ASSERT_GE(h, 0) << GetSDKLastError();
    const unsigned head = static_cast<unsigned>(g_PlayMgr.GetStream(h)->HeadLen());
    TempDir dir;
    const std::string none = dir.File("none.mp4"), some = dir.File("some.mp4"), later = dir.File("later.mp4");
    // Queues frames [from, to) and waits until the stream has passed them on.
    auto feed = [&](size_t from, size_t to) {
        const int before = s_vidora.CallCount("InputData");
        for (size_t i = from; i < to; ++i)
            ASSERT_EQ(s_conduix.QueueData(0, frames[i].data(), static_cast<int>(frames[i].size())), 0);
        ASSERT_TRUE(
            WaitFor([&] { return s_vidora.CallCount("InputData") >= before + static_cast<int>(to - from); }, 5000));
    };

    ASSERT_EQ(KV_StartSave(h, none.c_str(), RMXL_TARGET_MP4), 0);
    feed(1, 20); // pictures after the first key picture only
    EXPECT_EQ(KV_GetRecordFileSize(h), head);
    ASSERT_EQ(KV_SwitchFile(h, some.c_str()), 0) << "the switch happens";
    EXPECT_NE(access(none.c_str(), F_OK), 0) << "the part without a picture is not kept";
    feed(20, 50);
    ASSERT_TRUE(WaitFor([&] { return KV_GetRecordFileSize(h) > head; }, 5000)) << "the key picture is written";
    EXPECT_EQ(KV_StopSave(h), 0);
    EXPECT_EQ(kvclips::DecodeLog(some), "");
    EXPECT_EQ(kvclips::ProbeFile(some).frames, 25);

    ASSERT_EQ(KV_StartSave(h, later.c_str(), RMXL_TARGET_MP4), 0);
    feed(26, 50);
    SetSDKLastError(0);
    EXPECT_EQ(KV_StopSave(h), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_WRITE_FILE);
    EXPECT_EQ(KV_GetRecordFileSize(h), 0u);
    EXPECT_NE(access(later.c_str(), F_OK), 0);
    EXPECT_EQ(CStreamConvert::InitCount(), 0) << "the recording ended";
    EXPECT_EQ(KV_StopSave(h), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
}

// A live recording grows from the head's length, starts again from it on a switch, and both
// files are MP4 files of the stream's pictures lasting as long as they were recorded.
TEST_F(PlayRecord, RecordingsAreFilesThatPlayersOpen)
{
    kvclips::ClipSpec spec;
    spec.width = 320;
    spec.height = 176;
    spec.frames = 200;
    spec.gop = 1;
    spec.bframes = 0;
    const int h = OpenClip(spec, "record-live");
    if (h == -2)
        GTEST_SKIP() << "ffmpeg cannot make the clip";
    ASSERT_GE(h, 0) << GetSDKLastError();
    const unsigned head = static_cast<unsigned>(g_PlayMgr.GetStream(h)->HeadLen());
    TempDir dir;
    const std::string first = dir.File("first.mp4"), second = dir.File("second.mp4");

    ASSERT_EQ(KV_StartSave(h, first.c_str(), RMXL_TARGET_MP4), 0) << GetSDKLastError();
    EXPECT_LE(KV_GetRecordFileSize(h), head + 20000) << "starts from the head's length";
    EXPECT_GE(KV_GetRecordFileSize(h), head);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const unsigned grown = KV_GetRecordFileSize(h);
    EXPECT_GT(grown, head + 1000) << "grows with the output";

    ASSERT_EQ(KV_SwitchFile(h, second.c_str()), 0) << GetSDKLastError();
    const auto switched = Clock::now();
    EXPECT_LT(KV_GetRecordFileSize(h), grown) << "a switch starts the count again";
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_EQ(KV_StopSave(h), 0);
    const double recorded = MsSince(switched) / 1000.0;
    EXPECT_EQ(KV_GetRecordFileSize(h), 0u);

    const kvclips::Probe a = kvclips::ProbeFile(first), b = kvclips::ProbeFile(second);
    for (const auto* p : {&a, &b}) {
        EXPECT_EQ(p->codec, "h264");
        EXPECT_EQ(p->width, 320);
        EXPECT_EQ(p->height, 176);
    }
    EXPECT_NEAR(a.duration, 1.0, 0.2);
    // Within two frames of the time recorded, and a little for the simulator's pacing.
    EXPECT_NEAR(b.duration, recorded, 2 * 0.04 + 0.03) << b.frames << " frames";
}

// ---- Snapshots ---------------------------------------------------------------------------------------

TEST_F(PlayRecord, SnapshotBuffersFollowThePictureSize)
{
    struct Case {
        int width, height;
        long long jpeg, bmp; // buffer sizes offered to the decoder
    };
    const Case cases[] = {
        {704, 576, 704LL * 576 * 3 / 2, 704LL * 576 * 4 + 100},
        {704, 288, 1408LL * 288 * 3 / 2, 1408LL * 288 * 4 + 100},
        {704, 240, 1408LL * 240 * 3 / 2, 1408LL * 240 * 4 + 100},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        kvclips::ClipSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.frames = 50;
        const int h = OpenClip(spec, "snap-" + std::to_string(c.height));
        if (h == -2)
            GTEST_SKIP() << "ffmpeg cannot make the clip";
        ASSERT_GE(h, 0) << GetSDKLastError();
        const std::string jpeg = dir.File("snap.jpg"), bmp = dir.File("snap.bmp");
        ASSERT_EQ(KV_JPEGCapture(h, jpeg.c_str()), 0) << GetSDKLastError();
        EXPECT_EQ(s_vidora.Args("GetJPEG").at(2), c.jpeg);
        ASSERT_EQ(KV_BMPCapture(h, bmp.c_str()), 0) << GetSDKLastError();
        EXPECT_EQ(s_vidora.Args("GetBMP").at(2), c.bmp);
        const kvclips::Probe p = kvclips::ProbeFile(jpeg);
        EXPECT_EQ(p.codec, "mjpeg");
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        Close(h);
    }

    // No picture size: no JPEG buffer and no error code; the BMP buffer is just the 100 bytes
    // of room for its header, which the decoder refuses.
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    const int jpegCalls = s_vidora.CallCount("GetJPEG");
    s_vidora.ScriptResult("GetPictureSize", 1, 0, 2);
    SetSDKLastError(0);
    EXPECT_EQ(KV_JPEGCapture(h, dir.File("none.jpg").c_str()), -1);
    EXPECT_EQ(GetSDKLastError(), 0);
    EXPECT_EQ(s_vidora.CallCount("GetJPEG"), jpegCalls);
    EXPECT_EQ(KV_BMPCapture(h, dir.File("none.bmp").c_str()), -1);
    EXPECT_EQ(s_vidora.Args("GetBMP").at(2), 100);
    EXPECT_GE(GetSDKLastError(), KV_ERROR_DECODE_UNKNOWN);
}

// The decoder's word on the picture's length is used only when it lies inside the buffer.
TEST_F(PlayRecord, SnapshotErrors)
{
    TempDir dir;
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    EXPECT_EQ(KV_JPEGCapture(h, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(KV_BMPCapture(h, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    // A picture the decoder says it wrote without writing a length: refused, no file.
    s_vidora.ScriptResult("GetJPEG", 1, 0, 1);
    EXPECT_EQ(KV_JPEGCapture(h, dir.File("a.jpg").c_str()), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_UNKNOWN);
    EXPECT_NE(access(dir.File("a.jpg").c_str(), F_OK), 0);
}

TEST_F(PlayRecord, SnapshotsShowTheStreamsPicture)
{
    kvclips::ClipSpec spec;
    spec.source = "color=c=0x3070B0";
    spec.width = 320;
    spec.height = 240;
    spec.frames = 100;
    const int h = OpenClip(spec, "snap-solid");
    if (h == -2)
        GTEST_SKIP() << "ffmpeg cannot make the clip";
    ASSERT_GE(h, 0) << GetSDKLastError();
    TempDir dir;
    const std::string jpeg = dir.File("solid.jpg"), bmp = dir.File("solid.bmp");
    ASSERT_EQ(KV_JPEGCapture(h, jpeg.c_str()), 0) << GetSDKLastError();
    ASSERT_EQ(KV_BMPCapture(h, bmp.c_str()), 0) << GetSDKLastError();

    // ffmpeg's decode of the JPEG: the stream's size and colour.
    const kvclips::Probe p = kvclips::ProbeFile(jpeg);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    const std::string rgb = kvclips::Rgb24(jpeg);
    ASSERT_EQ(rgb.size(), 320u * 240 * 3);
    const size_t mid = (120 * 320 + 160) * 3;
    const int expect[3] = {0x30, 0x70, 0xB0};
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(static_cast<unsigned char>(rgb[mid + c]), expect[c], 8) << "channel " << c;

    // The BMP's header describes the file and the picture.
    const kvclips::Bytes b = kvclips::ReadBytes(bmp);
    ASSERT_GE(b.size(), 54u);
    auto le32 = [&](size_t at) {
        return static_cast<int>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                (static_cast<uint32_t>(b[at + 3]) << 24));
    };
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(2), static_cast<int>(b.size()));
    EXPECT_EQ(le32(18), 320);
    EXPECT_EQ(std::abs(le32(22)), 240);
    const int bits = b[28] | (b[29] << 8);
    EXPECT_TRUE(bits == 24 || bits == 32) << bits;
    EXPECT_GE(le32(10), 54);
    EXPECT_LE(static_cast<size_t>(le32(10)) + 320u * 240 * (bits / 8), b.size());
}

// ---- Sound, OSD time and overlays --------------------------------------------------------------------

TEST_F(PlayRecord, OneStreamOwnsTheSound)
{
    const int a = Open(kRtspLive), b = Open(kRtspLive);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(KV_OpenSound(a), 0);
    EXPECT_EQ(g_iSoundStreamIndex.load(), a);
    EXPECT_EQ(KV_OpenSound(b), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_SOUND_BUSY);
    EXPECT_EQ(KV_OpenSound(a), -1) << "also for the owner";
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_SOUND_BUSY);
    EXPECT_EQ(KV_SetVolume(a, 300), 0);
    EXPECT_EQ(KV_GetVolume(a), 300);
    EXPECT_EQ(KV_CloseSound(), 0);
    EXPECT_EQ(g_iSoundStreamIndex.load(), -1);
    EXPECT_EQ(KV_OpenSound(b), 0);
    // A decoder that refuses to stop the sound keeps it owned; the owner's stop releases it.
    s_vidora.ScriptResult("StopSound", 0, 1, 1);
    EXPECT_EQ(KV_CloseSound(), -1);
    EXPECT_EQ(g_iSoundStreamIndex.load(), b);
    const int stops = s_vidora.CallCount("StopSound");
    Close(b);
    EXPECT_EQ(s_vidora.CallCount("StopSound"), stops + 1);
    EXPECT_EQ(g_iSoundStreamIndex.load(), -1);
    EXPECT_EQ(g_bSoundOpened.load(), 0);
    // A failed PlaySound leaves the sound free.
    s_vidora.ScriptResult("PlaySound", 0, 1, 1);
    EXPECT_EQ(KV_OpenSound(a), -1);
    EXPECT_EQ(g_iSoundStreamIndex.load(), -1);
}

// Streams that take the sound at once: exactly one gets it.
TEST_F(PlayRecord, TakingTheSoundIsOneStep)
{
    constexpr int kStreams = 8;
    int h[kStreams];
    for (int& x : h) {
        x = Open(kRtspLive);
        ASSERT_GE(x, 0);
    }
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> go{0}, won{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kStreams; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) {
                }
                if (KV_OpenSound(h[i]) == 0)
                    ++won;
            });
        go.store(1);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(won.load(), 1) << round;
        ASSERT_EQ(KV_CloseSound(), 0);
    }
}

TEST_F(PlayRecord, OsdTimeUnpacksTheDecodersValue)
{
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    OSD_TIME t{};
    EXPECT_EQ(KV_GetOSDTime(h, &t), -1) << "no picture yet";
    EXPECT_EQ(KV_GetOSDTime(h, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    const auto frame = vidora_test::MakeFrame(64, 40, 0x5C4A4C7B);
    ASSERT_EQ(s_conduix.QueueData(0, frame.data(), static_cast<int>(frame.size())), 0);
    ASSERT_TRUE(WaitFor([&] { return KV_GetOSDTime(h, &t) == 0; }, 3000));
    const int expect[6] = {2023, 1, 5, 4, 49, 59};
    const int got[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got[i], expect[i]) << i;
}

TEST_F(PlayRecord, OverlaysAreReappliedAfterALivePauseAndResume)
{
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    EXPECT_EQ(KV_EnableIVS(h, 4, 1), 0);
    EXPECT_EQ(KV_EnableIVS(h, 64, 5), 0) << "passed on, not kept";
    EXPECT_EQ(KV_RenderPrivateDataEx(h, 16, 8, 3), 0);
    EXPECT_EQ(KV_RenderPrivateDataEx(h, 32, 2, 6), 0);
    EXPECT_EQ(KV_SetOverlayPriInfoFlag(h, 32, 1), 0);
    ASSERT_EQ(KV_Pause(h), 0);
    ASSERT_EQ(PortOf(h), -1);
    EXPECT_EQ(KV_EnableIVS(h, 2, 1), -1) << "no decoder port";
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    ASSERT_EQ(KV_Resume(h), 0);
    const VIDORA_TEST_PORT_STATE s = s_vidora.State(PortOf(h));
    const int ivs[6] = {0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.privateData[i], ivs[i]) << "type " << (1 << i);
    EXPECT_EQ(s.privateDataEx16[3], 3);
    EXPECT_EQ(s.privateDataEx32[1], 6);
    EXPECT_EQ(s.overlayFlag32, 1);
}

TEST_F(PlayRecord, CallbackAndDisplayArguments)
{
    const int h = Open(kRtspLive);
    ASSERT_GE(h, 0);
    EXPECT_EQ(KV_RigisterDrawFun(h, nullptr, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_RegAdditionFun(h, 1, nullptr, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), 0);
    // The window is kept whatever the decoder answers, and the next opening draws into it.
    int window = 0;
    s_vidora.ScriptResult("SetVideoWindow", 0, 1, 1);
    EXPECT_EQ(KV_ResetPlayWnd(h, &window), -1);
    ASSERT_EQ(KV_Pause(h), 0);
    ASSERT_EQ(KV_Resume(h), 0);
    EXPECT_EQ(s_vidora.State(PortOf(h)).window, &window);
    EXPECT_EQ(KV_SR_Rotate(h, 2), 0);
    ASSERT_EQ(KV_Pause(h), 0);
    SetSDKLastError(0);
    EXPECT_EQ(KV_SR_Rotate(h, 2), -1) << "no port";
    EXPECT_EQ(GetSDKLastError(), 0);
    EXPECT_EQ(KV_SetDisplayCallBack(h, nullptr, nullptr), 0) << "clearing needs no port";
}

} // namespace
} // namespace playtest
