// HTTP request sessions against the device simulator: the synchronous and asynchronous
// forms, result layout, body framing, limits, slots, stop semantics and progress lines.
#include "Korvantis.h"
#include "common/SimFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Collects what the HTTP request callback receives.
struct Delivery {
    int handle;
    std::string data;
    int length;
    int reserved;
    bool terminated; // data[length] was NUL
};

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> got;
    // Optional action run inside the callback (after recording).
    void (*inside)(int handle) = nullptr;
    std::map<int, int> insideResult;

    bool WaitFor(size_t n, int ms)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
};

Collector g_col;

void KV_CALLBACK OnResult(int handle, char* data, int length, int reserved)
{
    Delivery d{handle, std::string(data, length > 0 ? static_cast<size_t>(length) : 0), length, reserved,
               data[length > 0 ? length : 0] == '\0'};
    void (*inside)(int) = nullptr;
    {
        std::lock_guard<std::mutex> g(g_col.lock);
        inside = g_col.inside;
    }
    if (inside)
        inside(handle);
    std::lock_guard<std::mutex> g(g_col.lock);
    g_col.got.push_back(d);
    g_col.changed.notify_all();
}

std::string Pattern(size_t n)
{
    static const char p[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        s.push_back(p[i % 36]);
    return s;
}

class HttpSessions : public SimFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        ASSERT_TRUE(sim->ClearRequests());
        KV_SetHttpRequestCallBack(OnResult);
        std::lock_guard<std::mutex> g(g_col.lock);
        g_col.got.clear();
        g_col.inside = nullptr;
        g_col.insideResult.clear();
    }
    void TearDown() override { KV_SetHttpRequestCallBack(nullptr); }

    // Runs one synchronous request; the result text (up to its terminator) in *out.
    int Sync(int method, const std::string& path, const char* body, int timeoutMs, std::string* out,
             const char* auth = nullptr)
    {
        std::vector<char> buf(KV_HTTP_RESULT_SIZE, 'x');
        std::string url = sim->Url(path);
        int h = KV_SendHttpSynRequest(method, url.c_str(), auth, body, timeoutMs, buf.data());
        if (h >= 0) {
            out->assign(buf.data(), strnlen(buf.data(), buf.size()));
            EXPECT_EQ(KV_StopHttpRequest(h), 0);
            EXPECT_EQ(KV_StopHttpRequest(h), -1);
        }
        return h;
    }

    // Synchronous requests (each stopped at once) until one gets the lowest free slot want,
    // for up to 5 s; the last handle seen.
    static int WaitForFreeSlot(const std::string& url, int want)
    {
        std::vector<char> buf(KV_HTTP_RESULT_SIZE);
        auto t0 = Clock::now();
        int got = -1;
        while (got != want && MsSince(t0) < 5000) {
            got = KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000, buf.data());
            if (got < 0)
                return got;
            EXPECT_EQ(KV_StopHttpRequest(got), 0);
        }
        return got;
    }
};

// One answer shape of the device and the result the host must see.
struct AnswerCase {
    const char* name;
    const char* route; // JSON route object for path "/t"
    int method;
    bool ok;
    std::string result; // status digits followed by the body
};

TEST_F(HttpSessions, SyncResultPerAnswerShape)
{
    const std::string big = Pattern(102396);
    const std::string over = Pattern(150000);
    const AnswerCase cases[] = {
        {"plain 200", R"({"path":"/t","body":"<a>1</a>"})", KV_HTTP_GET, true, "200<a>1</a>"},
        {"declared length 0", R"({"path":"/t","body":""})", KV_HTTP_GET, true, "200"},
        {"401 with body", R"({"path":"/t","status":401,"body":"<denied/>"})", KV_HTTP_GET, true, "401<denied/>"},
        {"500 with body", R"({"path":"/t","status":500,"body":"<err/>"})", KV_HTTP_POST, true, "500<err/>"},
        {"close-delimited", R"({"path":"/t","length":"none","body":"until close"})", KV_HTTP_GET, true,
         "200until close"},
        {"close-delimited capped", R"({"path":"/t","length":"none","body_size":150000})", KV_HTTP_GET, true,
         "200" + over.substr(0, 102396)},
        {"length 102396", R"({"path":"/t","body_size":102396})", KV_HTTP_GET, true, "200" + big},
        {"length 102397", R"({"path":"/t","body_size":102397})", KV_HTTP_GET, false, ""},
        {"chunked", R"({"path":"/t","length":"chunked","body_size":40000,"chunk_size":3001})", KV_HTTP_GET, true,
         "200" + Pattern(40000)},
        {"chunked empty", R"({"path":"/t","length":"chunked","body":""})", KV_HTTP_GET, true, "200"},
        {"HEAD declares a length", R"({"path":"/t","headers":[["Content-Length","50"]],"length":"none"})", KV_HTTP_HEAD,
         true, "200"},
        {"204 declares a length", R"({"path":"/t","status":204,"length":40,"body":""})", KV_HTTP_GET, true, "204"},
        {"304 declares a length", R"({"path":"/t","status":304,"length":40,"body":""})", KV_HTTP_GET, true, "304"},
        {"closes mid-body", R"({"path":"/t","body_size":1000,"close_after":100})", KV_HTTP_GET, false, ""},
        {"stalls mid-body", R"({"path":"/t","body_size":1000,"stall_after":100})", KV_HTTP_GET, false, ""},
        {"silent peer", R"({"path":"/t","silent":true})", KV_HTTP_GET, false, ""},
        {"length not a number", R"({"path":"/t","length":"none","headers":[["Content-Length","12x"]],"body":"x"})",
         KV_HTTP_GET, false, ""},
        {"chunk size not hex",
         R"({"path":"/t","raw":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"})",
         KV_HTTP_GET, false, ""},
        // A chunked body is held to the result's capacity like a declared length.
        {"chunked 102396", R"({"path":"/t","length":"chunked","body_size":102396,"chunk_size":5000})", KV_HTTP_GET,
         true, "200" + big},
        {"chunked 102397", R"({"path":"/t","length":"chunked","body_size":102397,"chunk_size":5000})", KV_HTTP_GET,
         false, ""},
        {"chunked that never ends",
         R"({"path":"/t","length":"chunked","body_size":400000,"chunk_size":1000,"stall_after":300000})", KV_HTTP_GET,
         false, ""},
        // Interim answers are skipped; the final one is delivered.
        {"100 before 500",
         R"({"path":"/t","raw":"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\n<err/>"})",
         KV_HTTP_POST, true, "500<err/>"},
        // Lengths that disagree fail; lengths that agree are one length.
        {"two different lengths", R"({"path":"/t","headers":[["Content-Length","3"]],"body":"<a>1</a>"})", KV_HTTP_GET,
         false, ""},
        {"two equal lengths", R"({"path":"/t","headers":[["Content-Length","8"]],"body":"<a>1</a>"})", KV_HTTP_GET,
         true, "200<a>1</a>"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->SetRoutes(std::string("[") + c.route + "]"));
        std::string got;
        auto t0 = Clock::now();
        int h = Sync(c.method, "/t", nullptr, 400, &got);
        // Every failing shape ends within a few waits of the time-out, never hangs.
        EXPECT_LT(MsSince(t0), 3000);
        if (!c.ok) {
            EXPECT_EQ(h, -1);
            continue;
        }
        ASSERT_EQ(h, 0);
        EXPECT_EQ(got.size(), c.result.size());
        EXPECT_TRUE(got == c.result) << got.substr(0, 80);
    }
    // None of these answers touched the HTTP error text.
    char info[16];
    EXPECT_EQ(KV_GetHTTPErrorInfo(info, sizeof info), -1);
}

TEST_F(HttpSessions, RequestBytesCarryLengthAndType)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    std::string got;
    ASSERT_EQ(Sync(KV_HTTP_GET, "/api/a?x=1", nullptr, 2000, &got), 0);
    std::string req = sim->Request();
    EXPECT_EQ(req.rfind("GET /api/a?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << req;

    const char* body = "<Time><timeMode>manual</timeMode></Time>";
    ASSERT_EQ(Sync(KV_HTTP_PUT, "/api/System/time", body, 2000, &got), 0);
    req = sim->Request();
    EXPECT_EQ(req.rfind("PUT /api/System/time HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/xml\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(strlen(body)) + "\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - strlen(body)), body);
}

TEST_F(HttpSessions, RequestLimitsAreCheckedBeforeConnecting)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    std::string got;
    std::string maxBody(102400, 'b');
    ASSERT_EQ(Sync(KV_HTTP_POST, "/big", maxBody.c_str(), 5000, &got), 0);
    EXPECT_EQ(got, "200ok");
    std::string req = sim->Request();
    ASSERT_GE(req.size(), maxBody.size());
    EXPECT_EQ(req.substr(req.size() - maxBody.size()), maxBody);

    int before = sim->RequestCount();
    std::vector<char> buf(KV_HTTP_RESULT_SIZE);
    std::string url = sim->Url("/big");
    std::string tooBig(102401, 'b');
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_POST, url.c_str(), nullptr, tooBig.c_str(), 1000, buf.data()), -1);
    EXPECT_EQ(KV_SubmitHttpRequest(KV_HTTP_POST, url.c_str(), nullptr, tooBig.c_str(), 1000), -1);
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, nullptr, nullptr, nullptr, 1000, buf.data()), -1);
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, "", nullptr, nullptr, 1000, buf.data()), -1);

    // Texts longer than their fields are refused with error 5, never cut.
    std::string longUrl = url + "?" + std::string(511 - url.size(), 'q');
    ASSERT_EQ(longUrl.size(), 512u);
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, longUrl.c_str(), nullptr, nullptr, 1000, buf.data()), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    std::string longAuth(256, 'A');
    EXPECT_EQ(KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), longAuth.c_str(), nullptr, 1000), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    // A NUL inside a decoded credential would cut it: refused, like CR and LF.
    for (const char* auth : {"OjpzZXNzAGlvbg==" /* "::sess\0ion" */, "OmFkbWluOnB3AHg=" /* ":admin:pw\0x" */}) {
        const int refused = KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), auth, nullptr, 1000, buf.data());
        EXPECT_EQ(refused, -1) << auth;
        EXPECT_EQ(KV_GetLastError(), 5) << auth;
        if (refused >= 0)
            KV_StopHttpRequest(refused);
    }
    EXPECT_EQ(sim->RequestCount(), before);

    // A URL of 511 characters still fits; no slot was kept by the refusals.
    longUrl.pop_back();
    int h = KV_SendHttpSynRequest(KV_HTTP_GET, longUrl.c_str(), nullptr, nullptr, 2000, buf.data());
    EXPECT_EQ(h, 0);
    EXPECT_EQ(KV_StopHttpRequest(h), 0);
}

TEST_F(HttpSessions, SlotsRunOutAt32AndAreReused)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    std::vector<char> buf(KV_HTTP_RESULT_SIZE);
    std::string url = sim->Url("/s");
    std::vector<int> handles;
    for (int i = 0; i < 32; ++i) {
        int h = KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000, buf.data());
        ASSERT_EQ(h, i);
        handles.push_back(h);
    }
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000, buf.data()), -1);
    EXPECT_EQ(KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000), -1);
    EXPECT_EQ(KV_StopHttpRequest(7), 0);
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000, buf.data()), 7);
    for (int h : handles)
        EXPECT_EQ(KV_StopHttpRequest(h), 0);
    EXPECT_EQ(KV_StopHttpRequest(-1), -1);
    EXPECT_EQ(KV_StopHttpRequest(32), -1);
    EXPECT_EQ(KV_StopHttpRequest(0), -1);
}

TEST_F(HttpSessions, AsyncDeliversExactlyOneCallbackPerRequest)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/ok","body":"<r/>"},{"path":"/fail","silent":true}])"));
    const int kRequests = 32; // the whole table at once
    std::map<int, bool> expectOk;
    for (int i = 0; i < kRequests; ++i) {
        bool ok = i % 3 != 0; // failing ones interleaved with the others
        std::string url = sim->Url(ok ? "/ok" : "/fail");
        int h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 300);
        ASSERT_GE(h, 0);
        expectOk[h] = ok;
    }
    ASSERT_TRUE(g_col.WaitFor(kRequests, 10000));
    {
        std::lock_guard<std::mutex> g(g_col.lock);
        std::map<int, int> count;
        for (const Delivery& d : g_col.got) {
            ++count[d.handle];
            EXPECT_EQ(d.reserved, 0);
            EXPECT_TRUE(d.terminated);
            if (expectOk[d.handle]) {
                EXPECT_EQ(d.length, 7);
                EXPECT_EQ(d.data, "200<r/>");
            } else {
                EXPECT_EQ(d.length, 0);
            }
        }
        EXPECT_EQ(count.size(), expectOk.size());
        for (auto& kv : count)
            EXPECT_EQ(kv.second, 1) << "handle " << kv.first;
    }
    for (auto& kv : expectOk)
        EXPECT_EQ(KV_StopHttpRequest(kv.first), 0);
    std::lock_guard<std::mutex> g(g_col.lock);
    EXPECT_EQ(g_col.got.size(), expectOk.size());
}

// A stop from another thread returns at once in every wait of a request, in both forms: the
// head wait of a silent device and the body wait of one that stalls mid-body, each under a
// time-out of seconds that the stop must not sit out. The request ends as a failure.
TEST_F(HttpSessions, StopReturnsPromptlyInEveryWait)
{
    ASSERT_TRUE(
        sim->SetRoutes(R"([{"path":"/silent","silent":true},{"path":"/stall","body_size":1000,"stall_after":100}])"));
    const struct {
        const char* name;
        const char* path;
        bool async;
    } cases[] = {
        {"head wait, asynchronous", "/silent", true},
        {"body wait, asynchronous", "/stall", true},
        {"head wait, synchronous", "/silent", false},
        {"body wait, synchronous", "/stall", false},
    };
    constexpr int kTimeoutMs = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->ClearRequests());
        {
            std::lock_guard<std::mutex> g(g_col.lock);
            g_col.got.clear();
        }
        const std::string url = sim->Url(c.path);
        std::vector<char> buf(KV_HTTP_RESULT_SIZE);
        std::atomic<int> syncResult{-2};
        std::thread caller;
        int h = 0; // the table is empty: a synchronous request takes slot 0
        if (c.async) {
            h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, kTimeoutMs);
            ASSERT_EQ(h, 0);
        } else {
            caller = std::thread([&] {
                syncResult = KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, kTimeoutMs, buf.data());
            });
        }
        ASSERT_TRUE(sim->WaitRequests(1));
        // Time for the head and the first body bytes to arrive: the request now waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto t0 = Clock::now();
        EXPECT_EQ(KV_StopHttpRequest(h), 0);
        EXPECT_LT(MsSince(t0), 1500);
        if (c.async) {
            std::lock_guard<std::mutex> g(g_col.lock);
            ASSERT_EQ(g_col.got.size(), 1u);
            EXPECT_EQ(g_col.got[0].handle, h);
            EXPECT_EQ(g_col.got[0].length, 0);
        } else {
            caller.join();
            EXPECT_EQ(syncResult.load(), -1);
        }
        EXPECT_EQ(KV_StopHttpRequest(h), -1);
    }
}

// A stop of a synchronous request that is still running (the progress line has shown its
// handle) aborts the exchange and waits until the call has left the session, which it then
// frees; the call fails. The slot then serves a new request, which the failed call leaves alone.
TEST_F(HttpSessions, StopOfARunningSynchronousRequestWaitsForTheCall)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"path":"/silent","silent":true},{"path":"/late","delay_ms":2500,"body":"late"}])"));
    const std::string silent = sim->Url("/silent");
    const std::string late = sim->Url("/late");
    std::vector<char> bufA(KV_HTTP_RESULT_SIZE), bufB(KV_HTTP_RESULT_SIZE);
    std::atomic<int> a{-2}, b{-2};
    std::thread first(
        [&] { a = KV_SendHttpSynRequest(KV_HTTP_GET, silent.c_str(), nullptr, nullptr, 2000, bufA.data()); });
    ASSERT_TRUE(sim->WaitRequests(1));
    auto t0 = Clock::now();
    EXPECT_EQ(KV_StopHttpRequest(0), 0);
    // The freed slot is taken again at once, while the stopped call may still be returning.
    std::thread second(
        [&] { b = KV_SendHttpSynRequest(KV_HTTP_GET, late.c_str(), nullptr, nullptr, 5000, bufB.data()); });
    first.join();
    // The stopped call ended with its exchange, well before its own time-out.
    EXPECT_LT(MsSince(t0), 1000);
    second.join();
    EXPECT_EQ(a.load(), -1);
    ASSERT_EQ(b.load(), 0);
    EXPECT_EQ(std::string(bufB.data()), "200late");
    EXPECT_EQ(KV_StopHttpRequest(0), 0);
    EXPECT_EQ(KV_StopHttpRequest(0), -1);
}

TEST_F(HttpSessions, StopFromInsideTheCallbackDoesNotJoinItself)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    {
        std::lock_guard<std::mutex> g(g_col.lock);
        g_col.inside = [](int handle) {
            int r = KV_StopHttpRequest(handle);
            int again = KV_StopHttpRequest(handle);
            std::lock_guard<std::mutex> g2(g_col.lock);
            g_col.insideResult[handle] = r;
            g_col.insideResult[handle + 100] = again;
        };
    }
    std::string url = sim->Url("/self");
    int h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000);
    ASSERT_EQ(h, 0);
    ASSERT_TRUE(g_col.WaitFor(1, 5000));
    {
        std::lock_guard<std::mutex> g(g_col.lock);
        EXPECT_EQ(g_col.insideResult[h], 0);
        EXPECT_EQ(g_col.insideResult[h + 100], -1); // a second stop there is refused
        EXPECT_EQ(g_col.got[0].data, "200ok");
        g_col.inside = nullptr;
    }
    // The session frees its slot once the callback has returned: the lowest free slot comes
    // back as handle 0 (an earlier slot in use would give 1).
    EXPECT_EQ(WaitForFreeSlot(url, h), h);
}

// What the racing stops below see: the handle, the order, and each stop's answer.
std::atomic<int> g_raceHandle{-1};
std::atomic<bool> g_raceInsideFirst{false};
std::atomic<bool> g_raceGo{false};
std::atomic<int> g_raceInside{-2};

// One stop from inside the callback and one from another thread at the same moment, in
// either order: exactly one answers 0; the session is freed once and its slot comes back.
TEST_F(HttpSessions, RacingStopsInsideAndOutsideTheCallbackAnswerZeroOnce)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    {
        std::lock_guard<std::mutex> g(g_col.lock);
        g_col.inside = [](int handle) {
            g_raceHandle = handle;
            if (g_raceInsideFirst) {
                g_raceInside = KV_StopHttpRequest(handle);
                g_raceGo = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                g_raceGo = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                g_raceInside = KV_StopHttpRequest(handle);
            }
        };
    }
    const std::string url = sim->Url("/race");
    for (int i = 0; i < 6; ++i) {
        const bool insideFirst = i % 2 == 0;
        SCOPED_TRACE(insideFirst ? "inside first" : "outside first");
        g_raceInsideFirst = insideFirst;
        g_raceGo = false;
        g_raceInside = -2;
        std::atomic<int> outside{-2};
        std::thread other([&] {
            while (!g_raceGo)
                std::this_thread::yield();
            outside = KV_StopHttpRequest(g_raceHandle);
        });
        const int h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000);
        ASSERT_EQ(h, 0);
        other.join();
        ASSERT_TRUE(g_col.WaitFor(static_cast<size_t>(i) + 1, 5000));
        // The callback has recorded its delivery; its own stop has answered by then too.
        while (g_raceInside.load() == -2)
            std::this_thread::yield();
        EXPECT_EQ((outside.load() == 0) + (g_raceInside.load() == 0), 1)
            << "outside " << outside.load() << ", inside " << g_raceInside.load();
        EXPECT_TRUE(outside.load() == 0 || outside.load() == -1);
        EXPECT_TRUE(g_raceInside.load() == 0 || g_raceInside.load() == -1);
        ASSERT_EQ(WaitForFreeSlot(url, h), h);
    }
    std::lock_guard<std::mutex> g(g_col.lock);
    g_col.inside = nullptr;
}

TEST_F(HttpSessions, ProgressLinesShowNoSecrets)
{
    ASSERT_TRUE(sim->SetRoutes(R"([{"body":"ok"}])"));
    const char* auth = "dXNlcjpTZWNyZXRQYXNzd29yZA=="; // user:SecretPassword
    ::testing::internal::CaptureStdout();
    std::string got;
    int h = Sync(KV_HTTP_GET, "/api/Security/x?security=1&iv=00112233&key=TOPSECRETKEY", nullptr, 2000, &got, auth);
    // User information is refused by the client, and never shown either.
    std::vector<char> buf(KV_HTTP_RESULT_SIZE);
    std::string withUser = "http://op:UserInfoPw@127.0.0.1:" + std::to_string(sim->HttpPort()) + "/u";
    EXPECT_EQ(KV_SendHttpSynRequest(KV_HTTP_GET, withUser.c_str(), nullptr, nullptr, 1000, buf.data()), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("UserInfoPw"), std::string::npos) << out;
    EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(sim->HttpPort()) + "/u"), std::string::npos) << out;
    EXPECT_EQ(h, 0);
    EXPECT_NE(out.find("/api/Security/x"), std::string::npos) << out;
    EXPECT_EQ(out.find("TOPSECRETKEY"), std::string::npos) << out;
    EXPECT_EQ(out.find("security="), std::string::npos) << out;
    EXPECT_EQ(out.find(auth), std::string::npos) << out;
    EXPECT_EQ(out.find("SecretPassword"), std::string::npos) << out;
    // The device still got the whole target and the authorisation.
    std::string req = sim->Request();
    EXPECT_NE(req.find("key=TOPSECRETKEY"), std::string::npos);
    EXPECT_NE(req.find(std::string("Authorization: Basic ") + auth), std::string::npos) << req;

    // A key part is hidden wherever it stands, with all that follows it.
    const struct {
        const char* path;
        const char* shown;
    } keys[] = {
        {"/api/x&key=AMPKEY&iv=AMPIV", "/api/x&"},
        {"/api/x;Key=SEMIKEY", "/api/x;"},
        {"/api/KEY=PATHKEY/rest", "/api/"},
    };
    for (const auto& k : keys) {
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(Sync(KV_HTTP_GET, k.path, nullptr, 2000, &got), 0) << k.path;
        out = ::testing::internal::GetCapturedStdout();
        const std::string path = k.path;
        const std::string secret = path.substr(std::strlen(k.shown) + 4);
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_NE(out.find(sim->Url(k.shown) + "\n"), std::string::npos) << out;
        EXPECT_NE(sim->Request().find(path + " HTTP/1.1"), std::string::npos);
    }
}

} // namespace
