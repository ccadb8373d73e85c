// What the stream code relies on in the decoder stand-in, reached through the adapter:
// ports, the source buffer, pacing and play controls, the end of input, pictures, fisheye.
#include "VidoraFixture.h"

#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace vidora_test;

namespace {

class VidoraStandIn : public VidoraTest {
protected:
    // Plays a port with the manual clock and waits for the first frame due at the start.
    void PlayManual(int port)
    {
        api.UseManualClock(1);
        ASSERT_EQ(0, mgr->Play(port, nullptr));
        ASSERT_EQ(1, api.WaitIdle(port, 5000));
    }
    long long Shown(int port) { return api.State(port).framesShown; }
    // Runs the action, advances the clock and returns the frames shown meanwhile.
    template <class Action>
    long long Advance(int port, int ms, Action&& action)
    {
        const long long before = Shown(port);
        action();
        api.AdvanceClock(ms);
        EXPECT_EQ(1, api.WaitIdle(port, 5000));
        return Shown(port) - before;
    }
    long long Advance(int port, int ms)
    {
        return Advance(port, ms, [] {});
    }
    void FeedFrames(int port, int count, int payload = 100)
    {
        for (int i = 0; i < count; ++i)
            Feed(port, MakeFrame(payload, static_cast<uint32_t>(i * 40)));
    }
};

std::vector<unsigned char> ReadFile(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Decodes a JPEG header: true with the picture's size when the bytes are a JPEG.
bool JpegSize(const std::vector<unsigned char>& jpg, int* w, int* h)
{
    if (jpg.size() < 4 || jpg[0] != 0xFF || jpg[1] != 0xD8 || jpg[jpg.size() - 2] != 0xFF ||
        jpg[jpg.size() - 1] != 0xD9)
        return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    const bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
    *w = static_cast<int>(cinfo.image_width);
    *h = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

uint32_t Le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

TEST_F(VidoraStandIn, PortsAreHandedOutRoundRobin)
{
    int a = -1, b = -1, c = -1;
    ASSERT_EQ(0, mgr->GetPort(&a));
    ASSERT_EQ(0, mgr->GetPort(&b));
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    ASSERT_EQ(0, mgr->FreePort(a));
    ASSERT_EQ(0, mgr->GetPort(&c));
    EXPECT_EQ(2, c); // the freed port is not reused at once
    // Take every remaining port; the 513th request fails with the library's code.
    std::vector<int> ports;
    for (int i = 0; i < KINET_MAX_PORTS - 2; ++i) {
        int p = -1;
        ASSERT_EQ(0, mgr->GetPort(&p)) << i;
        ports.push_back(p);
    }
    EXPECT_EQ(0, ports.back()); // wrapped round to the freed one
    int none = -1;
    EXPECT_EQ(-1, mgr->GetPort(&none));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_NO_FREE_PORT, GetSDKLastError());
    EXPECT_EQ(-1, mgr->FreePort(KINET_MAX_PORTS));
    EXPECT_EQ(-1, mgr->FreePort(-1));
}

TEST_F(VidoraStandIn, InputIsAllOrNothingAndNeverBlocks)
{
    const int port = OpenPort(64, 48, 25, 100);
    Feed(port, std::vector<unsigned char>(60, 1));
    std::vector<unsigned char> big(50, 2);
    SetSDKLastError(0);
    EXPECT_EQ(-1, mgr->InputData(port, big.data(), 50)); // 110 > 100: refused whole
    EXPECT_EQ(0, GetSDKLastError());                     // the quiet convention
    EXPECT_EQ(KINET_ERR_BUF_FULL, mgr->GetLastError(port));
    EXPECT_EQ(60, mgr->GetSourceBufferRemain(port));
    Feed(port, std::vector<unsigned char>(40, 3)); // exactly full
    EXPECT_EQ(100, mgr->GetSourceBufferRemain(port));

    // An empty buffer takes a block larger than itself.
    const int other = OpenPort(64, 48, 25, 100);
    Feed(other, std::vector<unsigned char>(500, 4));
    EXPECT_EQ(500, mgr->GetSourceBufferRemain(other));
    unsigned char one = 0;
    EXPECT_EQ(-1, mgr->InputData(other, &one, 1));

    // Bad input: refused with a code, nothing taken.
    EXPECT_EQ(-1, mgr->InputData(other, nullptr, 10));
    EXPECT_EQ(-1, mgr->InputData(other, &one, 0));
    EXPECT_EQ(-1, mgr->InputData(other, &one, -5));
    EXPECT_EQ(500, mgr->GetSourceBufferRemain(other));
}

TEST_F(VidoraStandIn, StreamHeadGivesPictureSize)
{
    const int port = OpenPort(704, 576, 25);
    int w = 0, h = 0;
    ASSERT_EQ(0, mgr->GetPictureSize(port, &w, &h));
    EXPECT_EQ(704, w);
    EXPECT_EQ(576, h);
    EXPECT_TRUE(api.State(port).headKnown);

    // A head not in our layout is still accepted, with the default size.
    int other = -1;
    ASSERT_EQ(0, mgr->GetPort(&other));
    const unsigned char foreign[40] = {'I', 'M', 'K', 'H'};
    ASSERT_EQ(0, mgr->OpenStream(other, foreign, 40, 4096));
    ASSERT_EQ(0, mgr->GetPictureSize(other, &w, &h));
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, h);
    // A second open of the same port, and bad arguments, are refused.
    EXPECT_EQ(-1, mgr->OpenStream(other, foreign, 40, 4096));
    int third = -1;
    ASSERT_EQ(0, mgr->GetPort(&third));
    EXPECT_EQ(-1, mgr->OpenStream(third, nullptr, 40, 4096));
    EXPECT_EQ(-1, mgr->OpenStream(third, foreign, 40, 0));
    EXPECT_EQ(-1, mgr->GetPictureSize(third, &w, &h)); // no stream
}

TEST_F(VidoraStandIn, RenderPacesAtFrameRateTimesSpeed)
{
    const int port = OpenPort(64, 48, 25);
    FeedFrames(port, 400);
    PlayManual(port);
    EXPECT_EQ(1, Shown(port)); // the frame due at the start
    // 40 ms apart: due at 40..1000.
    EXPECT_EQ(25, Advance(port, 1000));
    // Twice the speed, 20 ms apart from the next due time (1040): 1040..2000.
    ASSERT_EQ(0, mgr->Fast(port));
    EXPECT_EQ(49, Advance(port, 1000));
    // A quarter of that, 80 ms apart from 2020: 2020..2980.
    ASSERT_EQ(0, mgr->Slow(port));
    ASSERT_EQ(0, mgr->Slow(port));
    EXPECT_FLOAT_EQ(0.5f, api.State(port).speed);
    EXPECT_EQ(13, Advance(port, 1000));
}

TEST_F(VidoraStandIn, DataAfterAGapIsNotShownInABurst)
{
    const int port = OpenPort(64, 48, 25);
    FeedFrames(port, 1);
    PlayManual(port);
    EXPECT_EQ(0, Advance(port, 1000)); // nothing to show for a second
    // Frames that come back are paced from now on: one now, the next 40 ms later.
    EXPECT_EQ(1, Advance(port, 0, [&] { FeedFrames(port, 5); }));
    EXPECT_EQ(1, Advance(port, 40));
}

// A live feeder sends each frame shortly before it is due: a render thread that wakes late
// must not push the schedule back by its lateness, or the picture falls ever further behind.
TEST_F(VidoraStandIn, AFrameThatComesInTimeKeepsItsPlace)
{
    const int port = OpenPort(64, 48, 25);
    Feed(port, MakeFrame(100, 0));
    PlayManual(port); // shown at 0, the next due at 40
    EXPECT_EQ(0, Advance(port, 30));
    EXPECT_EQ(0, Advance(port, 0, [&] { Feed(port, MakeFrame(100, 40)); })); // comes at 30
    EXPECT_EQ(1, Advance(port, 15));                                         // shown late, at 45
    // The next is still due at 80, not 85.
    EXPECT_EQ(1, Advance(port, 35, [&] { Feed(port, MakeFrame(100, 80)); }));
}

// The input counts that load runs read: a refused block offered again is a retry, one
// followed by another block was dropped by the feeder; counting only takes without buffering.
TEST_F(VidoraStandIn, InputCountsTellRetriesFromDroppedBlocks)
{
    const int port = OpenPort(64, 48, 25, 300);
    Feed(port, MakeFrame(200, 0));
    const auto big = MakeFrame(200, 40);
    const int bigLen = static_cast<int>(big.size());
    EXPECT_NE(0, mgr->InputData(port, big.data(), bigLen)); // does not fit
    EXPECT_NE(0, mgr->InputData(port, big.data(), bigLen)); // the same block again
    EXPECT_EQ(0, api.Counts().abandoned);
    Feed(port, MakeFrame(10, 80)); // another block: the refused one was given up
    VIDORA_TEST_INPUT_COUNTS c = api.Counts();
    EXPECT_EQ(2, c.blocks);
    EXPECT_EQ(2, c.refused);
    EXPECT_EQ(1, c.abandoned);
    // Refused, offered again once there is room and taken: not dropped.
    EXPECT_NE(0, mgr->InputData(port, big.data(), bigLen));
    api.CountOnly(1);
    const int used = api.State(port).bufferUsed;
    for (int i = 0; i < 5; ++i)
        Feed(port, big);
    c = api.Counts();
    EXPECT_EQ(7, c.blocks);
    EXPECT_EQ(1, c.abandoned);
    EXPECT_EQ(used, api.State(port).bufferUsed);
    // A stream closed with a refused block pending counts it as dropped.
    api.CountOnly(0);
    EXPECT_NE(0, mgr->InputData(port, big.data(), bigLen));
    ASSERT_EQ(0, mgr->CloseStream(port));
    EXPECT_EQ(2, api.Counts().abandoned);
}

// The input trace keeps the first calls, in order, with their time and first bytes.
TEST_F(VidoraStandIn, InputTraceKeepsTheFirstCalls)
{
    const int port = OpenPort();
    api.TraceInput(2);
    const long long before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    for (uint32_t i = 0; i < 3; ++i)
        Feed(port, MakeFrame(static_cast<int>(4 + i), i * 40));
    EXPECT_EQ(2, api.GetInputTrace(nullptr, 0));
    VIDORA_TEST_INPUT_EVENT e[3] = {};
    ASSERT_EQ(2, api.GetInputTrace(e, 3));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(port, e[i].port);
        EXPECT_EQ(KV_FRAME_HEAD_SIZE + 4 + i, e[i].length);
        EXPECT_EQ(0, std::memcmp(e[i].head, KV_FRAME_MAGIC, 4));
        EXPECT_EQ(static_cast<unsigned char>(i * 40), e[i].head[8]);
        EXPECT_GE(e[i].ns, before);
    }
    EXPECT_LE(e[0].ns, e[1].ns);
    api.TraceInput(0);
    EXPECT_EQ(0, api.GetInputTrace(nullptr, 0));
}

TEST_F(VidoraStandIn, PauseSingleFrameAndReverse)
{
    const int port = OpenPort(64, 48, 25);
    FeedFrames(port, 200);
    PlayManual(port);
    ASSERT_EQ(0, mgr->Pause(port, 1));
    EXPECT_EQ(0, Advance(port, 1000));
    // Resumes with the frame due now, without a burst for the time paused.
    EXPECT_EQ(1, Advance(port, 0, [&] { ASSERT_EQ(0, mgr->Pause(port, 0)); }));
    EXPECT_EQ(25, Advance(port, 1000));

    // Single frames: one per step, whatever the clock.
    EXPECT_EQ(2, Advance(port, 0, [&] {
                  ASSERT_EQ(0, mgr->OneByOne(port));
                  ASSERT_EQ(0, mgr->OneByOne(port));
              }));
    EXPECT_EQ(0, Advance(port, 1000));
    EXPECT_TRUE(api.State(port).singleFrame);
    // Play again leaves stepping: the frame due now, then 25 a second.
    EXPECT_EQ(26, Advance(port, 1000, [&] { ASSERT_EQ(0, mgr->Play(port, nullptr)); }));
    EXPECT_FALSE(api.State(port).singleFrame);

    ASSERT_EQ(0, mgr->ReversePlay(port));
    EXPECT_TRUE(api.State(port).reverse);
    EXPECT_EQ(25, Advance(port, 1000));

    // Controls need a playing port.
    ASSERT_EQ(0, mgr->Stop(port));
    EXPECT_EQ(-1, mgr->Pause(port, 1));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_ORDER, GetSDKLastError());
    EXPECT_EQ(-1, mgr->Fast(port));
}

TEST_F(VidoraStandIn, SpeedHasLimits)
{
    const int port = OpenPort();
    ASSERT_EQ(0, mgr->Play(port, nullptr));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, mgr->Fast(port));
    EXPECT_EQ(-1, mgr->Fast(port));
    EXPECT_FLOAT_EQ(16.0f, api.State(port).speed);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, mgr->Slow(port));
    EXPECT_EQ(-1, mgr->Slow(port));
}

TEST_F(VidoraStandIn, EndOfInputDrainsToNegativeRemain)
{
    const int port = OpenPort(64, 48, 25);
    FeedFrames(port, 3);
    PlayManual(port);
    ASSERT_EQ(0, mgr->InputData(port, nullptr, -1));
    EXPECT_GT(mgr->GetSourceBufferRemain(port), 0); // two frames still wait
    EXPECT_EQ(2, mgr->GetBufferValue(port, 5));
    Advance(port, 1000);
    EXPECT_EQ(3, Shown(port));
    EXPECT_LT(mgr->GetSourceBufferRemain(port), 0);
    EXPECT_EQ(0, mgr->GetBufferValue(port, 5));
    EXPECT_EQ(0, mgr->GetBufferValue(port, 6));
    // After the end, more data is refused; a reset takes input again.
    unsigned char b = 1;
    EXPECT_EQ(-1, mgr->InputData(port, &b, 1));
    ASSERT_EQ(0, mgr->ResetSourceBuffer(port));
    EXPECT_EQ(0, mgr->InputData(port, &b, 1));
}

TEST_F(VidoraStandIn, EndWithoutPlayKeepsRemainNonNegative)
{
    const int port = OpenPort();
    FeedFrames(port, 2);
    ASSERT_EQ(0, mgr->InputData(port, nullptr, -1));
    EXPECT_GT(mgr->GetSourceBufferRemain(port), 0); // nothing played yet
}

TEST_F(VidoraStandIn, UnframedDataPlaysOneBlockPerFrame)
{
    const int port = OpenPort(64, 48, 25);
    for (int i = 0; i < 5; ++i)
        Feed(port, std::vector<unsigned char>(33, static_cast<unsigned char>(i)));
    PlayManual(port);
    Advance(port, 1000);
    EXPECT_EQ(5, Shown(port));
    EXPECT_EQ(0, mgr->GetSourceBufferRemain(port));
}

TEST_F(VidoraStandIn, FrameSplitOverBlocksIsShownWhole)
{
    const int port = OpenPort(64, 48, 25);
    const auto f1 = MakeFrame(300, 1000, KvPackOsdTime(2024, 5, 6, 7, 8, 9));
    const auto f2 = MakeFrame(10, 1040);
    std::vector<unsigned char> all(f1);
    all.insert(all.end(), f2.begin(), f2.end());
    // Split at awkward places: inside the first head, inside the payload, across frames.
    Feed(port, std::vector<unsigned char>(all.begin(), all.begin() + 7));
    Feed(port, std::vector<unsigned char>(all.begin() + 7, all.begin() + 200));
    PlayManual(port);
    EXPECT_EQ(0, Shown(port)); // the first frame is not complete yet
    Feed(port, std::vector<unsigned char>(all.begin() + 200, all.end()));
    Advance(port, 0);
    EXPECT_EQ(1, Shown(port));
    EXPECT_EQ(1000, mgr->GetPlayedTime(port));
    EXPECT_EQ(KvPackOsdTime(2024, 5, 6, 7, 8, 9), mgr->GetSpecialData(port));
    Advance(port, 40);
    EXPECT_EQ(2, Shown(port));
    EXPECT_EQ(1040, mgr->GetPlayedTime(port));
    EXPECT_EQ(0, mgr->GetSourceBufferRemain(port));
}

TEST_F(VidoraStandIn, JpegAndBmpArePicturesOfTheStream)
{
    const int port = OpenPort(64, 48, 25);
    std::vector<unsigned char> buf(64 * 48 * 4 + 100);
    int written = 0;
    EXPECT_EQ(-1, mgr->GetJPEG(port, buf.data(), static_cast<int>(buf.size()), &written));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_NO_PICTURE, GetSDKLastError());

    FeedFrames(port, 2);
    ASSERT_EQ(0, mgr->GetJPEG(port, buf.data(), 64 * 48 * 3 / 2, &written));
    std::vector<unsigned char> jpg(buf.begin(), buf.begin() + written);
    int w = 0, h = 0;
    ASSERT_TRUE(JpegSize(jpg, &w, &h));
    EXPECT_EQ(64, w);
    EXPECT_EQ(48, h);

    ASSERT_EQ(0, mgr->GetBMP(port, buf.data(), static_cast<int>(buf.size()), &written));
    ASSERT_GE(written, 54);
    EXPECT_EQ('B', buf[0]);
    EXPECT_EQ('M', buf[1]);
    EXPECT_EQ(static_cast<uint32_t>(written), Le32(&buf[2]));
    EXPECT_EQ(64u, Le32(&buf[18]));
    EXPECT_EQ(48u, Le32(&buf[22]));
    EXPECT_EQ(54u + 64 * 3 * 48, static_cast<uint32_t>(written));

    // Other data gives another picture.
    const int other = OpenPort(64, 48, 25);
    Feed(other, std::vector<unsigned char>(500, 0xAB));
    int written2 = 0;
    std::vector<unsigned char> buf2(buf.size());
    ASSERT_EQ(0, mgr->GetBMP(other, buf2.data(), static_cast<int>(buf2.size()), &written2));
    EXPECT_NE(0, std::memcmp(buf.data() + 54, buf2.data() + 54, static_cast<size_t>(written - 54)));

    // A buffer too small fails with the size needed.
    EXPECT_EQ(-1, mgr->GetBMP(port, buf.data(), 100, &written));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_BUF_TOO_SMALL, GetSDKLastError());
    EXPECT_EQ(54 + 64 * 3 * 48, written);
}

TEST_F(VidoraStandIn, FisheyeSubPortsAndCapture)
{
    const int port = OpenPort(64, 48, 25);
    EXPECT_EQ(-1, mgr->FEC_GetSubPort(port, 1, 1)); // correction not enabled
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_ORDER, GetSDKLastError());
    ASSERT_EQ(0, mgr->FEC_Enable(port));
    const int s0 = mgr->FEC_GetSubPort(port, 1, 2);
    const int s1 = mgr->FEC_GetSubPort(port, 3, 4);
    EXPECT_EQ(0, s0);
    EXPECT_EQ(1, s1);
    EXPECT_EQ(2, api.State(port).subPorts);

    KINET_FEC_PARAM in{}, out{};
    for (int i = 0; i < 26; ++i)
        in.word[i] = static_cast<unsigned int>(i * 3 + 1);
    ASSERT_EQ(0, mgr->FEC_SetParam(port, s1, &in));
    ASSERT_EQ(0, mgr->FEC_GetParam(port, s1, &out));
    EXPECT_EQ(0, std::memcmp(&in, &out, sizeof in));

    int current = -1;
    ASSERT_EQ(0, mgr->FEC_SetCurrentPTZPort(port, s1));
    ASSERT_EQ(0, mgr->FEC_GetCurrentPTZPort(port, 5, 6, &current));
    EXPECT_EQ(s1, current);
    EXPECT_EQ(0, mgr->FEC_Scan(port, s0, 1, 2, 3, 4));
    const KINET_FEC_POINT pt{7, 8};
    KINET_FEC_POINT p1 = pt, p2 = pt, p3 = pt;
    EXPECT_EQ(0, mgr->FEC_PTZ2WindowEx(port, s0, s1, &p1, &p2, &p3, 1, 2));
    EXPECT_EQ(7, p1.x); // the library wrote into copies only

    // Capture writes a file of the kind asked for (after some data has come).
    const std::string jpgFile = ::testing::TempDir() + "vidora-fec.jpg";
    const std::string bmpFile = ::testing::TempDir() + "vidora-fec.bmp";
    EXPECT_EQ(-1, mgr->FEC_Capture(port, s0, KINET_PICTURE_JPEG, jpgFile.c_str()));
    FeedFrames(port, 1);
    ASSERT_EQ(0, mgr->FEC_Capture(port, s0, KINET_PICTURE_JPEG, jpgFile.c_str()));
    ASSERT_EQ(0, mgr->FEC_Capture(port, s1, KINET_PICTURE_BMP, bmpFile.c_str()));
    int w = 0, h = 0;
    EXPECT_TRUE(JpegSize(ReadFile(jpgFile), &w, &h));
    EXPECT_EQ(64, w);
    const auto bmp = ReadFile(bmpFile);
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ('B', bmp[0]);
    std::remove(jpgFile.c_str());
    std::remove(bmpFile.c_str());
    EXPECT_EQ(-1, mgr->FEC_Capture(port, s0, KINET_PICTURE_JPEG, "/nonexistent-folder/x.jpg"));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_FILE, GetSDKLastError());

    ASSERT_EQ(0, mgr->FEC_DelSubPort(port, s0));
    EXPECT_EQ(-1, mgr->FEC_SetWnd(port, s0, nullptr));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_SUBPORT, GetSDKLastError());
    EXPECT_EQ(0, mgr->FEC_GetSubPort(port, 1, 1)); // the lowest free one again
    ASSERT_EQ(0, mgr->FEC_Disable(port));
    EXPECT_EQ(0, api.State(port).subPorts);
}

TEST_F(VidoraStandIn, SoundVolumeAndSettingsNeedAPort)
{
    const int port = OpenPort();
    ASSERT_EQ(0, mgr->SetVolume(port, 1234));
    EXPECT_EQ(1234, mgr->GetVolume(port));
    ASSERT_EQ(0, mgr->PlaySound(port));
    ASSERT_EQ(0, mgr->StopSound());
    ASSERT_EQ(0, mgr->SetDisplayBuf(port, 6));
    EXPECT_EQ(-1, mgr->SetDisplayBuf(port, 0));
    ASSERT_EQ(0, mgr->SetStreamOpenMode(port, 1));
    ASSERT_EQ(0, mgr->SetTimerType(port, 2, 0));
    ASSERT_EQ(0, mgr->SetDecodeFrameType(port, 3));
    const auto s = api.State(port);
    EXPECT_EQ(6, s.displayBuf);
    EXPECT_EQ(1, s.openMode);
    EXPECT_EQ(2, s.timerType);
    EXPECT_EQ(3, s.decodeFrameType);
    // On a port never handed out, the port error.
    EXPECT_EQ(-1, mgr->SetVolume(300, 1));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_PORT, GetSDKLastError());
    EXPECT_EQ(0, mgr->GetVolume(300));
}
