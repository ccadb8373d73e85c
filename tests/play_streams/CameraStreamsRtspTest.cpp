// What cameras send over RTSP, end to end through libKorvantis.so and the real stand-ins: shared
// live media that the client joins mid-GOP, parameter sets in band and in the SDP, only in the
// SDP or only in band, H.264 and H.265, B-frames, over TCP and UDP, from GStreamer's RTSP server,
// from the npm relay rtsp-streaming-server fed by ffmpeg and from VLC's RTSP output fed by
// ffmpeg. A headless host (no window, pictures through the display callback) checks each
// stream's picture size, its colour (display planes and a JPEG snapshot read by ffmpeg), its
// picture rate and a 4 s MP4 recording, which ffmpeg must decode without a word and, where the
// source's frames are known, whose frames must be a contiguous run of the source's. The cases
// run side by side on shared servers.
#include "PlayFixture.h"

#include "common/CameraPeers.h"
#include "common/MediaClips.h"
#include "common/RtspPeer.h"
#include "siblings/include/RemuxelAbi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace playtest {
namespace {

constexpr int kWidth = 640, kHeight = 360, kRate = 25;
constexpr int kColour = 0x2060c0; // what every source shows, outside the moving square
constexpr int kWindowMs = 4000;   // rate window and recording length
constexpr int kParallelCases = 7; // streams played at once

enum class Server { Gst, GstNoSprop, Npm, Vlc };
// The clip a stream carries: none for GStreamer's live sources, else the source's own frames.
enum class Clip { Live, H264, H264B, H265 };

struct Case {
    const char* name;
    Server server;
    const char* path;
    Clip clip;
    int transType; // 0 TCP interleaved, 2 UDP
    bool stopSave; // ends the recording with KV_StopSave, else with KV_Stop
};

const Case kCases[] = {
    {"gst h264 in band + SDP, tcp", Server::Gst, "/cam/h264-both", Clip::Live, 0, true},
    {"gst h264 in band + SDP, udp", Server::Gst, "/cam/h264-both", Clip::Live, 2, false},
    {"gst h264 SDP only (file), tcp", Server::Gst, "/cam/h264-sdp", Clip::H264, 0, false},
    {"gst h264 SDP only (file), udp", Server::Gst, "/cam/h264-sdp", Clip::H264, 2, true},
    {"gst h264 in band only, tcp", Server::GstNoSprop, "/cam/h264-both", Clip::Live, 0, true},
    {"gst h264 in band only, udp", Server::GstNoSprop, "/cam/h264-both", Clip::Live, 2, false},
    {"gst h265, tcp", Server::Gst, "/cam/h265", Clip::Live, 0, false},
    {"gst h265, udp", Server::Gst, "/cam/h265", Clip::Live, 2, true},
    {"gst h265 in band only, tcp", Server::GstNoSprop, "/cam/h265", Clip::Live, 0, true},
    {"gst h265 in band only, udp", Server::GstNoSprop, "/cam/h265", Clip::Live, 2, false},
    {"gst h264 B-frames, tcp", Server::Gst, "/cam/h264-bframes", Clip::Live, 0, true},
    {"gst h264 B-frames, udp", Server::Gst, "/cam/h264-bframes", Clip::Live, 2, false},
    // The relay carries RTP over UDP only (it answers 461 to an interleaved SETUP).
    {"npm h264, udp", Server::Npm, "/cam/h264", Clip::H264, 2, true},
    {"npm h265, udp", Server::Npm, "/cam/h265", Clip::H265, 2, false},
    {"npm h264 B-frames, udp", Server::Npm, "/cam/h264-bframes", Clip::H264B, 2, true},
    // So does VLC's RTSP output; it packetizes the clip itself.
    {"vlc h264, udp", Server::Vlc, "/cam/h264", Clip::H264, 2, false},
    {"vlc h265, udp", Server::Vlc, "/cam/h265", Clip::H265, 2, true},
    {"vlc h264 B-frames, udp", Server::Vlc, "/cam/h264-bframes", Clip::H264B, 2, false},
};

// The paths of the servers fed by ffmpeg, and their clips.
const std::pair<const char*, Clip> kFileMounts[] = {
    {"/cam/h264", Clip::H264}, {"/cam/h265", Clip::H265}, {"/cam/h264-bframes", Clip::H264B}};

// A 10 s camera picture: the solid colour with a 32x32 white square moving along the top, so
// that every frame differs and its MD5 places it in the clip.
std::string MakeCameraClip(Clip clip, const std::string& file)
{
    std::string enc;
    if (clip == Clip::H265)
        enc = "-c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:scenecut=0:bframes=0:open-gop=0:"
              "log-level=error";
    else
        enc = std::string("-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf ") +
              (clip == Clip::H264B ? "3 -b_strategy 0" : "0");
    char colour[16];
    snprintf(colour, sizeof colour, "0x%06x", kColour);
    const std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=") + colour +
                            ":size=640x360:rate=25[bg];color=c=white:size=32x32:rate=25[fg];"
                            "[bg][fg]overlay=x=mod(n*2\\,600):y=8:shortest=1' -t 10 -pix_fmt yuv420p " +
                            enc + " " + kvpeers::ShellQuote(file);
    return kvpeers::RunShell(cmd) ? file : "";
}

// What one case measured; checked on the test's thread.
struct Result {
    int handle = -1, playError = 0;
    bool firstPicture = false;
    int cbWidth = 0, cbHeight = 0, sizeWidth = 0, sizeHeight = 0;
    double y = -1, u = -1, v = -1; // means of the display planes' middle
    int jpegRc = -1, jpegError = 0;
    double r = -1, g = -1, b = -1; // means of ffmpeg's decode of the JPEG, same region
    double rate = 0;
    int saveRc = -1, saveError = 0, endRc = -1, endError = 0;
    std::string warnings; // ffmpeg -v warning decoding the recording
    int recorded = 0;     // frames ffmpeg decodes from the recording
    std::string run;      // "" when the recording is a contiguous run of the source
    std::string serverLog;
};

// The display callback's view of one stream: frame count, size and the last picture's middle.
struct View {
    std::mutex lock;
    std::condition_variable changed;
    long long frames = 0;
    int width = 0, height = 0;
    double y = -1, u = -1, v = -1;

    static void KV_CALLBACK Display(int, char* buf, int size, int width, int height, int, int type, void* user)
    {
        auto* self = static_cast<View*>(user);
        if (type != KINET_DISPLAY_I420 || width <= 0 || height <= 0)
            return;
        const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), cw = (w + 1) / 2,
                     ch = (h + 1) / 2;
        double sy = 0, su = 0, sv = 0;
        long n = 0, nc = 0;
        if (buf && static_cast<size_t>(size) >= w * h + 2 * cw * ch) {
            const auto* p = reinterpret_cast<const uint8_t*>(buf);
            for (size_t r = h / 3; r < 2 * h / 3; ++r)
                for (size_t c = w / 4; c < 3 * w / 4; ++c, ++n)
                    sy += p[r * w + c];
            for (size_t r = ch / 3; r < 2 * ch / 3; ++r)
                for (size_t c = cw / 4; c < 3 * cw / 4; ++c, ++nc) {
                    su += p[w * h + r * cw + c];
                    sv += p[w * h + cw * ch + r * cw + c];
                }
        }
        std::lock_guard<std::mutex> g(self->lock);
        ++self->frames;
        self->width = width;
        self->height = height;
        if (n > 0 && nc > 0) {
            self->y = sy / n;
            self->u = su / nc;
            self->v = sv / nc;
        }
        self->changed.notify_all();
    }
    long long Frames()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
};

// ffmpeg's RGB decode of a picture file: the means of its middle (the same region as View's).
bool MeanRgb(const std::string& file, double* r, double* g, double* b)
{
    const std::string rgb = kvclips::Rgb24(file);
    if (rgb.size() != static_cast<size_t>(kWidth) * kHeight * 3)
        return false;
    double s[3] = {0, 0, 0};
    long n = 0;
    for (int y = kHeight / 3; y < 2 * kHeight / 3; ++y)
        for (int x = kWidth / 4; x < 3 * kWidth / 4; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                s[c] += static_cast<unsigned char>(rgb[(static_cast<size_t>(y) * kWidth + x) * 3 + c]);
    *r = s[0] / n;
    *g = s[1] / n;
    *b = s[2] / n;
    return true;
}

// "" when `got` is a run of `source` played in a loop, else where it leaves it.
std::string ContiguousRun(const std::vector<std::string>& got, const std::vector<std::string>& source)
{
    if (got.empty() || source.empty())
        return "no frames";
    size_t at = 0;
    while (at < source.size() && source[at] != got[0])
        ++at;
    if (at == source.size())
        return "the first frame is not one of the source's";
    for (size_t k = 1; k < got.size(); ++k)
        if (got[k] != source[(at + k) % source.size()])
            return "frame " + std::to_string(k) + " of " + std::to_string(got.size()) +
                   " breaks the run (source frame " + std::to_string((at + k) % source.size()) + " expected)";
    return "";
}

// A folder of the test's own, removed afterwards.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        char tmpl[] = "/tmp/kv-cams-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempFolder()
    {
        if (!getenv("KV_KEEP_PEER_DIRS"))
            kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(path));
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

class CameraStreamsRtsp : public PlayFixture {
protected:
    static void SetUpTestSuite()
    {
        PlayFixture::SetUpTestSuite();
        s_peers = new Peers();
    }
    static void TearDownTestSuite()
    {
        delete s_peers;
        s_peers = nullptr;
        PlayFixture::TearDownTestSuite();
    }

    // The servers, publishers and clips, shared by every case.
    struct Peers {
        TempFolder dir;
        std::map<Clip, std::string> clips;             // 10 s clips
        std::map<Clip, std::vector<std::string>> md5s; // ffmpeg's decode of each
        std::string longH264;                          // the H.264 clip 30 times over
        RtspServerPeer gst;
        int noSpropPort = 0;
        std::vector<std::unique_ptr<kvcams::ChildPeer>> children; // readers and publishers
        kvcams::NpmRtspPeer npm;
        std::map<std::string, std::unique_ptr<kvcams::VlcRtspPeer>> vlc; // by path
        std::string skipGst, skipNpm, skipVlc, error;
    };

    // Makes the clips and starts the servers once; sets a skip or an error text.
    static bool PrepareOnce()
    {
        Peers& p = *s_peers;
        if (!p.clips.empty() || !p.error.empty())
            return p.error.empty();
        if (!kvclips::HaveEncoder(kvclips::Codec::H264) || !kvclips::HaveEncoder(kvclips::Codec::H265)) {
            p.skipGst = p.skipNpm = p.skipVlc = "ffmpeg lacks libx264 or libx265";
            return true;
        }
        for (Clip c : {Clip::H264, Clip::H264B, Clip::H265}) {
            const std::string file = MakeCameraClip(c,
                                                    p.dir.File("clip" + std::to_string(static_cast<int>(c)) + ".mp4"));
            if (file.empty())
                return Fail("ffmpeg could not make a clip");
            p.clips[c] = file;
            p.md5s[c] = kvclips::FrameMd5s(file);
            if (p.md5s[c].size() != 250u)
                return Fail("the clip decodes to " + std::to_string(p.md5s[c].size()) + " frames");
        }
        // GStreamer reads the file once: long enough for the whole run.
        p.longH264 = p.dir.File("long.mp4");
        if (!kvpeers::RunShell("ffmpeg -nostdin -v error -y -stream_loop 29 -i " +
                               kvpeers::ShellQuote(p.clips[Clip::H264]) + " -c copy " +
                               kvpeers::ShellQuote(p.longH264)))
            return Fail("ffmpeg could not lengthen the clip");

        if (!p.gst.Start({"--cam-clip", p.longH264, "--no-sprop-proxy"})) {
            if (!p.gst.Missing())
                return Fail(p.gst.Error());
            p.skipGst = p.gst.Error();
        } else if ((p.noSpropPort = p.gst.NoSpropPort()) == 0) {
            return Fail("the sprop-stripping proxy did not start: " + p.gst.Log());
        } else {
            // A reader on each shared mount from the start: the cases join its media mid-GOP.
            for (const char* path : {"/cam/h264-both", "/cam/h264-sdp", "/cam/h265", "/cam/h264-bframes"}) {
                p.children.push_back(std::make_unique<kvcams::ChildPeer>());
                if (!p.children.back()->Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                             "-i", p.gst.Url(path), "-c", "copy", "-f", "null", "-"},
                                            ""))
                    return Fail(p.children.back()->Error());
            }
        }

        if (!p.npm.Start()) {
            if (!p.npm.Missing())
                return Fail(p.npm.Error());
            p.skipNpm = p.npm.Error();
        } else {
            for (const auto& [path, clip] : kFileMounts) {
                p.children.push_back(std::make_unique<kvcams::ChildPeer>());
                if (!kvcams::Publish(p.children.back().get(), p.npm, path, p.clips[clip]))
                    return Fail(std::string("ffmpeg could not publish ") + path + ": " + p.children.back()->Log() +
                                p.children.back()->Error() + "; relay: " + p.npm.Log());
            }
        }
        for (const auto& [path, clip] : kFileMounts) {
            auto vlc = std::make_unique<kvcams::VlcRtspPeer>();
            if (!vlc->Start(path, p.clips[clip])) {
                if (!vlc->Missing())
                    return Fail(vlc->Error());
                p.skipVlc = vlc->Error();
                break;
            }
            p.vlc[path] = std::move(vlc);
        }
        // Let every shared media run past its first key frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        return true;
    }
    static bool Fail(const std::string& why)
    {
        s_peers->error = why.empty() ? "failed" : why;
        return false;
    }

    static std::string UrlOf(const Case& c)
    {
        switch (c.server) {
        case Server::Gst: return s_peers->gst.Url(c.path);
        case Server::GstNoSprop: return "rtsp://127.0.0.1:" + std::to_string(s_peers->noSpropPort) + c.path;
        case Server::Npm: return s_peers->npm.Url(c.path);
        case Server::Vlc: return s_peers->vlc.at(c.path)->Url();
        }
        return "";
    }

    // One case from open to stop, on its own thread; no assertion here. The error codes are the
    // library's last error, shared by the threads: a hint for the failure message only.
    static void Run(const Case& c, const std::string& dir, Result* res)
    {
        View view;
        const std::string url = UrlOf(c);
        SetSDKLastError(0);
        const int h = KV_Play(url.c_str(), "", c.transType, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
        res->handle = h;
        res->playError = GetSDKLastError();
        if (h < 0)
            return;
        KV_SetDisplayCallBack(h, &View::Display, &view);
        {
            std::unique_lock<std::mutex> g(view.lock);
            res->firstPicture = view.changed.wait_for(g, std::chrono::seconds(15), [&] { return view.frames >= 3; });
        }
        if (res->firstPicture) {
            KV_GetPictureSize(h, &res->sizeWidth, &res->sizeHeight);
            const std::string jpeg = dir + "/shot.jpg";
            SetSDKLastError(0);
            res->jpegRc = KV_JPEGCapture(h, jpeg.c_str());
            res->jpegError = GetSDKLastError();
            if (res->jpegRc == 0)
                MeanRgb(jpeg, &res->r, &res->g, &res->b);

            // The rate window and the recording run together.
            const std::string file = dir + "/rec.mp4";
            const long long n0 = view.Frames();
            const auto t0 = Clock::now();
            SetSDKLastError(0);
            res->saveRc = KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4);
            res->saveError = GetSDKLastError();
            std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
            const long long n1 = view.Frames();
            res->rate = (n1 - n0) * 1000.0 / static_cast<double>(MsSince(t0));
            SetSDKLastError(0);
            res->endRc = c.stopSave ? KV_StopSave(h) : KV_Stop(h);
            res->endError = GetSDKLastError();
            if (!c.stopSave)
                res->handle = -1;
            if (access(file.c_str(), R_OK) == 0) {
                res->warnings = kvclips::DecodeLog(file);
                const std::vector<std::string> got = kvclips::FrameMd5s(file);
                res->recorded = static_cast<int>(got.size());
                if (c.clip != Clip::Live)
                    res->run = ContiguousRun(got, s_peers->md5s[c.clip]);
            }
        }
        {
            std::lock_guard<std::mutex> g(view.lock);
            res->cbWidth = view.width;
            res->cbHeight = view.height;
            res->y = view.y;
            res->u = view.u;
            res->v = view.v;
        }
        if (res->handle >= 0)
            KV_Stop(res->handle);
        res->handle = h;
    }

    static Peers* s_peers;
};

CameraStreamsRtsp::Peers* CameraStreamsRtsp::s_peers = nullptr;

// The colour as ffmpeg converts it to yuv420p (BT.601, limited range).
bool ExpectedYuv(double* y, double* u, double* v)
{
    char colour[16];
    snprintf(colour, sizeof colour, "0x%06x", kColour);
    const std::string raw = kvclips::Capture(std::string("ffmpeg -v error -f lavfi -i color=c=") + colour +
                                             ":size=16x16 -frames:v 1 -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    if (raw.size() != 16 * 16 * 3 / 2)
        return false;
    *y = static_cast<unsigned char>(raw[0]);
    *u = static_cast<unsigned char>(raw[256]);
    *v = static_cast<unsigned char>(raw[256 + 64]);
    return true;
}

// Failed assertions of the running test so far.
int Parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

TEST_F(CameraStreamsRtsp, EveryServerCodecAndTransport)
{
    if (!PrepareOnce())
        FAIL() << s_peers->error;
    if (!s_peers->skipGst.empty() && !s_peers->skipNpm.empty() && !s_peers->skipVlc.empty())
        GTEST_SKIP() << s_peers->skipGst << "; " << s_peers->skipNpm << "; " << s_peers->skipVlc;
    double ey = 0, eu = 0, ev = 0;
    ASSERT_TRUE(ExpectedYuv(&ey, &eu, &ev));

    // The SDPs are what the cases claim: parameter sets in them, or none.
    if (s_peers->skipGst.empty()) {
        const kvcams::Describe both = kvcams::RtspDescribe(s_peers->gst.Port(), "/cam/h264-both");
        const kvcams::Describe stripped = kvcams::RtspDescribe(s_peers->noSpropPort, "/cam/h264-both");
        ASSERT_EQ(both.status, 200) << both.head;
        ASSERT_EQ(stripped.status, 200) << stripped.head;
        EXPECT_NE(both.sdp.find("sprop-parameter-sets="), std::string::npos) << both.sdp;
        EXPECT_EQ(stripped.sdp.find("sprop-"), std::string::npos) << stripped.sdp;
        EXPECT_NE(stripped.sdp.find("H264/90000"), std::string::npos) << stripped.sdp;
    }

    s_conduix.SetScripted(0); // the real RTSP client
    std::vector<const Case*> todo;
    for (const Case& c : kCases) {
        // KV_CAMERA_CASES=<text> keeps the cases whose name holds it (for a failure's rerun).
        const char* only = getenv("KV_CAMERA_CASES");
        if (only && !strstr(c.name, only))
            continue;
        const std::string& skip = c.server == Server::Npm   ? s_peers->skipNpm
                                  : c.server == Server::Vlc ? s_peers->skipVlc
                                                            : s_peers->skipGst;
        if (skip.empty())
            todo.push_back(&c);
        else
            std::printf("[ SKIPPED  ] %s: %s\n", c.name, skip.c_str());
    }
    std::vector<Result> results(todo.size());
    std::vector<std::unique_ptr<TempFolder>> dirs;
    for (size_t i = 0; i < todo.size(); ++i)
        dirs.push_back(std::make_unique<TempFolder>());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallelCases; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < todo.size();)
                Run(*todo[i], dirs[i]->path, &results[i]);
        });
    for (auto& t : workers)
        t.join();
    s_conduix.SetScripted(1);

    // GStreamer saw the transports the cases asked for (its readers use TCP).
    if (s_peers->skipGst.empty()) {
        int udp = 0;
        for (const Case* c : todo)
            udp += (c->server == Server::Gst || c->server == Server::GstNoSprop) && c->transType == 2;
        int seenUdp = 0;
        for (const std::string& t : s_peers->gst.Headers("Transport"))
            seenUdp += t.find("client_port=") != std::string::npos && t.find("TCP") == std::string::npos;
        EXPECT_EQ(seenUdp, udp) << "UDP SETUPs that GStreamer's server saw";
    }

    for (size_t i = 0; i < todo.size(); ++i) {
        const Case& c = *todo[i];
        const Result& r = results[i];
        SCOPED_TRACE(c.name);
        const int failuresBefore = Parts();
        EXPECT_GE(r.handle, 0) << "KV_Play error " << r.playError;
        EXPECT_TRUE(r.firstPicture) << "no picture within 15 s";
        EXPECT_EQ(r.cbWidth, kWidth);
        EXPECT_EQ(r.cbHeight, kHeight);
        EXPECT_EQ(r.sizeWidth, kWidth) << "KV_GetPictureSize";
        EXPECT_EQ(r.sizeHeight, kHeight) << "KV_GetPictureSize";
        EXPECT_NEAR(r.y, ey, 6) << "display Y";
        EXPECT_NEAR(r.u, eu, 6) << "display U";
        EXPECT_NEAR(r.v, ev, 6) << "display V";
        EXPECT_EQ(r.jpegRc, 0) << "KV_JPEGCapture error " << r.jpegError;
        EXPECT_NEAR(r.r, (kColour >> 16) & 0xff, 12) << "JPEG red";
        EXPECT_NEAR(r.g, (kColour >> 8) & 0xff, 12) << "JPEG green";
        EXPECT_NEAR(r.b, kColour & 0xff, 12) << "JPEG blue";
        EXPECT_GE(r.rate, 0.95 * kRate) << "pictures per second over " << kWindowMs << " ms";
        EXPECT_EQ(r.saveRc, 0) << "KV_StartSave error " << r.saveError;
        EXPECT_EQ(r.endRc, 0) << (c.stopSave ? "KV_StopSave" : "KV_Stop") << " error " << r.endError;
        EXPECT_EQ(r.warnings, "") << "ffmpeg decoding the recording";
        // The file starts at the first key frame of the window (one every 2 s).
        EXPECT_GE(r.recorded, (kWindowMs - 2000 - 200) * kRate / 1000) << "frames in the recording";
        if (c.clip != Clip::Live) {
            EXPECT_EQ(r.run, "") << "the recording against the source's frames";
        }
        const bool ok = Parts() == failuresBefore;
        std::printf("[ %-6s ] %-34s size %dx%d/%dx%d yuv %.0f,%.0f,%.0f jpeg %.0f,%.0f,%.0f rate %.1f rec %d%s\n",
                    ok ? "OK" : "FAILED", c.name, r.cbWidth, r.cbHeight, r.sizeWidth, r.sizeHeight, r.y, r.u, r.v, r.r,
                    r.g, r.b, r.rate, r.recorded, r.run.empty() ? "" : (" run: " + r.run).c_str());
    }
    handles.clear(); // every case stopped its own stream
}

// Servers that carry RTP over UDP only answer an interleaved SETUP with 461: the open fails at
// once with an error code and leaves no stream behind (TearDown checks).
TEST_F(CameraStreamsRtsp, UdpOnlyServerRefusesInterleavedTcp)
{
    if (!PrepareOnce())
        FAIL() << s_peers->error;
    struct Refusal {
        const char* name;
        const std::string* skip;
        std::function<std::string()> url;
    };
    const Refusal cases[] = {
        {"npm relay", &s_peers->skipNpm, [] { return s_peers->npm.Url("/cam/h264"); }},
        {"vlc", &s_peers->skipVlc, [] { return s_peers->vlc.at("/cam/h264")->Url(); }},
    };
    s_conduix.SetScripted(0);
    int ran = 0;
    for (const Refusal& c : cases) {
        if (!c.skip->empty())
            continue;
        ++ran;
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        SetSDKLastError(0);
        const int h = KV_Play(c.url().c_str(), "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
        const int error = GetSDKLastError();
        if (h >= 0)
            KV_Stop(h);
        EXPECT_EQ(h, -1);
        EXPECT_NE(error, 0);
        EXPECT_LT(MsSince(t0), 5000);
    }
    s_conduix.SetScripted(1);
    if (ran == 0)
        GTEST_SKIP() << s_peers->skipNpm << "; " << s_peers->skipVlc;
}

} // namespace
} // namespace playtest
