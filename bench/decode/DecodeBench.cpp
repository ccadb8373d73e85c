// Timed run, two figures:
//  1. A 1080p H.264 clip decoded through the decoder stand-in's ABI at full speed (the manual
//     clock lets every frame be due at once), next to `ffmpeg -threads N -i clip -f null -` with
//     the stand-in's thread count, in the same run: the ratio of their decoding rates.
//  2. 64 concurrent 352 x 288 streams played in real time: CPU of the process and resident
//     memory per port.
// Usage: decode_bench [frames of the 1080p clip, default 150] [seconds of the 64 streams, default 5]
#include "bench/BenchRow.h"
#include "common/MediaClips.h"
#include "common/SiblingTestSupport.h"
#include "core/ModulePaths.h"
#include "play/VidoraUnitMgr.h"
#include "siblings/include/VidoraTest.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kvclips::Bytes;
using kvclips::Codec;

// User plus system time of all threads of this process. Child processes such as ffmpeg are not
// included.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    // Reached when no VmRSS line was found. Otherwise atol skips the blanks after the 6-character
    // label and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    return 0;
}

struct Api {
    decltype(&VidoraTest_UseManualClock) UseManualClock = nullptr;
    decltype(&VidoraTest_AdvanceClock) AdvanceClock = nullptr;
    decltype(&VidoraTest_WaitIdle) WaitIdle = nullptr;
    decltype(&VidoraTest_GetPortState) GetPortState = nullptr;
    bool Bind()
    {
        // The pointers are used after this local handle is gone, so they rely on the manager
        // having loaded the library. main calls LoadVidoraLib before Bind in one || expression,
        // which keeps that order.
        sibling_test::HeldLib lib(GetVidoraPath());
        UseManualClock = lib.Sym<decltype(UseManualClock)>("VidoraTest_UseManualClock");
        AdvanceClock = lib.Sym<decltype(AdvanceClock)>("VidoraTest_AdvanceClock");
        WaitIdle = lib.Sym<decltype(WaitIdle)>("VidoraTest_WaitIdle");
        GetPortState = lib.Sym<decltype(GetPortState)>("VidoraTest_GetPortState");
        return UseManualClock && AdvanceClock && WaitIdle && GetPortState;
    }
};

std::vector<Bytes> FramesOf(const std::string& file, int rate)
{
    return kvclips::Frames(kvclips::AccessUnits(Codec::H264, kvclips::ReadBytes(file)), rate);
}

// Opens a port and feeds it the whole clip before anything is played, so bufSize must have room
// for all frames at once. Returns the port, or -1 if opening it or feeding a frame fails.
int OpenFed(CVidoraUnitMgr* mgr, const Bytes& head, const std::vector<Bytes>& frames, int bufSize)
{
    int port = -1;
    if (mgr->GetPort(&port) != 0 || mgr->OpenStream(port, head.data(), static_cast<int>(head.size()), bufSize) != 0)
        return -1;
    for (const Bytes& f : frames)
        if (mgr->InputData(port, f.data(), static_cast<int>(f.size())) != 0)
            return -1;
    mgr->InputData(port, nullptr, -1);
    return port;
}

// ffmpeg's own decoding time of the clip: the real time that -benchmark reports.
double FfmpegSeconds(const std::string& clip, int threads)
{
    // ffmpeg writes its report to standard error, hence the 2>&1 before the output is searched.
    const std::string out = kvclips::Capture("ffmpeg -hide_banner -nostats -benchmark -threads " +
                                             std::to_string(threads) + " -i " + kvpeers::ShellQuote(clip) +
                                             " -f null - 2>&1");
    // Skips the 6 characters of the label, and atof stops at the unit: "rtime=0.812s" gives 0.812.
    // Without the label the result is -1, which main's s > 0 test drops.
    const size_t at = out.find("rtime=");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 6);
}

} // namespace

int main(int argc, char** argv)
{
    const int hdFrames = argc > 1 ? atoi(argv[1]) : 150;
    const int seconds = argc > 2 ? atoi(argv[2]) : 5;
    // Without the encoder no clip can be made; the exit code is 0, so this does not count as a
    // failed run.
    if (!kvclips::HaveEncoder(Codec::H264)) {
        std::printf("ffmpeg has no libx264: nothing measured\n");
        return 0;
    }
    InitModulePaths(KV_LIB_DIR);
    CVidoraUnitMgr* mgr = GetVidoraUnitMgr();
    Api api;
    if (!mgr->LoadVidoraLib() || !api.Bind()) {
        std::fprintf(stderr, "cannot load the decoder stand-in\n");
        return 1;
    }

    // 1. 1080p at full speed.
    kvclips::ClipSpec hd;
    hd.width = 1920;
    hd.height = 1080;
    hd.frames = hdFrames;
    hd.gop = 50;
    hd.source = "testsrc2"; // moving detail: a decoder load closer to camera video
    const std::string hdClip = kvclips::MakeClip(hd, "bench1080");
    const auto hdFramesData = FramesOf(hdClip, 25);
    const Bytes hdHead = kvclips::Head(Codec::H264, 1920, 1080, 25, KV_FORM_FRAMES);
    double best = 1e9;
    int threads = 0;
    for (int run = 0; run < 3; ++run) {
        // Feeding happens before t0, so the timed part runs from Play to the end of decoding.
        const int port = OpenFed(mgr, hdHead, hdFramesData, 256 << 20);
        api.UseManualClock(1);
        const auto t0 = Clock::now();
        mgr->Play(port, nullptr);
        // Each turn moves the manual clock on and waits for the decoder to go idle, until the port
        // reports -1 for its source buffer.
        while (mgr->GetSourceBufferRemain(port) != -1) {
            api.AdvanceClock(1000000);
            api.WaitIdle(port, 60000);
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        VIDORA_TEST_PORT_STATE st{};
        api.GetPortState(port, &st);
        // Taken from the port itself, so that ffmpeg is later started with the same number of
        // threads.
        threads = st.decodeThreads;
        if (st.picturesShown != hdFrames)
            std::fprintf(stderr, "decoded %lld of %d pictures\n", st.picturesShown, hdFrames);
        mgr->Stop(port);
        mgr->CloseStream(port);
        mgr->FreePort(port);
        // Back to the real clock: the 64 streams in the second part must play in real time.
        api.UseManualClock(0);
        // Other load on the machine can only make a run slower, so the shortest of the three is
        // kept, here and for ffmpeg.
        best = std::min(best, s);
    }
    double ff = 1e9;
    for (int run = 0; run < 3; ++run) {
        const double s = FfmpegSeconds(hdClip, threads);
        if (s > 0)
            ff = std::min(ff, s);
    }
    std::printf("1080p H.264, %d frames, %d decoder threads:\n", hdFrames, threads);
    std::printf("  stand-in through the ABI  %7.1f frames/s (%.3f s)\n", hdFrames / best, best);
    std::printf("  ffmpeg -threads %d        %7.1f frames/s (%.3f s)\n", threads, hdFrames / ff, ff);
    std::printf("  ratio stand-in / ffmpeg   %7.3f\n", ff / best);
    PrintBenchRow("decode 1080p H.264", "ffmpeg", hdFrames / best, hdFrames / ff, "frames/s", true);

    // 2. 64 CIF streams in real time.
    kvclips::ClipSpec sd;
    sd.width = 352;
    sd.height = 288;
    // One second more than is played, so no stream runs out while it is measured: 5 seconds need
    // 125 frames and the clip has 150.
    sd.frames = 25 * (seconds + 1);
    sd.gop = 50;
    const std::string sdClip = kvclips::MakeClip(sd, "bench-cif");
    const auto sdFrames = FramesOf(sdClip, 25);
    const Bytes sdHead = kvclips::Head(Codec::H264, 352, 288, 25, KV_FORM_FRAMES);
    // Read after the clip's frames are in memory, so the growth up to rssFed comes from opening
    // and feeding the ports, not from loading the clip.
    const long rss0 = RssKb();
    std::vector<int> ports;
    for (int i = 0; i < 64; ++i)
        ports.push_back(OpenFed(mgr, sdHead, sdFrames, 32 << 20));
    const long rssFed = RssKb();
    // Starts after the feeding, so only playback is charged to the streams. This thread sleeps
    // meanwhile and adds next to nothing.
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (int p : ports)
        mgr->Play(p, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const long rssPlaying = RssKb();
    long long pictures = 0;
    // The counts are read while the ports are still open, before the loop below stops and frees
    // them.
    for (int p : ports) {
        VIDORA_TEST_PORT_STATE st{};
        api.GetPortState(p, &st);
        pictures += st.picturesShown;
    }
    for (int p : ports) {
        mgr->Stop(p);
        mgr->CloseStream(p);
        mgr->FreePort(p);
    }
    std::printf("64 streams of 352x288 H.264 at 25 frames/s for %.1f s:\n", wall);
    std::printf("  pictures shown            %lld of %d due\n", pictures, static_cast<int>(64 * 25 * wall));
    // For example, 3.2 CPU seconds over 5 seconds are 0.64 cores, or 1.0 % of one core for each of
    // the 64 streams.
    std::printf("  CPU                       %.2f cores (%.1f %% of one core per stream)\n", cpu / wall,
                100.0 * cpu / wall / 64);
    std::printf("  memory per port           %.0f KiB decoding (+ %.0f KiB of fed data)\n",
                (rssPlaying - rssFed) / 64.0, (rssFed - rss0) / 64.0);
    // Comes last, after every port is freed; the pointers in api must not be called from here on.
    mgr->UnloadVidoraLib();
    return 0;
}
