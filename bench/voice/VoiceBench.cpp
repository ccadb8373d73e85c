// 32 voice talks at once against the device simulator, in two runs:
//  - stamped frames (G.711 mu-law framing, 160 bytes every 20 ms, the first 8 bytes the
//    monotonic time of the frame's delivery by the audio library): latency from that delivery
//    to the simulator's read of the frame's last byte, p50 and p99;
//  - real encoding (AAC in framed units, audio type 5): CPU of this process.
// The first run also receives 8000 bytes a second per talk from the simulator; both report the
// threads of this process and the time of each KV_StopVoiceTalk.
//
//   voice_bench [seconds per run, default 5] [talks, default 32]
#include "Korvantis.h"
#include "common/DevSim.h"
#include "siblings/include/VoxlaneTest.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
F Fn(const char* name)
{
    const std::string file = std::string(KV_LIB_DIR) + "/libVoxlane.so";
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    F f = h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    if (h)
        dlclose(h);
    return f;
}
#define VOX(fn) Fn<decltype(&fn)>(#fn)

int Threads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string UnB64(const char* p, const char* end)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (; p < end; ++p) {
        const char* q = *p ? std::strchr(t, *p) : nullptr;
        if (!q)
            continue;
        v = v << 6 | unsigned(q - t);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xFF);
        }
    }
    return out;
}

double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

struct Run {
    double cpuPercent = 0;
    int threadsBefore = 0, threadsDuring = 0, threadsAfter = 0;
    std::vector<double> stopMs;
    int started = 0;
};

Run Talks(DevSim& sim, int talks, int seconds, int type)
{
    Run r;
    const std::string base = "http://127.0.0.1:" + std::to_string(sim.HttpPort());
    r.threadsBefore = Threads();
    std::vector<int> handles;
    for (int i = 0; i < talks; ++i) {
        const std::string audio = base + "/voice/audio?talk=" + std::to_string(i);
        const int h = KV_StartVoiceTalk((base + "/voice/open").c_str(), (base + "/voice/close").c_str(), audio.c_str(),
                                        nullptr, type, -1, -1, -1, -1);
        if (h >= 0)
            handles.push_back(h);
        else
            std::fprintf(stderr, "talk %d failed to start: %d\n", i, KV_GetLastError());
    }
    r.started = static_cast<int>(handles.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // settle
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuPercent = 100.0 * (CpuSeconds() - cpu0) / wall;
    r.threadsDuring = Threads();
    for (int h : handles) {
        const auto s = Clock::now();
        KV_StopVoiceTalk(h);
        r.stopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    r.threadsAfter = Threads();
    return r;
}

void Print(const char* name, const Run& r, int talks)
{
    std::printf("%s: %d/%d talks, CPU %.1f%% of one core (%.2f%% per talk), threads %d before, %d during, %d after\n",
                name, r.started, talks, r.cpuPercent, r.started ? r.cpuPercent / r.started : 0.0, r.threadsBefore,
                r.threadsDuring, r.threadsAfter);
    std::printf("%s: KV_StopVoiceTalk p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", name, Pct(r.stopMs, 0.5),
                Pct(r.stopMs, 0.99), Pct(r.stopMs, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int talks = argc > 2 ? std::min(32, std::max(1, std::atoi(argv[2]))) : 32;
    DevSim sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Error().c_str());
        return 1;
    }
    std::string p;
    sim.Command(R"({"cmd":"voice_config","idle_rate":8000})", &p);
    if (KV_InitLib(KV_LIB_DIR) != 0) {
        std::fprintf(stderr, "KV_InitLib failed: %d\n", KV_GetLastError());
        return 1;
    }
    constexpr int kFrame = 160;
    VOX(VoxlaneTest_Reset)();
    VOX(VoxlaneTest_SetSource)(VOXLANE_SOURCE_STAMP, nullptr, 0);
    VOX(VoxlaneTest_SetCapture)(20, kFrame);
    const Run stamped = Talks(sim, talks, seconds, 1);

    // Latency: each frame's stamp against the simulator's read of its last byte.
    std::vector<double> latency;
    sim.Command(R"({"cmd":"voice_sent"})", &p);
    for (size_t at = p.find("\"b64\": \""); at != std::string::npos; at = p.find("\"b64\": \"", at + 1)) {
        const size_t from = at + 8, to = p.find('"', from);
        const std::string bytes = UnB64(p.data() + from, p.data() + to);
        std::vector<std::pair<long long, long long>> times; // end offset, ns
        const size_t list = p.find("\"times\": [", to), close = p.find("]]", list);
        for (const char* q = p.data() + list + 10; q < p.data() + close;) {
            const char* open = std::strchr(q, '[');
            if (!open || open > p.data() + close)
                break;
            char* next = nullptr;
            const long long off = std::strtoll(open + 1, &next, 10);
            const long long ns = std::strtoll(next + 1, &next, 10);
            times.emplace_back(off, ns);
            q = next;
        }
        size_t ti = 0;
        for (size_t f = 0; (f + 1) * kFrame <= bytes.size(); ++f) {
            unsigned long long stamp = 0;
            for (int i = 7; i >= 0; --i)
                stamp = stamp << 8 | static_cast<unsigned char>(bytes[f * kFrame + i]);
            while (ti < times.size() && times[ti].first < static_cast<long long>((f + 1) * kFrame))
                ++ti;
            if (ti == times.size())
                break;
            latency.push_back((times[ti].second - static_cast<long long>(stamp)) / 1e6);
        }
    }
    Print("stamped G.711", stamped, talks);
    std::printf("stamped G.711: capture-to-device latency over %zu frames: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                latency.size(), Pct(latency, 0.5), Pct(latency, 0.99), Pct(latency, 1.0));

    // The simulator's idle fill is plain mu-law, which a framed channel reads as a broken unit:
    // this run receives nothing (a talk reports a silent channel only after 15 s).
    sim.Command(R"({"cmd":"voice_reset"})", &p);
    VOX(VoxlaneTest_Reset)();
    const Run aac = Talks(sim, talks, seconds, 5);
    Print("AAC framed (encoding)", aac, talks);
    KV_FiniLib();
    return 0;
}
