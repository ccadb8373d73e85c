// Live view and playback through KV_Play, a timed tool run in four parts:
//
// 1. Concurrent live streams from the device simulator (private protocol, a real H.264 clip
//    of about 2 Mbit/s at 25 frames per second on every connection) into the decoder stand-in: 64 streams
//    decoded, then 64 and 512 streams with the stand-in counting blocks only (no buffering,
//    decoding or showing), so that the figure is the library's own cost. Reported: total MB/s
//    the decoder took, CPU of this process per stream (the simulator runs in its own process),
//    resident memory per stream, and dropped blocks: blocks the stand-in refused and the
//    library then gave up after its retries (the stand-in's count).
// 2. One playback of a 100 MB recording from the simulator at full speed (counting stand-in):
//    the time from KV_Play to message 2, next to a plain socket reader that opens the same
//    playback and reads the same bytes from the same simulator, in the same run (the two
//    alternate, best of three rounds each).
// 3. Live latency over the private protocol, for a stream without and one with B-frames (the
//    same 320x240 source at 25 fps, sent as a camera sends it: frames in decode order at the
//    pace of their decode stamps): the simulator notes the monotonic time of each frame's write
//    and its presentation stamp; the display callback notes the time of the picture with that
//    stamp. Two figures per stream: from the write of the picture's own frame, and from the
//    moment it could first be shown in presentation order (the write of the last frame that it
//    and every picture presented before it needed); the second is the one to compare across
//    the two streams. The decoder stand-in's input trace gives the library's own part: the
//    time at which the frame reaches the decoder's input (for RTSP, the frame's last RTP
//    packet, by its RTP time); the rest is the stand-in's decoding and render pacing.
// 4. Live latency over RTSP: GStreamer's RTSP server draws the frame number into every
//    picture of its /latency source and notes the monotonic time at which the last RTP packet
//    of each frame leaves the payloader. One shared source feeds two clients at once, both
//    over RTSP on TCP: the library (the display callback's picture) and ffmpeg -fflags
//    nobuffer -flags low_delay writing raw grey pictures to a pipe, flushed per picture (the
//    time at which a whole picture has been read from the pipe). Each client's pictures are
//    matched to the send times by the number they show.
//
//   play_bench [seconds per run, default 5]
#include "AvRtspReader.h"
#include "bench/BenchRow.h"
#include "Korvantis.h"
#include "common/DevSim.h"
#include "common/MediaClips.h"
#include "common/RtspPeer.h"
#include "core/KvErrors.h"
#include "play/KorvantisStream.h"
#include "play/PlayMgr.h"
#include "siblings/include/ConduixTest.h"
#include "siblings/include/VidoraTest.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CLOCK_MONOTONIC, the clock of Python's time.monotonic() in the simulator and the RTSP server.
long long MonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long RssKiB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F>
F Sym(const char* lib, const char* name)
{
    void* h = dlopen((std::string(KV_LIB_DIR) + "/" + lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

struct StandIns {
    decltype(&VidoraTest_Reset) reset = nullptr;
    decltype(&VidoraTest_CountOnly) countOnly = nullptr;
    decltype(&VidoraTest_GetInputCounts) counts = nullptr;
    decltype(&VidoraTest_TraceInput) trace = nullptr;
    decltype(&VidoraTest_GetInputTrace) getTrace = nullptr;
    decltype(&ConduixTest_SetScripted) scripted = nullptr;
    bool Bind()
    {
        reset = Sym<decltype(reset)>("libVidora.so", "VidoraTest_Reset");
        countOnly = Sym<decltype(countOnly)>("libVidora.so", "VidoraTest_CountOnly");
        counts = Sym<decltype(counts)>("libVidora.so", "VidoraTest_GetInputCounts");
        trace = Sym<decltype(trace)>("libVidora.so", "VidoraTest_TraceInput");
        getTrace = Sym<decltype(getTrace)>("libVidora.so", "VidoraTest_GetInputTrace");
        scripted = Sym<decltype(scripted)>("libConduix.so", "ConduixTest_SetScripted");
        return reset && countOnly && counts && trace && getTrace && scripted;
    }
    std::vector<VIDORA_TEST_INPUT_EVENT> Trace() const
    {
        std::vector<VIDORA_TEST_INPUT_EVENT> v(static_cast<size_t>(getTrace(nullptr, 0)));
        v.resize(static_cast<size_t>(getTrace(v.data(), static_cast<int>(v.size()))));
        return v;
    }
    VIDORA_TEST_INPUT_COUNTS Counts() const
    {
        VIDORA_TEST_INPUT_COUNTS c{};
        counts(&c);
        return c;
    }
} g_si;

std::atomic<int> g_finished{0};
void KV_CALLBACK OnMessage(int, int code, void*)
{
    if (code == KV_MSG_PLAYBACK_FINISH)
        g_finished.store(1);
}

std::string SimConfig(DevSim& sim, const std::string& config)
{
    std::string p;
    if (!sim.Command(R"({"cmd":"sdkplay","config":)" + config + "}", &p))
        std::fprintf(stderr, "simulator config refused: %s\n", p.c_str());
    return p;
}

std::string SimUrl(DevSim& sim, const char* path)
{
    return "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + path;
}

// ---- 1. concurrent live streams ---------------------------------------------------------------

void LiveLoad(DevSim& sim, const std::string& clip, double clipBytesPerFrame, int streams, bool countOnly, int seconds)
{
    g_si.reset();
    g_si.countOnly(countOnly ? 1 : 0);
    SimConfig(sim, R"({"clip":{"path":")" + clip + R"(","fps":25},"end":"hold"})");
    const std::string url = SimUrl(sim, "/SDK/play/101/100");
    const long rss0 = RssKiB();
    std::vector<int> handles;
    for (int i = 0; i < streams; ++i) {
        const int h = KV_Play(url.c_str(), "", KV_PRT_SHTTP, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
        if (h < 0) {
            std::fprintf(stderr, "KV_Play %d failed: %d\n", i, GetSDKLastError());
            break;
        }
        handles.push_back(h);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const VIDORA_TEST_INPUT_COUNTS c0 = g_si.Counts();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const VIDORA_TEST_INPUT_COUNTS c1 = g_si.Counts();
    const double cpu1 = CpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss1 = RssKiB();
    for (int h : handles)
        KV_Stop(h);
    const VIDORA_TEST_INPUT_COUNTS end = g_si.Counts();
    const double n = static_cast<double>(handles.size());
    const double mbps = static_cast<double>(c1.bytes - c0.bytes) / wall / 1e6;
    const double paced = n * 25.0 * clipBytesPerFrame / 1e6;
    std::printf("%-7zu %-9s %9.2f %9.2f %12.3f %13ld %10lld %9lld %9lld\n", handles.size(),
                countOnly ? "count" : "decode", mbps, paced, 100.0 * (cpu1 - cpu0) / wall / n,
                handles.empty() ? 0 : (rss1 - rss0) / static_cast<long>(handles.size()), end.blocks, end.refused,
                end.abandoned);
    std::fflush(stdout);
    g_si.countOnly(0);
}

// ---- 2. playback at full speed against a plain reader -----------------------------------------

constexpr uint32_t kPlaybackCmd = 0x30102, kStartPlayCmd = 0x30103;

std::string CommandHead(uint32_t total, uint32_t command)
{
    std::string m(total, '\0');
    const uint32_t t = htonl(total), c = htonl(command);
    std::memcpy(&m[0], &t, 4);
    std::memcpy(&m[12], &c, 4);
    return m;
}

// Opens the playback as the device expects it and reads until the device closes: every byte.
long long PlainPlaybackReader(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return 0;
    }
    const std::string body = CommandHead(96, kPlaybackCmd);
    const std::string req =
        "GET /SDK/playback/101 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body + CommandHead(32, kStartPlayCmd);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::vector<char> buf(262144);
    long long total = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    return total;
}

void PlaybackRun(DevSim& sim)
{
    const long long bytes = 100LL * 1000 * 1000;
    const std::string stream = R"({"bytes":)" + std::to_string(bytes) + R"(,"chunk":262144})";
    KV_SetMessageHandler(&OnMessage, nullptr);
    const std::string url = SimUrl(sim, "/SDK/playback/101");
    double bestLib = 1e9, bestPlain = 1e9, libCpu = 0, plainCpu = 0;
    bool allFinished = true;
    long long plainGot = 0;
    for (int round = 0; round < 3; ++round) {
        SimConfig(sim, R"({"stream":)" + stream + R"(,"end":"close"})");
        double c0 = CpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        plainGot = PlainPlaybackReader(sim.HttpPort());
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < bestPlain) {
            bestPlain = wall;
            plainCpu = CpuSeconds() - c0;
        }

        g_si.reset();
        g_si.countOnly(1);
        g_finished.store(0);
        SimConfig(sim, R"({"stream":)" + stream + R"(,"end":"finish"})");
        c0 = CpuSeconds();
        t0 = std::chrono::steady_clock::now();
        const int h = KV_Play(url.c_str(), "", KV_PRT_SHTTP, nullptr, "20200101T000000Z", "20200101T010000Z", 0,
                              nullptr, nullptr, -1);
        if (h < 0) {
            std::fprintf(stderr, "playback KV_Play failed: %d\n", GetSDKLastError());
            return;
        }
        while (!g_finished.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        allFinished = allFinished && g_finished.load() && g_si.Counts().bytes >= bytes;
        if (wall < bestLib) {
            bestLib = wall;
            libCpu = CpuSeconds() - c0;
        }
        KV_Stop(h);
        g_si.countOnly(0);
    }
    KV_SetMessageHandler(nullptr, nullptr);
    std::printf("playback of 100 MB (best of 3): library %.3f s (%.0f MB/s, CPU %.2f s)%s | plain reader %.3f s "
                "(%.0f MB/s, CPU %.2f s, %lld bytes) | time ratio library/plain %.2f\n",
                bestLib, bytes / bestLib / 1e6, libCpu, allFinished ? "" : " NOT ALL FINISHED", bestPlain,
                bytes / bestPlain / 1e6, plainCpu, plainGot, bestLib / bestPlain);
    std::fflush(stdout);
}

// ---- 3 and 4. latency -------------------------------------------------------------------------

// The frame number that the RTSP server's /latency source draws into its grey pictures: 12
// bands of 20 rows, most significant bit first; -1 for a picture of another size.
int PictureNumber(const unsigned char* luma, int width, int height, size_t size)
{
    if (width != 320 || height != 240 || size < static_cast<size_t>(width) * static_cast<size_t>(height))
        return -1;
    int n = 0;
    for (int b = 0; b < 12; ++b)
        n = n * 2 + (luma[static_cast<size_t>(20 * b + 10) * 320 + 160] > 128 ? 1 : 0);
    return n;
}

struct Shown {
    int stamp;
    int number; // drawn in the picture (RTSP source), else -1
    long long ns;
};

struct Display {
    std::mutex lock;
    std::vector<Shown> shown;
    static void KV_CALLBACK Cb(int, char* buf, int size, int width, int height, int stamp, int type, void* user)
    {
        if (type != KINET_DISPLAY_I420)
            return;
        const long long now = MonoNs();
        const int number = PictureNumber(reinterpret_cast<const unsigned char*>(buf), width, height,
                                         static_cast<size_t>(size));
        auto* self = static_cast<Display*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->shown.push_back({stamp, number, now});
    }
};

struct Stats {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0, min = 0;
};

Stats Summarise(std::vector<double> ms)
{
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.n = ms.size();
    s.min = ms.front();
    s.max = ms.back();
    s.p50 = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * 0.99))];
    return s;
}

void PrintLatency(const char* name, const Stats& s)
{
    std::printf("latency %-62s frames %4zu  p50 %6.2f ms  p99 %6.2f ms  min %6.2f  max %6.2f\n", name, s.n, s.p50,
                s.p99, s.min, s.max);
    std::fflush(stdout);
}

// Numbers of a JSON text in order (the simulator's answers are flat lists of numbers).
std::vector<double> Numbers(const std::string& text)
{
    std::vector<double> out;
    const char* p = text.c_str();
    while (*p) {
        if ((*p >= '0' && *p <= '9') || *p == '-') {
            char* end = nullptr;
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Be32(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// One live stream of a camera clip (its stamps from the MP4, frames in decode order at the
// pace of their decode stamps). Each picture shown is matched by its presentation stamp to
// the frames the simulator wrote: "own frame" measures from the write of the picture's own
// frame; "ready" from the write of the last frame that it and every picture presented before
// it needed (in decode order every reference precedes what refers to it, so that is the last
// write among the frames presented up to it): the earliest moment a player showing pictures
// in presentation order could show it; "decodable" from the write of the frame after which
// libavcodec, fed the clip one frame at a time, gives the picture out: a decoder that keeps to
// the standard's reordering cannot know sooner that no earlier picture is still to come.
// Without B-frames the three are the same.
Stats ShttpLatency(DevSim& sim, const kvclips::TimedClip& clip, const std::string& name, int seconds)
{
    g_si.reset();
    g_si.trace(1 << 20);
    SimConfig(sim, R"({"clip":{"path":")" + clip.file + R"(","times":")" + clip.times +
                       R"(","fps":25,"width":320,"height":240,"rate":25,"log_sends":true},"end":"hold"})");
    std::string drop;
    sim.Command(R"({"cmd":"sdkplay_sends"})", &drop);
    Display d;
    const std::string url = SimUrl(sim, "/SDK/play/101/100");
    const int h = KV_Play(url.c_str(), "", KV_PRT_SHTTP, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
    if (h < 0 || KV_SetDisplayCallBack(h, &Display::Cb, &d) != 0) {
        std::fprintf(stderr, "private-protocol latency: KV_Play failed %d\n", GetSDKLastError());
        return Stats{};
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    KV_Stop(h);
    std::string sends;
    sim.Command(R"({"cmd":"sdkplay_sends"})", &sends);
    // [connection, frame index, seconds, pts_ms, dts_ms] per frame written.
    const std::vector<double> v = Numbers(sends);
    std::map<long long, long long> sentNs; // pts -> write of its own frame
    std::map<long long, int> indexOf;      // pts -> its frame's decode index
    std::map<int, long long> sentByIndex;  // decode index -> write
    for (size_t i = 0; i + 4 < v.size(); i += 5) {
        sentNs[static_cast<long long>(v[i + 3])] = static_cast<long long>(v[i + 2] * 1e9);
        indexOf[static_cast<long long>(v[i + 3])] = static_cast<int>(v[i + 1]);
        sentByIndex[static_cast<int>(v[i + 1])] = static_cast<long long>(v[i + 2] * 1e9);
    }
    const std::vector<int> outputAfter = DecoderOutputAfter(clip.mp4);
    std::map<long long, long long> readyNs; // pts -> last write among the frames presented up to it
    long long last = 0;
    for (const auto& e : sentNs) {
        last = std::max(last, e.second);
        readyNs[e.first] = last;
    }
    std::vector<double> own, ready, decodable;
    {
        std::lock_guard<std::mutex> g(d.lock);
        for (const Shown& s : d.shown) {
            auto it = sentNs.find(s.stamp);
            if (it == sentNs.end())
                continue;
            own.push_back(static_cast<double>(s.ns - it->second) / 1e6);
            ready.push_back(static_cast<double>(s.ns - readyNs[s.stamp]) / 1e6);
            const int j = indexOf[s.stamp];
            if (j >= 0 && static_cast<size_t>(j) < outputAfter.size()) {
                auto w = sentByIndex.find(outputAfter[static_cast<size_t>(j)]);
                if (w != sentByIndex.end())
                    decodable.push_back(static_cast<double>(s.ns - w->second) / 1e6);
            }
        }
    }
    // The library's own part: to the decoder input of the block that starts the frame.
    std::vector<double> in;
    for (const VIDORA_TEST_INPUT_EVENT& e : g_si.Trace()) {
        if (e.length < 16 || std::memcmp(e.head, "KVFR", 4) != 0)
            continue;
        auto it = sentNs.find(static_cast<long long>(Le32(e.head + 8)));
        if (it != sentNs.end())
            in.push_back(static_cast<double>(e.ns - it->second) / 1e6);
    }
    g_si.trace(0);
    PrintLatency(("private protocol, " + name + ", own frame to the decoder input").c_str(), Summarise(in));
    PrintLatency(("private protocol, " + name + ", own frame to the display").c_str(), Summarise(own));
    PrintLatency(("private protocol, " + name + ", ready to the display").c_str(), Summarise(ready));
    const Stats dec = Summarise(decodable);
    PrintLatency(("private protocol, " + name + ", decodable to the display").c_str(), dec);
    return dec;
}

// The frames the RTSP server sent: frame number -> send time, and RTP time -> send time.
std::map<int, long long> ServerSends(const std::string& log, std::map<uint32_t, long long>* byRtp)
{
    std::map<int, long long> out;
    size_t at = 0;
    while ((at = log.find("SENT ", at)) != std::string::npos) {
        int number = 0;
        long long ns = 0;
        unsigned long rtp = 0;
        if (std::sscanf(log.c_str() + at, "SENT %d %lld %lu", &number, &ns, &rtp) == 3) {
            out[number % 4096] = ns;
            (*byRtp)[static_cast<uint32_t>(rtp)] = ns;
        }
        at += 5;
    }
    return out;
}

std::vector<double> Latencies(const std::map<int, long long>& sent, const std::vector<Shown>& shown)
{
    std::vector<double> ms;
    for (const Shown& s : shown) {
        auto it = sent.find(s.number);
        if (it != sent.end())
            ms.push_back(static_cast<double>(s.ns - it->second) / 1e6);
    }
    return ms;
}

// ffmpeg reading the RTSP source, raw grey pictures on a pipe: the time each whole picture is read.
struct FfmpegReader {
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<Shown> frames;

    bool Start(const std::string& url, int width, int height)
    {
        int p[2];
        if (access("/usr/bin/ffmpeg", X_OK) != 0 || pipe(p) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(p[0]);
            execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer", "-flags",
                  "low_delay", "-rtsp_transport", "tcp", "-i", url.c_str(), "-an", "-fps_mode", "passthrough", "-f",
                  "rawvideo", "-pix_fmt", "gray", "-flush_packets", "1", "pipe:1", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        fd = p[0];
        const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
        reader = std::thread([this, frameBytes, width, height] {
            std::vector<unsigned char> buf(frameBytes);
            size_t have = 0;
            for (;;) {
                const ssize_t n = read(fd, buf.data() + have, frameBytes - have);
                if (n <= 0)
                    return;
                have += static_cast<size_t>(n);
                if (have == frameBytes) {
                    const long long now = MonoNs();
                    std::lock_guard<std::mutex> g(lock);
                    frames.push_back({0, PictureNumber(buf.data(), width, height, frameBytes), now});
                    have = 0;
                }
            }
        });
        return true;
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

void RtspLatency(int seconds)
{
    RtspServerPeer gst;
    if (!gst.Start({"--send-log"})) {
        std::printf("latency over RTSP: skipped (%s)\n", gst.Error().c_str());
        return;
    }
    g_si.reset();
    g_si.trace(1 << 20);
    g_si.scripted(0); // the real RTSP client
    const std::string url = gst.Url("/latency");
    FfmpegReader ff;
    const bool haveFf = ff.Start(url, 320, 240);
    AvRtspReader av;
    const bool haveAv = av.Start(url, [](const unsigned char* luma, int width, int height, int lineSize) {
        if (width != 320 || height != 240 || lineSize < width)
            return -1;
        int n = 0;
        for (int b = 0; b < 12; ++b)
            n = n * 2 + (luma[static_cast<size_t>(20 * b + 10) * static_cast<size_t>(lineSize) + 160] > 128 ? 1 : 0);
        return n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Display d;
    const int h = KV_Play(url.c_str(), "", 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
    if (h < 0 || KV_SetDisplayCallBack(h, &Display::Cb, &d) != 0)
        std::fprintf(stderr, "RTSP latency: KV_Play failed %d\n", GetSDKLastError());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (h >= 0)
        KV_Stop(h);
    ff.Stop();
    av.Stop();
    g_si.scripted(1);
    std::map<uint32_t, long long> byRtp;
    const std::map<int, long long> sent = ServerSends(gst.Log(), &byRtp);
    gst.Stop();
    // The library's own part: to the decoder input of each frame's last packet (marker bit).
    std::vector<double> in;
    for (const VIDORA_TEST_INPUT_EVENT& e : g_si.Trace()) {
        if (e.length < 12 || (e.head[0] & 0xC0) != 0x80 || (e.head[1] & 0x80) == 0)
            continue;
        auto it = byRtp.find(Be32(e.head + 4));
        if (it != byRtp.end())
            in.push_back(static_cast<double>(e.ns - it->second) / 1e6);
    }
    g_si.trace(0);
    PrintLatency("RTSP, library to the decoder input", Summarise(in));
    Stats ours;
    {
        std::lock_guard<std::mutex> g(d.lock);
        ours = Summarise(Latencies(sent, d.shown));
        PrintLatency("RTSP, library to the display callback", ours);
    }
    if (haveAv) {
        std::vector<Shown> pics;
        for (const AvRtspReader::Picture& p : av.Pictures())
            pics.push_back({0, p.number, p.ns});
        const Stats s = Summarise(Latencies(sent, pics));
        PrintLatency("RTSP, libavformat+libavcodec in process", s);
        PrintBenchRow("play latency, RTSP live, p99", "libavformat+libavcodec low delay", ours.p99, s.p99, "ms", false);
    } else {
        std::printf("latency over RTSP, libavformat in process: the stream did not open\n");
    }
    if (haveFf) {
        std::lock_guard<std::mutex> g(ff.lock);
        const Stats s = Summarise(Latencies(sent, ff.frames));
        PrintLatency("RTSP, ffmpeg nobuffer low_delay (pipe)", s);
        PrintBenchRow("play latency, RTSP live, p99", "ffmpeg nobuffer low_delay", ours.p99, s.p99, "ms", false);
    } else {
        std::printf("latency over RTSP, ffmpeg: not installed\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    signal(SIGPIPE, SIG_IGN);
    if (KV_InitLib(KV_LIB_DIR) != 0)
        return 1;
    if (!g_si.Bind()) {
        std::fprintf(stderr, "stand-in test control missing\n");
        return 1;
    }
    DevSim sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Error().c_str());
        return 1;
    }
    // A 640x360 clip, long enough for every run, and 320x240 ones with and without B-frames for latency.
    kvclips::ClipSpec load;
    load.width = 640;
    load.height = 360;
    load.frames = 25 * (seconds + 20);
    load.gop = 25;
    load.bframes = 0;
    load.source = "mandelbrot";
    const std::string loadClip = kvclips::MakeClip(load, "play-bench-load-" + std::to_string(load.frames));
    kvclips::ClipSpec lat = load;
    lat.source = "testsrc2";
    lat.width = 320;
    lat.height = 240;
    lat.delimiters = false;
    const kvclips::TimedClip latClip = kvclips::MakeTimedClip(lat, "play-bench-latency-" + std::to_string(lat.frames));
    lat.bframes = 3;
    const kvclips::TimedClip latClipB = kvclips::MakeTimedClip(lat,
                                                               "play-bench-latency-b3-" + std::to_string(lat.frames));
    if (loadClip.empty() || !latClip.Ok() || !latClipB.Ok()) {
        std::fprintf(stderr, "ffmpeg could not make the clips\n");
        return 1;
    }
    FILE* f = fopen(loadClip.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    const double perFrame = static_cast<double>(ftell(f)) / load.frames;
    fclose(f);

    std::printf("live streams from the simulator, %dx%d H.264 at 25 fps (%.1f KB per frame):\n", load.width,
                load.height, perFrame / 1000);
    std::printf("%-7s %-9s %9s %9s %12s %13s %10s %9s %9s\n", "streams", "decoder", "MB/s", "clip MB/s", "CPU%/stream",
                "RSS KiB/strm", "blocks", "refused", "dropped");
    LiveLoad(sim, loadClip, perFrame, 64, false, seconds);
    LiveLoad(sim, loadClip, perFrame, 64, true, seconds);
    LiveLoad(sim, loadClip, perFrame, 512, true, seconds);
    PlaybackRun(sim);
    std::printf(
        "live latency over the private protocol, 320x240 H.264 at 25 fps, a GOP of 25, with and without B-frames:\n"
        "  own frame: from the simulator's write of the picture's own frame to the display callback\n"
        "  ready: from the write of the last frame that the picture and every picture presented before it needed"
        " (the earliest it could be shown in presentation order)\n"
        "  decodable: from the write of the frame after which libavcodec, fed one frame at a time, gives the"
        " picture out\n");
    const Stats plain = ShttpLatency(sim, latClip, "no B-frames", 2 * seconds);
    const Stats withB = ShttpLatency(sim, latClipB, "3 B-frames", 2 * seconds);
    std::printf("  3 B-frames against none, decodable to the display: p99 %+.2f ms (one frame interval is 40 ms)\n",
                withB.p99 - plain.p99);
    PrintBenchRow("play latency, private protocol live, p99", "the same stream without B-frames", withB.p99, plain.p99,
                  "ms", false);
    RtspLatency(2 * seconds);
    KV_FiniLib();
    return 0;
}
