// RTP packets per second and CPU per stream for 1 and 32 concurrent RTSP sessions from one
// local GStreamer RTSP server (a shared high-rate H.264 source), through CRtspStreamTrans and
// the stand-in's RTSP client, against GStreamer's rtspsrc ! fakesink on the same server in the
// same run, and against a floor: a minimal interleaved RTP reader (DESCRIBE, SETUP, PLAY, then
// counting '$' frames) with nothing but the socket reads. rtspsrc also runs a jitter buffer and
// RTCP, so it does more per packet than ours; the floor does less. Prints one line per case and
// the ratios. Usage: rtsp_bench [seconds]
#include "bench/BenchRow.h"
#include "common/RtspPeer.h"
#include "play/RtspStreamTrans.h"
#include "play/TransUnitMgr.h"
#include "siblings/include/ConduixTest.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Running total over all sessions of every Ours call. It is not reset between the 1-session and
// the 32-session case, so readers must take the difference of two loads.
std::atomic<long long> g_packets{0};

// Each STREAM_DATA callback counts as one packet; other callback types are left out. Relaxed order
// is enough because the number publishes no other data.
int Count(int type, int, unsigned char*, int, void*)
{
    if (type == STREAM_DATA)
        g_packets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

double CpuSeconds()
{
    // User and kernel time of all threads in this process are added together, so the value can
    // grow faster than the wall clock. Child processes are not included, which is why the Gst case
    // has to report its own CPU figure.
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Figures of one measured window. The default wall of 1 keeps both divisions defined on a Result
// that was not filled. CpuPerStream is a fraction of one core: 2 CPU seconds over 5 s with 32
// sessions give 2 / 5 / 32 = 0.0125, printed as 1.25%.
struct Result {
    double packets = 0, cpu = 0, wall = 1;
    double Rate() const { return packets / wall; }
    double CpuPerStream(int n) const { return cpu / wall / n; }
};

// Opens the sessions one after another, lets them run for warm seconds, then measures by the
// difference of counter, CPU and clock over the measure window. Opening and stopping therefore
// stay outside the figures. Returns false without touching out if a session fails to open.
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
            // The vector already holds the session that failed, so it is stopped along with those
            // that started before it.
            for (auto& x : t)
                x->Stop();
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    // The start values are read after the warm-up, so packets and CPU spent on session set-up are
    // excluded from the differences below.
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

// Runs the reference client as a separate process with the same session count and times, and takes
// its figures from its standard output. Success means that one line gave all three numbers.
bool Gst(const std::string& url, int sessions, double warm, double measure, Result* out)
{
    const std::string cmd = "/usr/bin/python3 " + std::string(KV_SOURCE_DIR) + "/bench/rtsp/gst_client.py " + url +
                            " " + std::to_string(sessions) + " " + std::to_string(warm) + " " + std::to_string(measure);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[256] = {};
    bool ok = false;
    // Reads on to the end of the output even after a match, so the child is not stopped by a full
    // or closed pipe before pclose waits for it. Lines of any other form are ignored.
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "PACKETS %lf CPU %lf WALL %lf", &out->packets, &out->cpu, &out->wall) == 3)
            ok = true;
    pclose(p);
    return ok;
}

// The floor: one thread per session reading the interleaved stream and counting RTP packets.
class FloorReader {
public:
    // Keeps the two pointers without owning them: the flag and the counter are shared by all
    // readers of a run and must outlive them.
    FloorReader(const std::string& url, std::atomic<bool>* stop, std::atomic<long long>* packets)
        : m_url(url), m_stop(stop), m_packets(packets)
    {
    }
    // Connects and performs the handshake on the caller's thread, and starts the reading thread as
    // the last step. After a failure no thread exists, and the destructor has only the socket to
    // close.
    bool Open()
    {
        const size_t hostAt = m_url.find("://") + 3;
        const size_t portAt = m_url.find(':', hostAt);
        const size_t pathAt = m_url.find('/', hostAt);
        if (portAt == std::string::npos || pathAt == std::string::npos)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(m_url.c_str() + portAt + 1)));
        inet_pton(AF_INET, m_url.substr(hostAt, portAt - hostAt).c_str(), &a.sin_addr);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string answer;
        if (!Request("DESCRIBE " + m_url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &answer))
            return false;
        // The first medium's control attribute, relative to the URL.
        std::string control = m_url + "/stream=0";
        const size_t c = answer.find("a=control:", answer.find("m=video"));
        if (c != std::string::npos) {
            std::string v = answer.substr(c + 10, answer.find_first_of("\r\n", c) - c - 10);
            control = v.compare(0, 7, "rtsp://") == 0 ? v : m_url + "/" + v;
        }
        if (!Request("SETUP " + control +
                         " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                     &answer))
            return false;
        const size_t sAt = answer.find("Session: ");
        if (sAt == std::string::npos)
            return false;
        // The value ends at a semicolon or line end, so "Session: 1234;timeout=60" yields 1234;
        // parameters must not be sent back in PLAY.
        const std::string session = answer.substr(sAt + 9, answer.find_first_of(";\r\n", sAt) - sAt - 9);
        const std::string play = "PLAY " + m_url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                                 "\r\nRange: npt=0-\r\n\r\n";
        // PLAY is sent without Request, because media frames may follow its answer in the same
        // receive and Request would swallow them. Run skips the answer text instead, so the status
        // of PLAY is not checked here.
        if (send(m_fd, play.data(), play.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(play.size()))
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    ~FloorReader()
    {
        // The join ends only when Run has seen the stop flag or the stream has ended, so the owner
        // sets the flag first. Closing after the join keeps Run from polling a descriptor that is
        // already closed.
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

private:
    // Sends a request and reads its answer head and body (by Content-Length).
    bool Request(const std::string& req, std::string* answer)
    {
        if (send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return false;
        answer->clear();
        char buf[4096];
        for (;;) {
            const size_t end = answer->find("\r\n\r\n");
            if (end != std::string::npos) {
                // A Content-Length counts only inside the head; without one the body is taken as
                // empty. With the blank line at 200 and a length of 300, want is 200 + 4 + 300 =
                // 504 bytes. Reading continues until that many have arrived, and then only status
                // 200 is a success.
                const size_t l = answer->find("Content-Length: ");
                const size_t want = end + 4 +
                                    (l != std::string::npos && l < end ? std::atoi(answer->c_str() + l + 16) : 0);
                if (answer->size() >= want)
                    return answer->compare(0, 12, "RTSP/1.0 200") == 0;
            }
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            answer->append(buf, static_cast<size_t>(n));
        }
    }
    void Run()
    {
        // The buffer must hold more than the largest frame, 4 + 65535 bytes. An incomplete frame
        // kept from the last round then always leaves room, and recv is not called with size 0,
        // whose result would look like the end of the stream.
        std::vector<unsigned char> buf(256 * 1024);
        size_t have = 0;
        while (!m_stop->load(std::memory_order_relaxed)) {
            pollfd p{m_fd, POLLIN, 0};
            // The 100 ms limit bounds how long a silent stream can delay noticing the stop flag.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(m_fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0)
                return;
            have += static_cast<size_t>(n);
            size_t at = 0;
            long long count = 0;
            while (have - at >= 4) {
                if (buf[at] != '$') { // an answer or keep-alive text: skip to the next frame
                    ++at;
                    continue;
                }
                // Frame header: '$', channel, then a big-endian 16-bit length. Bytes 0x05 0xDC
                // mean 1500, so the next frame starts 1504 bytes further on. A frame not yet
                // complete stays in the buffer for the next receive.
                const size_t len = (static_cast<size_t>(buf[at + 2]) << 8) | buf[at + 3];
                if (have - at < 4 + len)
                    break;
                // SETUP asked for channels 0-1, with RTP on 0 and RTCP on 1, so only channel 0
                // counts as a packet. Frames of other channels are still stepped over whole.
                if (buf[at + 1] == 0)
                    ++count;
                at += 4 + len;
            }
            // One atomic add per receive instead of one per packet keeps the shared counter from
            // weighing on the floor figure.
            m_packets->fetch_add(count, std::memory_order_relaxed);
            // Moves the unread tail to the front so that the next receive appends to it. The
            // ranges can overlap, hence memmove.
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    }

    std::string m_url;
    std::atomic<bool>* m_stop;
    std::atomic<long long>* m_packets;
    int m_fd = -1;
    std::thread m_thread;
};

bool Floor(const std::string& url, int sessions, double warm, double measure, Result* out)
{
    std::atomic<bool> stop{false};
    std::atomic<long long> packets{0};
    // Held by pointer because each thread captures its reader's address, which must not change
    // when the vector grows. Declared after stop and packets, so the readers are also destroyed
    // before them.
    std::vector<std::unique_ptr<FloorReader>> r;
    bool ok = true;
    for (int i = 0; i < sessions && ok; ++i) {
        r.emplace_back(new FloorReader(url, &stop, &packets));
        ok = r.back()->Open();
    }
    if (ok) {
        std::this_thread::sleep_for(std::chrono::duration<double>(warm));
        const long long p0 = packets.load();
        const double c0 = CpuSeconds(), w0 = Now();
        std::this_thread::sleep_for(std::chrono::duration<double>(measure));
        out->packets = static_cast<double>(packets.load() - p0);
        out->cpu = CpuSeconds() - c0;
        out->wall = Now() - w0;
    }
    // Runs on the failure path too: readers opened before the failing one have live threads, and
    // clear() would wait for them if the flag were not set.
    stop.store(true);
    r.clear();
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
        // An absent GStreamer ends the benchmark with success, as nothing to measure; any other
        // start failure is an error.
        return gst.Missing() ? 0 : 1;
    }
    CTransUnitMgr* lib = GetTransUnitMgr();
    const std::string file = std::string(KV_LIB_DIR) + "/libConduix.so";
    // Loaded once before the first session. Both later exits unload it only after Ours has
    // returned and its session objects are gone.
    if (!lib->LoadTransUnitLib(file.c_str())) {
        std::fprintf(stderr, "cannot load %s\n", file.c_str());
        return 1;
    }
    const std::string url = gst.Url("/bench");
    std::printf("rtspsrc runs a jitter buffer and RTCP besides the reading; the floor reader only reads and counts\n");
    std::printf("%-10s %8s %12s %12s %12s %13s %13s %13s %8s %8s %8s\n", "sessions", "seconds", "ours pkt/s",
                "gst pkt/s", "floor pkt/s", "ours cpu/str", "gst cpu/str", "floor cpu/str", "rate/gst", "cpu/gst",
                "cpu/floor");
    for (int n : {1, 32}) {
        Result ours, ref, floor;
        // The three runs follow one another and stop at the first failure, so they do not compete
        // for the CPU and a row is printed only when all three have figures.
        if (!Ours(url, n, warm, measure, &ours) || !Gst(url, n, warm, measure, &ref) ||
            !Floor(url, n, warm, measure, &floor)) {
            std::fprintf(stderr, "run with %d sessions failed\n", n);
            lib->UnloadTransUnitLib();
            return 1;
        }
        std::printf("%-10d %8.1f %12.0f %12.0f %12.0f %12.2f%% %12.2f%% %12.2f%% %8.2f %8.2f %8.2f\n", n, ours.wall,
                    ours.Rate(), ref.Rate(), floor.Rate(), 100 * ours.CpuPerStream(n), 100 * ref.CpuPerStream(n),
                    100 * floor.CpuPerStream(n), ref.Rate() > 0 ? ours.Rate() / ref.Rate() : 0.0,
                    ref.CpuPerStream(n) > 0 ? ours.CpuPerStream(n) / ref.CpuPerStream(n) : 0.0,
                    floor.CpuPerStream(n) > 0 ? ours.CpuPerStream(n) / floor.CpuPerStream(n) : 0.0);
        std::fflush(stdout);
        const std::string path = "RTSP CPU per stream, " + std::to_string(n) + (n == 1 ? " session" : " sessions");
        PrintBenchRow(path.c_str(), "rtspsrc", 100 * ours.CpuPerStream(n), 100 * ref.CpuPerStream(n), "% of a core",
                      false);
        PrintBenchRow(path.c_str(), "minimal RTP reader", 100 * ours.CpuPerStream(n), 100 * floor.CpuPerStream(n),
                      "% of a core", false);
    }
    lib->UnloadTransUnitLib();
    return 0;
}
