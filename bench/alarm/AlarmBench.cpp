// 32 alarm channels receiving alarm frames with six 200 KB pictures from the device simulator,
// next to 32 plain socket readers of the same frames from the same simulator in the same run.
// Prints frames per second, the process CPU time per frame and the device-to-callback latency
// (p50, p99) of each, and the ratios library / plain reader.
//
//   bench_alarm [frames per channel (default 30)]
//
// The simulator writes its send time into every frame (CLOCK_MONOTONIC); the latency is the
// time from that write to the callback (library) or to the end of the frame's read (plain).
#include "Korvantis.h"
#include "session/ChannelSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 32;
const char kFrame[] =
    R"([{"kind":"alarm","seed":5,"stamp":true,"pictures":[200000,200000,200000,200000,200000,200000]}])";

long long NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}
double CpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
long long StampOf(const unsigned char* netRecordAt0x80)
{
    long long v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | netRecordAt0x80[i];
    return v;
}

std::mutex g_lock;
std::vector<long long> g_latency;
std::atomic<long long> g_frames{0};

void Record(long long stamp)
{
    const long long now = NowNs();
    std::lock_guard<std::mutex> l(g_lock);
    g_latency.push_back(now - stamp);
    ++g_frames;
}

int KV_CALLBACK OnMessage(int command, int, char* data, int length)
{
    if (command == KV_ALARM_INFO && length >= static_cast<int>(sizeof(ALARM_INFO_RECORD))) {
        const ALARM_INFO_RECORD* r = reinterpret_cast<const ALARM_INFO_RECORD*>(data);
        Record(StampOf(r->byData088));
    }
    return 0;
}

struct Result {
    double seconds, cpu, p50, p99;
    long long frames;
};

Result Finish(double seconds, double cpu)
{
    std::lock_guard<std::mutex> l(g_lock);
    std::sort(g_latency.begin(), g_latency.end());
    Result r{seconds, cpu, 0, 0, g_frames.load()};
    if (!g_latency.empty()) {
        r.p50 = g_latency[g_latency.size() / 2] / 1e6;
        r.p99 = g_latency[std::min(g_latency.size() - 1, g_latency.size() * 99 / 100)] / 1e6;
    }
    g_latency.clear();
    g_frames = 0;
    return r;
}

// Pushes the frames to every channel and waits until all arrived.
bool Run(DevSim& sim, int perChannel, double* seconds, double* cpu)
{
    const long long want = static_cast<long long>(perChannel) * kChannels;
    const double cpu0 = CpuSeconds();
    const long long t0 = NowNs();
    std::thread pusher([&] {
        DevSim* s = &sim;
        chantest::Push(*s, kFrame, R"(,"all":true,"repeat":)" + std::to_string(perChannel));
    });
    while (g_frames.load() < want && NowNs() - t0 < 120000000000LL)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *seconds = (NowNs() - t0) / 1e9;
    *cpu = CpuSeconds() - cpu0;
    pusher.join();
    return g_frames.load() >= want;
}

// A plain reader of one channel: the request by hand, the head skipped, frames by length.
void PlainReader(int fd, std::atomic<bool>* stop)
{
    std::vector<unsigned char> buf(2 * 1024 * 1024);
    auto readExact = [&](unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (recv(fd, &c, 1, 0) != 1)
            return;
        head += c;
    }
    while (!stop->load()) {
        unsigned char len[4];
        if (!readExact(len, 4))
            return;
        const uint32_t L = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
        if (L <= 4 || L - 4 > buf.size() || !readExact(buf.data(), L - 4))
            continue;
        Record(StampOf(buf.data() + 4 + 0x80));
    }
}

void Print(const char* name, const Result& r)
{
    std::printf("%-22s %7.1f frames/s  %7.1f MB/s  %6.3f ms CPU/frame  latency p50 %7.2f ms  p99 %7.2f ms\n", name,
                r.frames / r.seconds, r.frames * 1.2e6 / r.seconds / 1e6, r.cpu * 1e3 / r.frames, r.p50, r.p99);
}

} // namespace

int main(int argc, char** argv)
{
    const int perChannel = argc > 1 ? std::atoi(argv[1]) : 30;
    DevSim sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Error().c_str());
        return 1;
    }
    sim.SetRoutes("[" + chantest::StreamRoute("/alarm") + "]");
    KV_SetDVRMessageCallBack(OnMessage);

    // The library.
    std::vector<int> handles;
    for (int i = 0; i < kChannels; ++i)
        handles.push_back(KV_StartAlarmChan(sim.Url("/alarm").c_str(), "", nullptr));
    chantest::WaitChannels(sim, kChannels);
    double seconds = 0, cpu = 0;
    Run(sim, 2, &seconds, &cpu); // warm-up
    Finish(1, 1);
    const bool ok1 = Run(sim, perChannel, &seconds, &cpu);
    const Result lib = Finish(seconds, cpu);
    for (int h : handles)
        KV_StopAlarmChan(h);
    KV_SetDVRMessageCallBack(nullptr);

    // Plain readers of the same frames.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::vector<int> fds;
    for (int i = 0; i < kChannels; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(sim.HttpPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return 1;
        const char req[] = "PUT /alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        fds.push_back(fd);
        readers.emplace_back(PlainReader, fd, &stop);
    }
    chantest::WaitChannels(sim, 2 * kChannels);
    Run(sim, 2, &seconds, &cpu); // warm-up
    Finish(1, 1);
    const bool ok2 = Run(sim, perChannel, &seconds, &cpu);
    const Result plain = Finish(seconds, cpu);
    stop = true;
    for (int fd : fds)
        shutdown(fd, SHUT_RDWR);
    for (auto& t : readers)
        t.join();
    for (int fd : fds)
        close(fd);

    std::printf("%d channels, %d frames each of 6 x 200 KB pictures\n", kChannels, perChannel);
    Print("Korvantis alarm chan", lib);
    Print("plain socket reader", plain);
    std::printf("ratio Korvantis / plain: frames/s %.2f, CPU per frame %.2f, p50 %.2f, p99 %.2f\n",
                (lib.frames / lib.seconds) / (plain.frames / plain.seconds),
                (lib.cpu / lib.frames) / (plain.cpu / plain.frames), lib.p50 / plain.p50, lib.p99 / plain.p99);
    return ok1 && ok2 ? 0 : 1;
}
