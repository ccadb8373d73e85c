// Sockets on 127.0.0.1: connect time-outs against a full backlog, refusals, waits, a reader
// woken by a shutdown from another thread, descriptors above 1023 and sends to a closed peer.
#include "tests/runtime/RuntimeTestSupport.h"
#include "runtime/OsaSocket.h"
#include "runtime/OsaTestHooks.h"
#include "runtime/OsaThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace runtime_test;

// A listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    OSA_ADDR Addr(const char* text = "127.0.0.1") const
    {
        OSA_ADDR a;
        std::memset(&a, 0, sizeof a);
        EXPECT_EQ(OSA_MakeAddrByString(OSA_AF_INET, text, port, &a), 0);
        return a;
    }
    int fd;
    int port;
};

// Fills the accept queue of l: once it is full the kernel drops further handshakes, so a
// connect stays pending. The filler sockets are returned for closing.
std::vector<int> FillBacklog(const Listener& l)
{
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(l.port));
        connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(f);
        OSA_FDSET w;
        OSA_FdZero(&w);
        OSA_FdAdd(f, &w);
        OSA_TIMEVAL tv{0, 200000};
        if (OSA_Select(f + 1, nullptr, &w, nullptr, &tv) == 0)
            break; // this one hangs: the queue is full
    }
    return fillers;
}

// Connects a client and accepts it: {client, server side}.
std::pair<OSA_SOCKET, int> Pair(const Listener& l)
{
    OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    EXPECT_GE(c, 0);
    OSA_ADDR a = l.Addr();
    EXPECT_EQ(OSA_ConnectWithTimeOut(c, &a, 5000), 0);
    int s = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(s, 0);
    return {c, s};
}

bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

class Sockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OSA_Init(), 0); }
    void TearDown() override
    {
        OsaTestSetDebugSink(nullptr);
        OSA_Fini();
    }
};

TEST_F(Sockets, ConnectsAndLeavesTheSocketBlocking)
{
    Listener l;
    for (unsigned ms : {5000u, OSA_INFINITE}) {
        OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(fcntl(c, F_GETFD) & FD_CLOEXEC);
        OSA_ADDR a = l.Addr();
        EXPECT_EQ(OSA_ConnectWithTimeOut(c, &a, ms), 0) << ms;
        EXPECT_TRUE(IsBlocking(c));
        EXPECT_EQ(OSA_CloseSocket(c, 1), 0);
    }
    EXPECT_EQ(OSA_ConnectWithTimeOut(0, nullptr, 100), -1);
    EXPECT_EQ(OSA_CreateSocket(10, OSA_SOCK_STREAM, 0), -1); // only 2 and 23 are families here
    EXPECT_EQ(OSA_CloseSocket(-1, 0), -1);
}

TEST_F(Sockets, ConnectTimesOutAgainstAFullBacklog)
{
    Listener l(0);
    std::vector<int> fillers = FillBacklog(l);
    ASSERT_LT(fillers.size(), 64u);
    g_debug.clear();
    OsaTestSetDebugSink(&CaptureDebug);
    OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    ASSERT_GE(c, 0);
    OSA_ADDR a = l.Addr();
    const auto t0 = Clock::now();
    EXPECT_EQ(OSA_ConnectWithTimeOut(c, &a, 300), -1);
    const int64_t took = ElapsedMs(t0);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 3000);
    EXPECT_TRUE(IsBlocking(c));
    EXPECT_TRUE(g_debug.empty()); // a time-out writes no message

    // 0 ms: no wait at all.
    OSA_SOCKET d = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    const auto t1 = Clock::now();
    EXPECT_EQ(OSA_ConnectWithTimeOut(d, &a, 0), -1);
    EXPECT_LT(ElapsedMs(t1), 200);
    OSA_CloseSocket(c, 0);
    OSA_CloseSocket(d, 0);
    for (int f : fillers)
        close(f);
}

void IgnoreSignal(int) {}

// A connect without a time-out that a signal interrupts goes on waiting for the handshake's
// end, and like every connect without a time-out writes nothing to the debug output.
TEST_F(Sockets, InterruptedConnectWithoutTimeOutWaitsForItsEndSilently)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = &IgnoreSignal; // no SA_RESTART: the signal ends the blocking connect call
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    auto l = std::make_unique<Listener>(0);
    std::vector<int> fillers = FillBacklog(*l);
    ASSERT_LT(fillers.size(), 64u);
    g_debug.clear();
    OsaTestSetDebugSink(&CaptureDebug);
    OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    ASSERT_GE(c, 0);
    const OSA_ADDR a = l->Addr();
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = OSA_ConnectWithTimeOut(c, &a, OSA_INFINITE);
        done = true;
    });
    OSA_Sleep(100); // the handshake is dropped, so the connect is pending by now
    EXPECT_FALSE(done.load());
    pthread_kill(t.native_handle(), SIGUSR1);
    OSA_Sleep(50);
    EXPECT_FALSE(done.load()); // still waiting for the handshake
    l.reset();                 // the next handshake attempt is refused
    t.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(g_debug.empty()) << (g_debug.empty() ? "" : g_debug.front());
    EXPECT_TRUE(IsBlocking(c));
    OSA_CloseSocket(c, 0);
    for (int f : fillers)
        close(f);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Sockets, RefusedAndAnyAddressConnectsFailAtOnce)
{
    int port;
    {
        Listener gone;
        port = gone.port;
    } // nobody listens there any more
    OSA_ADDR a;
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET, "127.0.0.1", port, &a), 0);
    for (unsigned ms : {5000u, OSA_INFINITE}) {
        OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
        const auto t0 = Clock::now();
        EXPECT_EQ(OSA_ConnectWithTimeOut(c, &a, ms), -1);
        EXPECT_LT(ElapsedMs(t0), 2000);
        EXPECT_TRUE(IsBlocking(c));
        OSA_CloseSocket(c, 0);
    }

    // A connect that fails at once (an IPv6 address on an IPv4 socket) is a failure, never
    // taken for a connection because the socket then looks writable.
    OSA_ADDR wrongFamily;
    std::memset(&wrongFamily, 0, sizeof wrongFamily);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET6, "::1", port, &wrongFamily), 0);
    for (unsigned ms : {5000u, 0u, OSA_INFINITE}) {
        OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
        EXPECT_EQ(OSA_ConnectWithTimeOut(c, &wrongFamily, ms), -1) << ms;
        EXPECT_TRUE(IsBlocking(c));
        OSA_CloseSocket(c, 0);
    }

    // The any-address would reach the local listener on this platform: refused.
    Listener l;
    const char* anyTexts[] = {"0.0.0.0", ""};
    for (const char* text : anyTexts) {
        OSA_ADDR any = l.Addr(text);
        OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
        EXPECT_EQ(OSA_ConnectWithTimeOut(c, &any, 1000), -1) << text;
        EXPECT_EQ(OSA_ConnectWithTimeOut(c, &any, OSA_INFINITE), -1) << text;
        OSA_CloseSocket(c, 0);
    }
    OSA_ADDR any6;
    std::memset(&any6, 0, sizeof any6);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET6, "::", l.port, &any6), 0);
    OSA_SOCKET c6 = OSA_CreateSocket(OSA_AF_INET6, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    ASSERT_GE(c6, 0);
    EXPECT_EQ(OSA_ConnectWithTimeOut(c6, &any6, 1000), -1);
    OSA_CloseSocket(c6, 0);
}

TEST_F(Sockets, SelectWaitsAndReportsOnlyReadySockets)
{
    Listener l;
    auto [c, s] = Pair(l);
    OSA_FDSET r;
    OSA_FdZero(&r);
    ASSERT_EQ(OSA_FdAdd(c, &r), 0);
    ASSERT_EQ(OSA_FdAdd(c, &r), 0); // not added twice
    EXPECT_EQ(r.count, 1u);
    OSA_FDSET full;
    OSA_FdZero(&full);
    for (int i = 0; i < OSA_FD_SETSIZE; ++i)
        ASSERT_EQ(OSA_FdAdd(2000 + i, &full), 0);
    EXPECT_EQ(OSA_FdAdd(c, &full), -1);
    EXPECT_FALSE(OSA_FdIsSet(c, &full));
    EXPECT_EQ(OSA_FdAdd(-1, &r), -1);
    OSA_TIMEVAL tv{0, 50000};
    const auto t0 = Clock::now();
    EXPECT_EQ(OSA_Select(c + 1, &r, nullptr, nullptr, &tv), 0);
    EXPECT_GE(ElapsedMs(t0), 50);
    EXPECT_FALSE(OSA_FdIsSet(c, &r));

    ASSERT_EQ(send(s, "hello", 5, 0), 5);
    OSA_FdZero(&r);
    OSA_FdAdd(c, &r);
    OSA_FDSET w;
    OSA_FdZero(&w);
    OSA_FdAdd(c, &w);
    OSA_TIMEVAL longWait{5, 0};
    EXPECT_EQ(OSA_Select(c + 1, &r, &w, nullptr, &longWait), 2);
    EXPECT_TRUE(OSA_FdIsSet(c, &r));
    EXPECT_TRUE(OSA_FdIsSet(c, &w));
    char buf[16];
    EXPECT_EQ(OSA_Recv(c, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(OSA_Send(c, "abc", 3), 3);
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 3);

    // A closed descriptor in a set is an error, not a wait.
    int dead = dup(c);
    close(dead);
    OSA_FdZero(&r);
    OSA_FdAdd(dead, &r);
    EXPECT_EQ(OSA_Select(0, &r, nullptr, nullptr, &tv), -1);
    OSA_TIMEVAL negative{-1, 0};
    EXPECT_EQ(OSA_Select(0, nullptr, nullptr, nullptr, &negative), -1);

    // The peer's close reads as readable, then 0.
    close(s);
    OSA_FdZero(&r);
    OSA_FdAdd(c, &r);
    EXPECT_EQ(OSA_Select(0, &r, nullptr, nullptr, &longWait), 1);
    EXPECT_EQ(OSA_Recv(c, buf, sizeof buf), 0);
    OSA_CloseSocket(c, 0);
}

TEST_F(Sockets, OptionsAndBuffers)
{
    OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    ASSERT_GE(c, 0);
    int before = 0;
    socklen_t len = sizeof before;
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &before, &len);
    EXPECT_EQ(OSA_SetBuffSize(c, 0, 0), 0);
    int after = 0;
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &after, &len);
    EXPECT_EQ(after, before);
    EXPECT_EQ(OSA_SetBuffSize(c, 262144, 262144), 0);
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &after, &len);
    EXPECT_GT(after, before);
    EXPECT_EQ(OSA_SetBuffSize(-1, 1024, 0), -1);
    EXPECT_EQ(OSA_SetNoDelay(c, 1), 0);
    int nd = 0;
    getsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &nd, &len);
    EXPECT_NE(nd, 0);
    EXPECT_EQ(OSA_SetNonBlock(c, 1), 0);
    EXPECT_FALSE(IsBlocking(c));
    EXPECT_EQ(OSA_SetNonBlock(c, 0), 0);
    EXPECT_TRUE(IsBlocking(c));
    EXPECT_EQ(OSA_ShutDown(c, 9), -1);
    OSA_CloseSocket(c, 0);
}

// A reader blocked without a time-out, woken by a shutdown from another thread.
struct BlockedReader {
    OSA_SOCKET sock;
    bool useSelect;
    OSA_SEMAPHORE entered = nullptr;
    std::atomic<int> result{99};
    Clock::time_point returned;
};

unsigned int ReadUntilWoken(void* p)
{
    BlockedReader* r = static_cast<BlockedReader*>(p);
    OSA_SemPost(&r->entered);
    if (r->useSelect) {
        OSA_FDSET set;
        OSA_FdZero(&set);
        OSA_FdAdd(r->sock, &set);
        int ready = OSA_Select(r->sock + 1, &set, nullptr, nullptr, nullptr);
        char buf[64];
        r->result = ready == 1 && OSA_FdIsSet(r->sock, &set) ? OSA_Recv(r->sock, buf, sizeof buf) : -5;
    } else {
        char buf[64];
        r->result = OSA_Recv(r->sock, buf, sizeof buf);
    }
    r->returned = Clock::now();
    return 0;
}

TEST_F(Sockets, ShutdownFromAnotherThreadWakesABlockedReaderQuickly)
{
    Listener l;
    for (bool useSelect : {false, true}) {
        auto [c, s] = Pair(l);
        BlockedReader r;
        r.sock = c;
        r.useSelect = useSelect;
        ASSERT_EQ(OSA_SemCreate(&r.entered, 0), 0);
        OSA_THREAD t = OSA_ThreadCreate(&ReadUntilWoken, &r, 1048576, 0, 0, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(OSA_SemWait(&r.entered), 0);
        OSA_Sleep(20); // let the reader reach its wait; the wake-up is measured, not this
        const auto t0 = Clock::now();
        EXPECT_EQ(OSA_ShutDown(c, 2), 0);
        ASSERT_EQ(OSA_ThreadWait(t), 0);
        EXPECT_EQ(r.result.load(), 0) << "select: " << useSelect;
        const auto woke = std::chrono::duration_cast<std::chrono::milliseconds>(r.returned - t0).count();
        EXPECT_LT(woke, 50) << "select: " << useSelect;
        OSA_SemDestroy(&r.entered);
        OSA_CloseSocket(c, 0); // closed by its owner after the reader has been joined
        close(s);
    }
}

TEST_F(Sockets, SendToAClosedPeerFailsWithoutASignal)
{
    Listener l;
    auto [c, s] = Pair(l);
    close(s);
    const std::string block(65536, 'x');
    int last = 0;
    for (int i = 0; i < 200 && last >= 0; ++i)
        last = OSA_Send(c, block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(last, -1); // and the process is still here: no SIGPIPE
    EXPECT_EQ(OSA_Send(c, nullptr, 3), -1);
    EXPECT_EQ(OSA_Recv(c, nullptr, 3), -1);
    OSA_CloseSocket(c, 0);
}

TEST_F(Sockets, DescriptorsAboveTheSelectLimitWork)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1300) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        if (raised.rlim_cur < 1300 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit to 1300";
    }
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    Listener l;
    auto [c, s] = Pair(l);
    ASSERT_GE(c, 1024);
    ASSERT_EQ(send(s, "ping", 4, 0), 4);
    OSA_FDSET r;
    OSA_FdZero(&r);
    OSA_FdAdd(c, &r);
    OSA_TIMEVAL tv{5, 0};
    ASSERT_EQ(OSA_Select(c + 1, &r, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(OSA_FdIsSet(c, &r));
    char buf[8];
    EXPECT_EQ(OSA_Recv(c, buf, sizeof buf), 4);
    EXPECT_EQ(OSA_Send(c, "pong", 4), 4);
    OSA_CloseSocket(c, 1);
    close(s);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(Sockets, Ipv6LoopbackConnect)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    OSA_ADDR a;
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET6, "::1", ntohs(sa.sin6_port), &a), 0);
    OSA_SOCKET c = OSA_CreateSocket(OSA_AF_INET6, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    ASSERT_GE(c, 0);
    EXPECT_EQ(OSA_ConnectWithTimeOut(c, &a, 5000), 0);
    OSA_CloseSocket(c, 0);
    close(fd);
}

} // namespace
