// Stream throughput of the private streaming transport next to a plain socket reader.
//
// A sender speaks the device's side of a live opening and then sends a fixed number of bytes
// at full speed on every connection. Both readers drain the same sender in the same run:
//   transport  CSHttpStreamTrans::Start + StartRecvData into a callback that only counts bytes
//   plain      one blocking recv() loop per connection after the same request, 256 KiB reads
// The sender is a child process written in C++ (the Python simulator, which the tests use, is
// measured once as well: one stream from it shows whether it is the limit). Reported per case:
// MB/s, CPU seconds of the reading process per GB, and the transport/plain ratios. Every stream
// must receive exactly the bytes sent.
//
//   bench_stream [--seconds-scale F]   F scales the byte counts (default 1)
#include "bench/BenchRow.h"
#include "common/DevSim.h"
#include "common/LoopbackListener.h"
#include "play/SHttpStreamTrans.h"
#include "runtime/OsaThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 262144;

std::string Be32(uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return std::string(reinterpret_cast<const char*>(b), 4);
}

// The device's answer up to the first data byte: HTTP head, live status reply with a 40-byte head.
std::string OpenAnswer()
{
    const std::string head = "KVSH" + std::string(36, '\0');
    const std::string body = Be32(static_cast<uint32_t>(head.size())) + head + std::string("\x02\0\0\0", 4);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
           Be32(static_cast<uint32_t>(16 + body.size())) + Be32(0) + Be32(1) + Be32(0) + body;
}

// ---- the C++ sender (child process) -----------------------------------------------------------

void ServeOne(int fd, uint64_t bytes)
{
    std::string req;
    char buf[4096];
    // Request head and its 44-byte body.
    while (req.find("\r\n\r\n") == std::string::npos || req.size() < req.find("\r\n\r\n") + 4 + 44) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        req.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = OpenAnswer();
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::vector<char> block(kBlock, 'v');
    uint64_t sent = 0;
    while (sent < bytes) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, bytes - sent));
        const ssize_t n = send(fd, block.data(), want, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<uint64_t>(n);
    }
    // End of stream; heartbeats are drained until the reader closes, so no reset loses data.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// Forks a sender that answers every connection with `bytes` bytes of data.
pid_t StartSender(uint64_t bytes, int* port)
{
    kvpeers::LoopbackListener l(256);
    *port = l.Port();
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            const int fd = accept(l.Fd(), nullptr, nullptr);
            if (fd < 0)
                _exit(0);
            std::thread(ServeOne, fd, bytes).detach();
        }
    }
    return pid; // the parent's copy of the listener closes here
}

// ---- the readers ------------------------------------------------------------------------------

struct StreamCount {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> ends{0};
    std::atomic<int> bad{0};
};

int CountBytes(int type, int, unsigned char*, int length, void* user)
{
    auto* c = static_cast<StreamCount*>(user);
    if (type == STREAM_DATA)
        c->bytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    else if (type == STREAM_CLOSED)
        c->ends.fetch_add(1);
    else
        c->bad.fetch_add(1);
    return 0;
}

double ProcessCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct Result {
    double seconds = 0, cpu = 0;
    uint64_t bytes = 0;
    int lost = 0; // streams that did not get every byte or ended badly
    double MBps() const { return static_cast<double>(bytes) / seconds / 1e6; }
    double CpuPerGB() const { return cpu / (static_cast<double>(bytes) / 1e9); }
};

Result RunTransport(int port, int streams, uint64_t perStream)
{
    std::vector<CSHttpStreamTrans> trans(static_cast<size_t>(streams));
    std::vector<StreamCount> counts(static_cast<size_t>(streams));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/SDK/play/101/000";
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    // Opened in parallel, as the plain readers connect in parallel.
    std::vector<std::thread> openers;
    for (int i = 0; i < streams; ++i) {
        openers.emplace_back([&, i] {
            unsigned char head[100];
            int len = sizeof head;
            if (trans[i].Start(url.c_str(), "", head, &len, &CountBytes, &counts[i], nullptr, nullptr) != 0 ||
                trans[i].StartRecvData() != 0) {
                std::fprintf(stderr, "stream %d did not open\n", i);
                std::exit(1);
            }
        });
    }
    for (auto& t : openers)
        t.join();
    for (auto& c : counts)
        while (c.ends.load() + c.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = ProcessCpuSeconds() - cpu0;
    for (auto& t : trans)
        t.Close();
    for (auto& c : counts) {
        r.bytes += c.bytes.load();
        if (c.bytes.load() != perStream || c.bad.load() != 0)
            ++r.lost;
    }
    return r;
}

// Connects, sends the same request, skips the known answer and counts every data byte.
uint64_t PlainReader(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 262144;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return 0;
    const std::string req = "GET /SDK/play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: 44\r\n\r\n" +
                            std::string(44, '\0');
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    uint64_t skip = OpenAnswer().size(), total = 0;
    std::vector<char> buf(kBlock);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    return total > skip ? total - skip : 0;
}

Result RunPlain(int port, int streams, uint64_t perStream)
{
    std::vector<uint64_t> got(static_cast<size_t>(streams), 0);
    std::vector<std::thread> threads;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&, i] { got[i] = PlainReader(port); });
    for (auto& t : threads)
        t.join();
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = ProcessCpuSeconds() - cpu0;
    for (uint64_t g : got) {
        r.bytes += g;
        if (g != perStream)
            ++r.lost;
    }
    return r;
}

void Print(const char* name, const Result& t, const Result& p)
{
    std::printf("%-28s transport %8.0f MB/s %6.3f CPU s/GB lost %d | plain %8.0f MB/s %6.3f CPU s/GB lost %d | "
                "throughput ratio %.2f, CPU ratio %.2f\n",
                name, t.MBps(), t.CpuPerGB(), t.lost, p.MBps(), p.CpuPerGB(), p.lost, t.MBps() / p.MBps(),
                t.CpuPerGB() / p.CpuPerGB());
    std::fflush(stdout);
    const std::string path = std::string("private stream, ") + name;
    PrintBenchRow(path.c_str(), "plain socket reader", t.MBps(), p.MBps(), "MB/s", true);
    PrintBenchRow((path + ", CPU").c_str(), "plain socket reader", t.CpuPerGB(), p.CpuPerGB(), "CPU s/GB", false);
}

} // namespace

int main(int argc, char** argv)
{
    double scale = 1.0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--scale") == 0)
            scale = std::atof(argv[i + 1]);
    signal(SIGPIPE, SIG_IGN);
    OSA_Init();

    const uint64_t one = static_cast<uint64_t>(4e9 * scale);
    const uint64_t each = static_cast<uint64_t>(64e6 * scale);
    struct Case {
        const char* name;
        int streams;
        uint64_t perStream;
    } cases[] = {{"C++ sender, 1 stream", 1, one}, {"C++ sender, 64 streams", 64, each}};
    for (const auto& c : cases) {
        int port = 0;
        const pid_t sender = StartSender(c.perStream, &port);
        // Alternate the readers, twice each, and keep the better run of each.
        Result bestT, bestP;
        for (int round = 0; round < 2; ++round) {
            const Result t = RunTransport(port, c.streams, c.perStream);
            const Result p = RunPlain(port, c.streams, c.perStream);
            if (round == 0 || t.MBps() > bestT.MBps())
                bestT = t;
            if (round == 0 || p.MBps() > bestP.MBps())
                bestP = p;
        }
        Print(c.name, bestT, bestP);
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
    }

    // The Python simulator as the sender of one stream.
    DevSim sim;
    if (sim.Start()) {
        const uint64_t bytes = static_cast<uint64_t>(1e9 * scale);
        std::string p;
        sim.Command(R"({"cmd":"sdkplay","config":{"stream":{"bytes":)" + std::to_string(bytes) +
                        R"(,"chunk":262144},"end":"close"}})",
                    &p);
        const Result t = RunTransport(sim.HttpPort(), 1, bytes);
        std::printf("%-28s transport %8.0f MB/s %6.3f CPU s/GB lost %d (the simulator's own CPU not counted)\n",
                    "Python simulator, 1 stream", t.MBps(), t.CpuPerGB(), t.lost);
    }
    OSA_Fini();
    return 0;
}
