// Real media through the decoder stand-in, reached through the adapter's dlopen path: clips made
// by ffmpeg at test time, fed as frames or as RTP packets in every form the RTSP transport
// passes on, give the same pictures as ffmpeg's own decode; snapshots show the picture; corrupt
// input only costs pictures.
#include "VidoraFixture.h"

#include "codec/Md5.h"
#include "common/MediaClips.h"

#include <jpeglib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace vidora_test;
using kvclips::Bytes;
using kvclips::Codec;
using kvclips::RtpForm;

namespace {

// What the display callbacks of each port received.
struct Pictures {
    // Guards both maps: the library's threads write them through OnPicture while the test reads
    // them.
    std::mutex m;
    // Kept in order of arrival and not emptied within a test, so a count belongs to one round only
    // while GetPort gives a number not used earlier in that test.
    std::map<int, std::vector<std::string>> md5s; // per port, the decoded pictures
    std::map<int, int> raw;                       // per port, frames without a picture
    // Set once FreePort has returned; a callback that still arrives is counted in late. Both are
    // atomic because OnPicture touches them before it takes the lock.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
};
// SetDisplayCallBack takes no user pointer, so the callback finds the running test's pictures
// through this global.
Pictures* g_pictures = nullptr;

// Records the MD5 of an I420 picture under its port and only counts frames of another type.
void OnPicture(int port, char* buf, int size, int width, int height, int, int type, void*)
{
    // Tested before the lock is taken, so that waiting for the lock cannot make a timely callback
    // look late.
    if (g_pictures->closed.load())
        g_pictures->late.fetch_add(1);
    std::lock_guard<std::mutex> l(g_pictures->m);
    if (type != KINET_DISPLAY_I420) {
        ++g_pictures->raw[port];
        return;
    }
    // The chroma planes are half size, rounded up for odd sizes. For 176x144 they are 88x72, so
    // the picture has 25344 + 2 * 6336 = 38016 bytes.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    EXPECT_EQ(width * height + 2 * cw * ch, size);
    // Room for 32 hex digits and the terminating zero.
    char hex[33];
    Md5Hex(buf, static_cast<size_t>(size), hex);
    g_pictures->md5s[port].push_back(hex);
}

// A test clip with its reference decode. ok stays false unless both lists were filled, and
// REQUIRE_CLIP then skips the test.
struct Clip {
    Codec codec;
    std::vector<Bytes> aus;
    std::vector<std::string> md5s; // ffmpeg's decode
    bool ok = false;
};

// One clip per codec for the whole run.
const Clip& TestClip(Codec c)
{
    // An unsuccessful attempt is kept too, so it is not repeated for the next test. The returned
    // reference stays valid for the run because map entries do not move.
    return MadeOnce<Clip>(c, [](Codec codec) {
        Clip clip;
        clip.codec = codec;
        if (!kvclips::HaveEncoder(codec))
            return clip;
        kvclips::ClipSpec spec;
        spec.codec = codec;
        // The name differs per codec, so one clip does not replace the other.
        const std::string file = kvclips::MakeClip(spec, codec == Codec::H264 ? "decode264" : "decode265");
        if (file.empty())
            return clip;
        clip.aus = kvclips::AccessUnits(codec, kvclips::ReadBytes(file));
        clip.md5s = kvclips::FrameMd5s(file);
        clip.ok = !clip.aus.empty() && !clip.md5s.empty();
        return clip;
    });
}

class VidoraMedia : public VidoraTest {
protected:
    // A member, so each test starts with empty lists: googletest makes a new fixture object per
    // test.
    Pictures pictures;
    // Decode returns only the MD5s; a test that also wants the port's state or picture size finds
    // the port here.
    int lastPort = -1;
    void SetUp() override
    {
        VidoraTest::SetUp();
        g_pictures = &pictures;
    }
    void TearDown() override
    {
        // The base class unloads the library first. Clearing the pointer before that would let a
        // callback that is still running dereference null.
        VidoraTest::TearDown();
        g_pictures = nullptr;
    }

    // Opens a port with the head, registers the picture callback, feeds every block and the
    // end of the input.
    int Start(const Bytes& head, const std::vector<Bytes>& blocks)
    {
        int port = -1;
        EXPECT_EQ(0, mgr->GetPort(&port));
        // The tests feed the whole clip before they play it, so the 8 MiB buffer has to hold all
        // of it.
        EXPECT_EQ(0, mgr->OpenStream(port, head.data(), static_cast<int>(head.size()), 8 << 20));
        // Registered before the first block goes in, so no picture can be missed.
        EXPECT_EQ(0, mgr->SetDisplayCallBack(port, OnPicture));
        for (const Bytes& b : blocks)
            EXPECT_EQ(0, mgr->InputData(port, b.data(), static_cast<int>(b.size())));
        // A null block with size -1 marks the end. PlayOut relies on it: the remaining count only
        // becomes -1 on a port whose input has ended.
        EXPECT_EQ(0, mgr->InputData(port, nullptr, -1));
        lastPort = port;
        return port;
    }
    // Plays a fed port to its end on the manual clock; the MD5s of its pictures.
    std::vector<std::string> PlayOut(int port)
    {
        // Switched before Play, so that playback advances only by the steps below and not with
        // real time.
        api.UseManualClock(1);
        EXPECT_EQ(0, mgr->Play(port, nullptr));
        // Limited to 200 steps, so a port that never reports its end fails the check below instead
        // of hanging the run.
        for (int i = 0; i < 200 && mgr->GetSourceBufferRemain(port) != -1; ++i) {
            api.AdvanceClock(100000);
            // Waiting after each step lets the port finish that step's work before the remaining
            // count is read again.
            EXPECT_EQ(1, api.WaitIdle(port, 10000));
        }
        EXPECT_EQ(-1, mgr->GetSourceBufferRemain(port)) << "played out";
        std::lock_guard<std::mutex> l(pictures.m);
        // The copy is made while the lock is held. A port without pictures gets an empty list
        // here, which the tests for refused input count as 0.
        return pictures.md5s[port];
    }
    std::vector<std::string> Decode(const Bytes& head, const std::vector<Bytes>& blocks)
    {
        return PlayOut(Start(head, blocks));
    }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_CLIP(clip) \
    if (!(clip).ok)        \
    GTEST_SKIP() << "ffmpeg has no encoder for " << kvclips::Name((clip).codec) << ": not tested"

// VidoraMedia already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DecodeTest : public VidoraMedia, public ::testing::WithParamInterface<std::tuple<Codec, int>> {};

// Form -1: frames of StreamHead.h; 0.. the RTP forms.
TEST_P(DecodeTest, PicturesEqualFfmpegsOwnDecode)
{
    const Codec codec = std::get<0>(GetParam());
    const int form = std::get<1>(GetParam());
    const Clip& clip = TestClip(codec);
    REQUIRE_CLIP(clip);
    std::vector<Bytes> blocks;
    Bytes head;
    if (form < 0) {
        head = kvclips::Head(codec, 176, 144, 25, KV_FORM_FRAMES);
        // Frames, two of them split over blocks and some sharing one.
        Bytes stream;
        // The frames are joined into one stream first, so that the cuts need not fall on frame
        // borders.
        for (const Bytes& f : kvclips::Frames(clip.aus, 25))
            stream.insert(stream.end(), f.begin(), f.end());
        blocks = kvclips::Cut(stream, 7, 5000);
    } else {
        head = kvclips::Head(codec, 176, 144, 25, KV_FORM_RTP);
        kvclips::Packetizer pk(codec, 11 + static_cast<unsigned>(form));
        blocks = kvclips::Blocks(pk.Packets(clip.aus, 25), static_cast<RtpForm>(form), 3);
    }
    const auto md5s = Decode(head, blocks);
    // The sizes are asserted first, so a lost or extra picture is reported as a count rather than
    // as two long lists.
    ASSERT_EQ(clip.md5s.size(), md5s.size());
    // Compares in order, so swapped, repeated or damaged pictures fail as well as missing ones.
    EXPECT_EQ(clip.md5s, md5s);
    const auto s = api.State(lastPort);
    // The library's own count must agree with the number of callbacks received.
    EXPECT_EQ(static_cast<long long>(clip.md5s.size()), s.picturesShown);
    EXPECT_EQ(1, s.decodeThreads) << "one decoder thread for a small picture";
    int w = 0, h = 0;
    ASSERT_EQ(0, mgr->GetPictureSize(lastPort, &w, &h));
    EXPECT_EQ(176, w);
    EXPECT_EQ(144, h);
}

// Test names may hold only letters, digits and underscores, so the form -1 cannot be printed as a
// number and becomes "frames", as in H264_frames.
std::string DecodeName(const ::testing::TestParamInfo<std::tuple<Codec, int>>& info)
{
    const int form = std::get<1>(info.param);
    return std::string(std::get<0>(info.param) == Codec::H264 ? "H264_" : "H265_") +
           (form < 0 ? "frames" : kvclips::Name(static_cast<RtpForm>(form)));
}

// Two codecs by four forms give eight tests.
INSTANTIATE_TEST_SUITE_P(Forms, DecodeTest,
                         ::testing::Combine(::testing::Values(Codec::H264, Codec::H265),
                                            ::testing::Values(-1, static_cast<int>(RtpForm::Bare),
                                                              static_cast<int>(RtpForm::Interleaved),
                                                              static_cast<int>(RtpForm::Mode1))),
                         DecodeName);

// Average colour of an RGB picture's middle.
void MiddleColour(const uint8_t* rgb, int w, int h, size_t stride, bool bgr, int out[3])
{
    // Sums the middle half in both directions, away from the borders. For 160x120 that is columns
    // 40 to 119 and rows 30 to 89, 4800 pixels. Both sides must be at least 2, otherwise no pixel
    // is counted and the division fails.
    long sum[3] = {};
    int n = 0;
    for (int y = h / 4; y < 3 * h / 4; ++y)
        for (int x = w / 4; x < 3 * w / 4; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += rgb[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3 + (bgr ? 2 - c : c)];
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<int>(sum[c] / n);
}

TEST_F(VidoraMedia, SnapshotsShowTheDecodedPicture)
{
    if (!kvclips::HaveEncoder(Codec::H264))
        GTEST_SKIP() << "ffmpeg has no libx264: not tested";
    kvclips::ClipSpec spec;
    // A single known colour makes the check independent of where in the picture a pixel is read.
    spec.source = "color=c=0x3070B0";
    spec.width = 160;
    spec.height = 120;
    spec.frames = 5;
    const std::string file = kvclips::MakeClip(spec, "solid");
    ASSERT_FALSE(file.empty());
    const auto aus = kvclips::AccessUnits(Codec::H264, kvclips::ReadBytes(file));
    // The head tells another size: the decoded one counts.
    const int port = Start(kvclips::Head(Codec::H264, 352, 288, 25, KV_FORM_FRAMES), kvclips::Frames(aus, 25));
    ASSERT_EQ(5u, PlayOut(port).size());
    int w = 0, h = 0;
    ASSERT_EQ(0, mgr->GetPictureSize(port, &w, &h));
    ASSERT_EQ(160, w);
    ASSERT_EQ(120, h);
    const int expect[3] = {0x30, 0x70, 0xB0};

    // JPEG, into the buffer the library offers (width x height x 3 / 2).
    const int jpegSize = w * h * 3 / 2;
    // The fill value 0xEE makes stray writes visible in the checks for small buffers further down.
    std::vector<uint8_t> buf(static_cast<size_t>(w) * h * 4 + 100, 0xEE);
    int written = 0;
    ASSERT_EQ(0, mgr->GetJPEG(port, buf.data(), jpegSize, &written));
    ASSERT_GT(written, 0);
    ASSERT_LE(written, jpegSize);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error handler has to be in place before jpeg_create_decompress, which already reports
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, buf.data(), static_cast<unsigned long>(written));
    ASSERT_EQ(JPEG_HEADER_OK, jpeg_read_header(&cinfo, TRUE));
    // This must stand between reading the header, which sets a default, and starting the
    // decompression, which uses the value.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    EXPECT_EQ(160u, cinfo.output_width);
    EXPECT_EQ(120u, cinfo.output_height);
    std::vector<uint8_t> rgb(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
    // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    int got[3];
    MiddleColour(rgb.data(), 160, 120, 160 * 3, false, got);
    // JPEG and the H.264 colour conversion both round, so each channel may be off by up to 8.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(expect[c], got[c], 8) << "channel " << c;

    // BMP: 24-bit, bottom-up, the same colour.
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(0, mgr->GetBMP(port, buf.data(), w * h * 4 + 100, &written));
    // BMP rows are padded to a multiple of four bytes. 160 * 3 = 480 needs no padding, so the file
    // has 54 + 480 * 120 = 57654 bytes.
    const size_t stride = (160 * 3 + 3) & ~3u;
    ASSERT_EQ(static_cast<int>(54 + stride * 120), written);
    EXPECT_EQ('B', buf[0]);
    EXPECT_EQ('M', buf[1]);
    // Reads a little-endian 32-bit field byte by byte, so alignment and the host's byte order do
    // not matter.
    auto le32 = [&](size_t at) { return buf[at] | (buf[at + 1] << 8) | (buf[at + 2] << 16) | (buf[at + 3] << 24); };
    EXPECT_EQ(written, le32(2));
    EXPECT_EQ(54, le32(10));
    EXPECT_EQ(160, le32(18));
    EXPECT_EQ(120, le32(22)) << "positive height: bottom-up";
    EXPECT_EQ(24, buf[28]);
    // BMP stores blue first, hence the swapped channel order. The bottom-up rows make no
    // difference to the middle of a one-coloured picture.
    MiddleColour(buf.data() + 54, 160, 120, stride, true, got);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(expect[c], got[c], 8) << "channel " << c;

    // A buffer too small: the size needed, and nothing written past the buffer.
    std::fill(buf.begin(), buf.end(), 0xEE);
    // Reset, so the size found afterwards must come from the refused call.
    written = 0;
    EXPECT_EQ(-1, mgr->GetBMP(port, buf.data(), 1000, &written));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_BUF_TOO_SMALL, GetSDKLastError());
    EXPECT_EQ(static_cast<int>(54 + stride * 120), written);
    // An ASSERT, so an overrun stops at its first byte instead of reporting thousands.
    for (size_t i = 1000; i < buf.size(); ++i)
        ASSERT_EQ(0xEE, buf[i]) << i;
    EXPECT_EQ(-1, mgr->GetJPEG(port, buf.data(), 100, &written));
    EXPECT_GT(written, 100);
    // The buffer was not refilled after the BMP attempt, so bytes 100 to 999 also show that the
    // refused GetBMP left them alone.
    for (size_t i = 100; i < buf.size(); ++i)
        ASSERT_EQ(0xEE, buf[i]) << i;
}

// Damage done to a clip's blocks, each seeded.
enum class Damage { RandomBytes, CutNalUnits, FlippedBits, LyingRtpLengths, LostPackets };

TEST_F(VidoraMedia, CorruptInputCostsPicturesOnly)
{
    const Clip& clip = TestClip(Codec::H264);
    REQUIRE_CLIP(clip);
    struct Case {
        const char* name;
        Damage damage;
        int form; // KV_FORM_*
    } cases[] = {
        {"random bytes as frames", Damage::RandomBytes, KV_FORM_FRAMES},
        {"random bytes as RTP", Damage::RandomBytes, KV_FORM_RTP},
        {"cut NAL units", Damage::CutNalUnits, KV_FORM_FRAMES},
        {"flipped bits in frames", Damage::FlippedBits, KV_FORM_FRAMES},
        {"flipped bits in packets", Damage::FlippedBits, KV_FORM_RTP},
        {"lying RTP lengths", Damage::LyingRtpLengths, KV_FORM_RTP},
        {"lost packets", Damage::LostPackets, KV_FORM_RTP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded anew for each case, so a case gives the same damage whatever runs before it.
        std::mt19937 rng(5);
        std::vector<Bytes> blocks;
        if (c.damage == Damage::RandomBytes) {
            for (int i = 0; i < 60; ++i) {
                // Sizes run from 1 to 3000 bytes, so the size test below is needed before the
                // first three bytes are set.
                Bytes b(1 + rng() % 3000);
                for (auto& x : b)
                    x = static_cast<uint8_t>(rng());
                if (i % 3 == 0 && b.size() > 4) // some look like the start of an access unit or packet
                    b[0] = c.form == KV_FORM_RTP ? 0x80 : 0, b[1] = 0, b[2] = c.form == KV_FORM_RTP ? 0x24 : 1;
                blocks.push_back(std::move(b));
            }
        } else if (c.form == KV_FORM_FRAMES) {
            // A copy, because the clip is shared by the other tests of the run.
            std::vector<Bytes> aus = clip.aus;
            for (auto& au : aus) {
                // Keeps 0 to 99 percent of an access unit but at least 5 bytes: with 37 drawn,
                // 1000 bytes become 370.
                if (c.damage == Damage::CutNalUnits)
                    au.resize(std::max<size_t>(5, au.size() * (rng() % 100) / 100));
                else
                    for (int k = 0; k < 3; ++k)
                        au[rng() % au.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            blocks = kvclips::Frames(aus, 25);
        } else {
            kvclips::Packetizer pk(Codec::H264, 9);
            for (Bytes& p : pk.Packets(clip.aus, 25)) {
                // Drops about one packet in seven. The damage kind is tested first, so the other
                // cases draw no random number here.
                if (c.damage == Damage::LostPackets && rng() % 7 == 0)
                    continue;
                if (c.damage == Damage::FlippedBits)
                    p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                if (c.damage == Damage::LyingRtpLengths) {
                    // About half of the packets are cut to between 12 bytes, the RTP header, and
                    // their full size: a packet of 100 bytes becomes 12 + (0 to 88).
                    if (rng() % 2)
                        p.resize(12 + rng() % (p.size() - 11)); // cut short
                    // Type 24 in the low five bits is an H.264 aggregation packet, whose first
                    // unit length follows in two bytes. With 0xFF as the high byte, the length
                    // claims at least 65280 bytes.
                    if (p.size() > 14 && (p[12] & 0x1F) == 24)
                        p[13] = 0xFF; // an aggregated unit longer than the packet
                }
                blocks.push_back(std::move(p));
            }
            if (c.damage == Damage::LyingRtpLengths) {
                // An interleaved packet that claims more than follows, then the end.
                const Bytes lie = {'$', 0, 0xFF, 0xFF, 0x80, 96, 0, 1};
                blocks.push_back(lie);
            }
        }
        const int port = Start(kvclips::Head(Codec::H264, 176, 144, 25, c.form), blocks);
        const auto md5s = PlayOut(port);
        // Damage may lose pictures but must not add any. PlayOut has already checked that the port
        // still reached its end.
        EXPECT_LE(md5s.size(), clip.md5s.size());
        // The port must still accept the normal order of closing after bad input.
        EXPECT_EQ(0, mgr->Stop(port));
        EXPECT_EQ(0, mgr->CloseStream(port));
        EXPECT_EQ(0, mgr->FreePort(port));
        // Back to the real clock before the next case opens its port; PlayOut switches to the
        // manual one again.
        api.UseManualClock(0);
    }
}

TEST_F(VidoraMedia, PicturesWiderOrTallerThan8192AreRefused)
{
    if (!kvclips::HaveEncoder(Codec::H264))
        GTEST_SKIP() << "ffmpeg has no libx264: not tested";
    struct Case {
        int width, height;
        // 8192 is the largest side accepted and gives its one picture; 8224 is refused, once as
        // width and once as height.
        size_t pictures;
    } cases[] = {{8192, 16, 1}, {8224, 16, 0}, {16, 8224, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        kvclips::ClipSpec spec;
        spec.source = "color=c=red";
        spec.width = c.width;
        spec.height = c.height;
        spec.frames = 1;
        const std::string file = kvclips::MakeClip(spec,
                                                   "big" + std::to_string(c.width) + "x" + std::to_string(c.height));
        ASSERT_FALSE(file.empty());
        const auto aus = kvclips::AccessUnits(Codec::H264, kvclips::ReadBytes(file));
        // The head names a harmless 352x288, so a refusal can only come from the size in the
        // stream itself.
        const int port = Start(kvclips::Head(Codec::H264, 352, 288, 25, KV_FORM_FRAMES), kvclips::Frames(aus, 25));
        // A refused picture must not block the port: PlayOut still expects the end of the input to
        // be reached.
        EXPECT_EQ(c.pictures, PlayOut(port).size());
        EXPECT_EQ(0, mgr->FreePort(port));
    }
}

// The decoder's threads and the picture size come from the stream, whatever the head says.
TEST_F(VidoraMedia, DecoderThreadsFollowTheStreamsPictureSize)
{
    if (!kvclips::HaveEncoder(Codec::H264))
        GTEST_SKIP() << "ffmpeg has no libx264: not tested";
    struct Case {
        // The head gives no size, a smaller one or a larger one than the stream. The thread count
        // must follow the stream: 4 for 1920x1080, 1 for 1280x720 and 176x144.
        int headWidth, headHeight, width, height, threads;
    } cases[] = {
        {0, 0, 1920, 1080, 4},
        {352, 288, 1920, 1080, 4},
        {0, 0, 1280, 720, 1},
        {1920, 1080, 176, 144, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.headWidth) + "x" + std::to_string(c.headHeight) + " head, " +
                     std::to_string(c.width) + "x" + std::to_string(c.height) + " stream");
        kvclips::ClipSpec spec;
        spec.source = "color=c=green";
        spec.width = c.width;
        spec.height = c.height;
        spec.frames = 3;
        // Named by width alone, which is enough while cases of equal width also share their
        // height, as the two 1920x1080 cases do.
        const std::string file = kvclips::MakeClip(spec, "threads" + std::to_string(c.width));
        ASSERT_FALSE(file.empty());
        const auto aus = kvclips::AccessUnits(Codec::H264, kvclips::ReadBytes(file));
        const int port = Start(kvclips::Head(Codec::H264, c.headWidth, c.headHeight, 25, KV_FORM_FRAMES),
                               kvclips::Frames(aus, 25));
        EXPECT_EQ(3u, PlayOut(port).size());
        // Read before FreePort, while the port and its decoder still exist.
        EXPECT_EQ(c.threads, api.State(port).decodeThreads);
        int w = 0, h = 0;
        ASSERT_EQ(0, mgr->GetPictureSize(port, &w, &h));
        EXPECT_EQ(c.width, w);
        EXPECT_EQ(c.height, h);
        EXPECT_EQ(0, mgr->FreePort(port));
    }
}

TEST_F(VidoraMedia, FreeingAPortThatDecodesJoinsItsThread)
{
    const Clip& clip = TestClip(Codec::H264);
    REQUIRE_CLIP(clip);
    // Real clock, a high rate: the port is decoding when it is freed.
    for (int round = 0; round < 5; ++round) {
        // Cleared before the new port can deliver pictures, or its regular callbacks would count
        // as late.
        pictures.closed.store(false);
        const int port = Start(kvclips::Head(Codec::H264, 176, 144, 1000, KV_FORM_FRAMES),
                               kvclips::Frames(clip.aus, 1000));
        ASSERT_EQ(0, mgr->Play(port, nullptr));
        // Waits for 1 picture in the first round and 5 in the last, so the port is freed at a
        // different point of the decode each time.
        ASSERT_EQ(1, api.WaitFrames(port, 1 + round, 5000));
        ASSERT_EQ(0, mgr->FreePort(port));
        // Set only after FreePort has returned, since callbacks during the call are allowed.
        pictures.closed.store(true);
        EXPECT_EQ(0, api.RenderThreads());
        // Gives a thread that wrongly outlived FreePort time to deliver a picture and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // late is not reset between rounds, so this one check covers all five.
    EXPECT_EQ(0, pictures.late.load()) << "no picture after FreePort returned";
}

} // namespace
