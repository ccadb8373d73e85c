// Concurrent live streams through KV_Play: 64 and 512 RTSP live streams, each fed by the
// RTSP stand-in's scripted backend (in this process) with frames of the stand-ins' layout at
// 25 frames per second, into the decoder stand-in. Reported per run: total MB/s delivered to
// the library, CPU of the whole process per stream (library, both stand-ins and their
// threads), resident memory per stream, and the frames the decoder took against those
// delivered (the rest were dropped after the input retries or still wait in its buffer).
//
// Then one private-protocol playback of 100 MB from the device simulator at full speed: the
// time from KV_Play to message 2 (played out), with the decoder stand-in taking every block.
//
//   play_bench [seconds per run, default 5] [frame bytes, default 16384]
#include "Korvantis.h"
#include "common/DevSim.h"
#include "core/KvErrors.h"
#include "play/KorvantisStream.h"
#include "play/PlayMgr.h"
#include "siblings/include/ConduixTest.h"
#include "siblings/include/VidoraTest.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::atomic<int> g_finished{0};
void KV_CALLBACK OnMessage(int, int code, void*)
{
    if (code == KV_MSG_PLAYBACK_FINISH)
        g_finished.store(1);
}

void PlaybackRun()
{
    DevSim sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Error().c_str());
        return;
    }
    const long long bytes = 100LL * 1000 * 1000;
    std::string p;
    sim.Command(R"({"cmd":"sdkplay","config":{"stream":{"bytes":)" + std::to_string(bytes) +
                    R"(,"chunk":262144},"end":"finish"}})",
                &p);
    KV_SetMessageHandler(&OnMessage, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + "/SDK/playback/101";
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int h = KV_Play(url.c_str(), "", 0, nullptr, "20200101T000000Z", "20200101T010000Z", 0, nullptr, nullptr, -1);
    if (h < 0) {
        std::fprintf(stderr, "playback KV_Play failed: %d\n", GetSDKLastError());
        return;
    }
    while (!g_finished.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - c0;
    KV_Stop(h);
    KV_SetMessageHandler(nullptr, nullptr);
    std::printf("playback of 100 MB: %s after %.2f s (%.1f MB/s), process CPU %.2f s\n",
                g_finished.load() ? "finished" : "NOT finished", wall, bytes / wall / 1e6, cpu);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int frameBytes = argc > 2 ? std::atoi(argv[2]) : 16384;
    if (KV_InitLib(KV_LIB_DIR) != 0)
        return 1;
    auto reset = Sym<decltype(&ConduixTest_Reset)>("libConduix.so", "ConduixTest_Reset");
    auto autoStream = Sym<decltype(&ConduixTest_SetAutoStream)>("libConduix.so", "ConduixTest_SetAutoStream");
    auto blocks = Sym<decltype(&ConduixTest_DataBlocks)>("libConduix.so", "ConduixTest_DataBlocks");
    auto portState = Sym<decltype(&VidoraTest_GetPortState)>("libVidora.so", "VidoraTest_GetPortState");
    if (!reset || !autoStream || !blocks || !portState) {
        std::fprintf(stderr, "stand-in test control missing\n");
        return 1;
    }
    std::printf("%-8s %10s %12s %14s %14s %16s\n", "streams", "MB/s", "CPU%/stream", "RSS KiB/strm", "delivered",
                "shown/delivered");
    for (int streams : {64, 512}) {
        reset();
        autoStream(-1, frameBytes, 40, 0);
        const long rss0 = RssKiB();
        std::vector<int> handles;
        for (int i = 0; i < streams; ++i) {
            const int h = KV_Play("rtsp://127.0.0.1:554/Streaming/Channels/101", "", 0, nullptr, nullptr, nullptr, 0,
                                  nullptr, nullptr, -1);
            if (h < 0) {
                std::fprintf(stderr, "KV_Play %d failed: %d\n", i, GetSDKLastError());
                break;
            }
            handles.push_back(h);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int b0 = blocks();
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const int b1 = blocks();
        const double c1 = CpuSeconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long rss1 = RssKiB();
        long long shown = 0;
        for (int h : handles) {
            VIDORA_TEST_PORT_STATE st{};
            const int port = g_PlayMgr.GetStream(h) ? g_PlayMgr.GetStream(h)->PlayPort() : -1;
            if (port >= 0 && portState(port, &st) == 0)
                shown += st.framesShown;
        }
        const int total = blocks();
        for (int h : handles)
            KV_Stop(h);
        const double mbps = (b1 - b0) * static_cast<double>(frameBytes) / wall / 1e6;
        std::printf("%-8zu %10.2f %12.3f %14ld %14d %15.3f\n", handles.size(), mbps,
                    100.0 * (c1 - c0) / wall / static_cast<double>(handles.size()),
                    (rss1 - rss0) / static_cast<long>(handles.size()), total,
                    total ? static_cast<double>(shown) / total : 0.0);
    }
    PlaybackRun();
    KV_FiniLib();
    return 0;
}
