// The RTSP stand-in's client over arbitrary server bytes, through its own input path: a
// scripted server on 127.0.0.1 answers Open's requests and Play with the fuzzed replies and
// then streams the rest (interleaved frames, answers, server requests) to the session thread.
#include "RtspStreamHarness.h"

#include "RtspClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxInput = 300000;
constexpr int kEndWaitMs = 2000; // for the session thread to see the close

struct Observed {
    std::mutex lock;
    std::condition_variable cv;
    RtspHarnessRun* run = nullptr;
};

int CONDUIX_CALL OnMessage(int, int code, void*, void*, void*, void* user)
{
    auto* o = static_cast<Observed*>(user);
    std::lock_guard<std::mutex> g(o->lock);
    if (code == CONDUIX_MSG_DESCRIBE)
        o->run->described = true;
    if (code == CONDUIX_MSG_END) {
        o->run->ended = true;
        o->cv.notify_all();
    }
    return 0;
}

int CONDUIX_CALL OnData(int, int, void* user, unsigned char* data, int length)
{
    auto* o = static_cast<Observed*>(user);
    // Every delivered byte is read, so a block that reaches past its buffer shows up.
    static volatile unsigned sink = 0;
    unsigned sum = 0;
    for (int i = 0; i < length; ++i)
        sum += data[i];
    sink = sink + sum;
    std::lock_guard<std::mutex> g(o->lock);
    ++o->run->dataBlocks;
    o->run->dataBytes += length;
    return 0;
}

// One listening socket for the whole run; each input gets one connection.
int Listener(int* port)
{
    static int fd = -1;
    static int boundPort = 0;
    if (fd < 0) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (s >= 0)
                close(s);
            return -1;
        }
        fd = s;
        boundPort = ntohs(a.sin_port);
    }
    *port = boundPort;
    return fd;
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void SendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// The server side of one input: each reply after a request (or a short wait), then the close;
// what the client still sends is read until it closes too.
void Serve(int listener, const std::vector<std::string>& replies, int requestWaitMs)
{
    if (!Readable(listener, kEndWaitMs))
        return;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    char scrap[65536];
    bool open = true;
    for (const std::string& reply : replies) {
        if (open && Readable(fd, requestWaitMs))
            open = recv(fd, scrap, sizeof scrap, 0) > 0;
        SendAll(fd, reply);
    }
    shutdown(fd, SHUT_WR);
    while (open && Readable(fd, kEndWaitMs) && recv(fd, scrap, sizeof scrap, 0) > 0) {
    }
    close(fd);
}

std::vector<std::string> SplitReplies(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t sepLen = sizeof kRtspReplySeparator - 1;
    std::vector<std::string> replies;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(kRtspReplySeparator, from);
        replies.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return replies;
        from = at + sepLen;
    }
}

} // namespace

bool RunRtspHarness(const uint8_t* data, size_t size, RtspHarnessRun* run, int requestWaitMs)
{
    *run = RtspHarnessRun();
    if (size < 1 || size > kMaxInput)
        return false;
    int port = 0;
    const int listener = Listener(&port);
    if (listener < 0)
        return false;
    const uint8_t options = data[0];
    std::thread server(Serve, listener, SplitReplies(data + 1, size - 1), requestWaitMs);

    Observed observed;
    observed.run = run;
    std::atomic<int> blocks{0};
    const CRtspClient::Callbacks cb{1, &OnMessage, &OnData, &observed, &blocks};
    RtspTimes times;
    times.connectMs = 1000;
    CRtspClient client(cb, (options & 1) ? 1 : 0, times);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/fuzz";
    run->open = client.Open(url.c_str(), "fuzz", (options & 2) ? "dXNlcjpwYXNz" /* user:pass */ : nullptr);
    if (run->open == 0 && client.Run() == 0) {
        run->play = client.Play(nullptr, nullptr, 1.0f);
        std::unique_lock<std::mutex> lk(observed.lock);
        observed.cv.wait_for(lk, std::chrono::milliseconds(kEndWaitMs), [&] { return run->ended; });
    }
    client.Close();
    server.join();
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtspHarnessRun run;
    RunRtspHarness(data, size, &run);
    return 0;
}
