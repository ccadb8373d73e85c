// RTP packets per second and CPU per stream for 1 and 32 concurrent RTSP sessions from one
// local GStreamer RTSP server (a shared high-rate H.264 source), through CRtspStreamTrans and
// the stand-in's RTSP client, against GStreamer's rtspsrc ! fakesink on the same server in the
// same run. Prints one line per case and the ratios. Usage: rtsp_bench [seconds]
#include "common/RtspPeer.h"
#include "play/RtspStreamTrans.h"
#include "play/TransUnitMgr.h"
#include "siblings/include/ConduixTest.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> g_packets{0};

int Count(int type, int, unsigned char*, int, void*)
{
    if (type == STREAM_DATA)
        g_packets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

double CpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
    double packets = 0, cpu = 0, wall = 1;
    double Rate() const { return packets / wall; }
    double CpuPerStream(int n) const { return cpu / wall / n; }
};

bool Ours(const std::string& url, int sessions, double warm, double measure, Result* out)
{
    std::vector<std::unique_ptr<CRtspStreamTrans>> t;
    for (int i = 0; i < sessions; ++i) {
        t.emplace_back(new CRtspStreamTrans);
        unsigned char head[40];
        int len = sizeof head;
        if (t.back()->Start(url.c_str(), nullptr, 0, head, &len, &Count, nullptr) != 0 ||
            t.back()->Play(nullptr, nullptr, 1.0f, 1) != 0) {
            std::fprintf(stderr, "session %d did not start\n", i);
            for (auto& x : t)
                x->Stop();
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    const long long p0 = g_packets.load();
    const double c0 = CpuSeconds(), w0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(measure));
    out->packets = static_cast<double>(g_packets.load() - p0);
    out->cpu = CpuSeconds() - c0;
    out->wall = Now() - w0;
    for (auto& x : t)
        x->Stop();
    return true;
}

bool Gst(const std::string& url, int sessions, double warm, double measure, Result* out)
{
    const std::string cmd = "/usr/bin/python3 " + std::string(KV_SOURCE_DIR) + "/bench/rtsp/gst_client.py " + url +
                            " " + std::to_string(sessions) + " " + std::to_string(warm) + " " +
                            std::to_string(measure);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[256] = {};
    bool ok = false;
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "PACKETS %lf CPU %lf WALL %lf", &out->packets, &out->cpu, &out->wall) == 3)
            ok = true;
    pclose(p);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const double measure = argc > 1 ? std::atof(argv[1]) : 5.0;
    const double warm = 1.5;
    RtspServerPeer gst;
    if (!gst.Start()) {
        std::fprintf(stderr, "GStreamer RTSP server: %s\n", gst.Error().c_str());
        return gst.Missing() ? 0 : 1;
    }
    CTransUnitMgr* lib = GetTransUnitMgr();
    const std::string file = std::string(KV_LIB_DIR) + "/libConduix.so";
    if (!lib->LoadTransUnitLib(file.c_str())) {
        std::fprintf(stderr, "cannot load %s\n", file.c_str());
        return 1;
    }
    const std::string url = gst.Url("/bench");
    std::printf("%-10s %8s %14s %14s %14s %14s %10s %10s\n", "sessions", "seconds", "ours pkt/s", "gst pkt/s",
                "ours cpu/str", "gst cpu/str", "rate x", "cpu x");
    for (int n : {1, 32}) {
        Result ours, ref;
        if (!Ours(url, n, warm, measure, &ours) || !Gst(url, n, warm, measure, &ref)) {
            std::fprintf(stderr, "run with %d sessions failed\n", n);
            lib->UnloadTransUnitLib();
            return 1;
        }
        std::printf("%-10d %8.1f %14.0f %14.0f %13.2f%% %13.2f%% %10.2f %10.2f\n", n, ours.wall, ours.Rate(),
                    ref.Rate(), 100 * ours.CpuPerStream(n), 100 * ref.CpuPerStream(n),
                    ref.Rate() > 0 ? ours.Rate() / ref.Rate() : 0.0,
                    ref.CpuPerStream(n) > 0 ? ours.CpuPerStream(n) / ref.CpuPerStream(n) : 0.0);
        std::fflush(stdout);
    }
    lib->UnloadTransUnitLib();
    return 0;
}
