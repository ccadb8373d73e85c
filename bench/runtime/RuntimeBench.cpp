// Runtime benchmarks. Each receive benchmark reads the same stream both ways in one run, so
// the ratio compares like with like on a noisy machine.
#include "common/LoopbackListener.h"
#include "runtime/OsaSocket.h"
#include "runtime/OsaThread.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread only. The sender of Stream runs in this same process, so a
// process-wide figure would charge its work to the reader.
double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A loopback TCP connection whose far end sends without pause until stopped.
struct Stream {
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // from the listen queue. The listener may go at the end of the constructor, since the accepted
    // connection does not depend on it.
    Stream()
    {
        kvpeers::LoopbackListener l(1);
        OSA_ADDR a;
        std::memset(&a, 0, sizeof a);
        OSA_MakeAddrByString(OSA_AF_INET, "127.0.0.1", l.Port(), &a);
        reader = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
        OSA_SetBuffSize(reader, 262144, 262144); // as the HTTP client sets them
        OSA_ConnectWithTimeOut(reader, &a, 5000);
        writer = accept(l.Fd(), nullptr, nullptr);
        sender = std::thread([this] {
            std::vector<char> block(262144, 'v');
            // The flag is looked at only between sends; a send that waits on full socket buffers
            // ends only when the reader drains them or the connection is shut down.
            while (!stop.load(std::memory_order_relaxed))
                if (send(writer, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
                    break;
        });
    }
    ~Stream()
    {
        stop = true;
        // Must come before the join, because the sender may be blocked in send and would not see
        // the flag. Both descriptors are closed after the join, so the thread does not use a
        // closed one.
        shutdown(reader, SHUT_RDWR);
        sender.join();
        close(writer);
        OSA_CloseSocket(reader, 0);
    }
    OSA_SOCKET reader = -1;
    int writer = -1;
    std::atomic<bool> stop{false};
    std::thread sender;
};

// The library's pattern: wait for readability with a time-out, then one receive.
size_t ReceiveWithWait(OSA_SOCKET s, char* buf, int size, size_t want)
{
    // May return more than want, as the last receive can still bring up to size bytes, and less
    // after a time-out, an error or the end of the stream. Callers add up the returned value, not
    // want.
    size_t got = 0;
    while (got < want) {
        // Set and time-out are built anew each round, so nothing that OSA_Select wrote into them
        // carries over.
        OSA_FDSET set;
        OSA_FdZero(&set);
        OSA_FdAdd(s, &set);
        OSA_TIMEVAL tv{5, 0};
        if (OSA_Select(s + 1, &set, nullptr, nullptr, &tv) != 1)
            break;
        const int n = OSA_Recv(s, buf, size);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Same loop and same overshoot as ReceiveWithWait, but with a blocking recv and no wait before it.
// The difference between the two is the cost of the wait and the wrapper.
size_t ReceivePlain(int s, char* buf, int size, size_t want)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t n = recv(s, buf, static_cast<size_t>(size), 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void BM_LoopbackReceive(benchmark::State& state)
{
    const int readSize = static_cast<int>(state.range(0));
    // Each half of an iteration reads at least 64 MiB, which is at least 4096 receives at a read
    // size of 16384.
    const size_t perRound = 64u << 20;
    Stream stream;
    std::vector<char> buf(static_cast<size_t>(readSize));
    double osaSec = 0, plainSec = 0, osaCpu = 0, plainCpu = 0;
    size_t osaBytes = 0, plainBytes = 0;
    for (auto _ : state) {
        // Both halves take turns on one connection within each iteration, so slow changes in
        // machine load reach both sums.
        auto t0 = Clock::now();
        double c0 = ThreadCpuSeconds();
        osaBytes += ReceiveWithWait(stream.reader, buf.data(), readSize, perRound);
        osaCpu += ThreadCpuSeconds() - c0;
        osaSec += std::chrono::duration<double>(Clock::now() - t0).count();

        t0 = Clock::now();
        c0 = ThreadCpuSeconds();
        plainBytes += ReceivePlain(stream.reader, buf.data(), readSize, perRound);
        plainCpu += ThreadCpuSeconds() - c0;
        plainSec += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double mb = 1048576.0;
    // Rates come from the summed bytes and times of all iterations, not from an average of rates.
    // CPU cost works the same way: 0.02 s for 64 MB is 312.5 us per MB.
    const double osaMBps = static_cast<double>(osaBytes) / mb / osaSec;
    const double plainMBps = static_cast<double>(plainBytes) / mb / plainSec;
    state.counters["osa_MBps"] = osaMBps;
    state.counters["plain_MBps"] = plainMBps;
    state.counters["ratio_osa_to_plain"] = osaMBps / plainMBps;
    state.counters["osa_cpu_us_per_MB"] = osaCpu * 1e6 / (static_cast<double>(osaBytes) / mb);
    state.counters["plain_cpu_us_per_MB"] = plainCpu * 1e6 / (static_cast<double>(plainBytes) / mb);
    // Covers both halves, so the framework's own bytes-per-second is a mix; the counters above
    // separate them.
    state.SetBytesProcessed(static_cast<int64_t>(osaBytes + plainBytes));
}
BENCHMARK(BM_LoopbackReceive)->Arg(16384)->Arg(204800)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time from a post to the moment the waiting thread runs again.
struct PingPong {
    OSA_SEMAPHORE ping = nullptr;
    OSA_SEMAPHORE pong = nullptr;
    std::atomic<int64_t> postedNs{0};
    std::atomic<int64_t> wokeNs{0};
    std::atomic<bool> stop{false};
};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Stores the wake time before posting pong, so the measuring thread reads the value of the current
// round. The stop flag is examined only after a wake, which is why ending the thread takes one
// more ping.
unsigned int Ponger(void* p)
{
    PingPong* pp = static_cast<PingPong*>(p);
    for (;;) {
        OSA_SemWait(&pp->ping);
        pp->wokeNs.store(NowNs());
        if (pp->stop.load())
            break;
        OSA_SemPost(&pp->pong);
    }
    return 0;
}

void BM_SemaphoreWakeLatency(benchmark::State& state)
{
    PingPong pp;
    OSA_SemCreate(&pp.ping, 0);
    OSA_SemCreate(&pp.pong, 0);
    OSA_THREAD t = OSA_ThreadCreate(&Ponger, &pp, 1048576, 0, 0, 0);
    std::vector<int64_t> samples;
    // Room for 200000 samples up front keeps vector growth out of the timed loop up to that count.
    samples.reserve(200000);
    for (auto _ : state) {
        const int64_t posted = NowNs();
        OSA_SemPost(&pp.ping);
        OSA_SemWait(&pp.pong);
        // Only the way from the post to the wake is sampled, while the iteration time reported by
        // the framework covers the full round trip through pong.
        samples.push_back(pp.wokeNs.load() - posted);
    }
    // The flag is set before the post. In the other order the thread could wake, see false and
    // wait again, and the join below would not return.
    pp.stop = true;
    OSA_SemPost(&pp.ping);
    OSA_ThreadWait(t);
    OSA_SemDestroy(&pp.ping);
    OSA_SemDestroy(&pp.pong);
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        // Percentiles are picked by index from the sorted samples: with 1000 samples they are
        // entries 500 and 990. With a single sample both are entry 0.
        state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
    }
}
BENCHMARK(BM_SemaphoreWakeLatency)->UseRealTime();

unsigned int Nothing(void*) { return 0; }

// The thread body returns at once, so an iteration is the cost of starting and joining a thread
// with a 1 MiB stack size. A refused start must leave the loop, as there is no handle to wait for.
void BM_ThreadCreateJoin1MiB(benchmark::State& state)
{
    for (auto _ : state) {
        OSA_THREAD t = OSA_ThreadCreate(&Nothing, nullptr, 1048576, 0, 0, 0);
        if (t == nullptr) {
            state.SkipWithError("thread start refused");
            break;
        }
        OSA_ThreadWait(t);
    }
}
BENCHMARK(BM_ThreadCreateJoin1MiB)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
