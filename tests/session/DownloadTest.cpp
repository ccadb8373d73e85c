// Downloads end to end through the exports: nginx serving files (compared by SHA-256), the
// simulator for lengths, cuts, stalls and device refusals, and the conversion stand-in for
// converted downloads.
#include "TransferSupport.h"

#include "common/Peers.h"
#include "common/QueryRace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

using namespace xfertest;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

class DownloadSim : public SimSuite {
protected:
};

} // namespace

// Answers whose length decides the start: a valid length in any letter case is taken; a
// missing, negative, non-numeric or chunked one fails the start without an error code.
TEST_F(DownloadSim, LengthOfTheAnswer)
{
    const struct {
        const char* length;
        bool starts;
    } cases[] = {{"\"auto\"", true}, {"\"lower\"", true}, {"\"none\"", false}, {"\"chunked\"", false},
                 {"\"-5\"", false},  {"\"12x\"", false},  {"\"\"", false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/len" + std::to_string(n++);
        ASSERT_TRUE(SetTransfer(*sim, path, std::string(R"({"size": 5000, "length": )") + c.length + "}"));
        const std::string file = TempPath("len" + std::to_string(n) + ".bin");
        SetSDKLastError(kUntouched);
        const int h = KV_StartDownload(sim->Url(path).c_str(), nullptr, file.c_str(), nullptr);
        if (!c.starts) {
            EXPECT_EQ(h, -1) << c.length;
            EXPECT_EQ(KV_GetLastError(), kUntouched) << c.length;
            EXPECT_FALSE(Exists(file)) << c.length;
            continue;
        }
        ASSERT_GE(h, 0) << c.length;
        int state = -1, percent = -1;
        ASSERT_TRUE(WaitDownload(h, &state, &percent)) << c.length;
        EXPECT_EQ(state, 0);
        EXPECT_EQ(percent, 100);
        EXPECT_EQ(KV_StopDownload(h), 0);
        EXPECT_EQ(FileSize(file), 5000);
    }
}

// An empty body finishes at once: an empty file, 100 percent, state 0.
TEST_F(DownloadSim, EmptyBodyFinishesAtOnce)
{
    ASSERT_TRUE(SetTransfer(*sim, "/empty", R"({"size": 0})"));
    const std::string file = TempPath("empty.bin");
    const int h = KV_StartDownload(sim->Url("/empty").c_str(), nullptr, file.c_str(), nullptr);
    ASSERT_GE(h, 0);
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent, 2000));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_EQ(FileSize(file), 0);
}

// Refusals of the start and their codes.
TEST_F(DownloadSim, RefusedStarts)
{
    ASSERT_TRUE(SetTransfer(*sim, "/ok", R"({"size": 100})"));
    const std::string bad =
        "<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode><subStatusCode>badParameters</subStatusCode></ResponseStatus>";
    ASSERT_TRUE(SetTransfer(*sim, "/bad", R"({"status": 500, "body_b64": ")" + Base64(bad) + "\"}"));
    const struct {
        const char* name;
        std::string url;
        std::string file;
        int code;
    } cases[] = {
        {"device refusal", sim->Url("/bad"), TempPath("bad.bin"), 7014},
        {"no extension", sim->Url("/ok"), TempPath("noext"), kUntouched},
        {"ends in a dot", sim->Url("/ok"), TempPath("dot."), kUntouched},
        {"folder missing", sim->Url("/ok"), TempPath("missing/x.bin"), KV_ERROR_DISK_SPACE},
        {"name of a folder", sim->Url("/ok"), TempPath("adir.bin"), KV_ERROR_OPEN_FILE},
        {"nothing listens", "http://127.0.0.1:1/x", TempPath("c.bin"), KV_ERROR_NETWORK_CONNECT},
    };
    mkdir(TempPath("adir.bin").c_str(), 0755);
    for (const auto& c : cases) {
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_StartDownload(c.url.c_str(), nullptr, c.file.c_str(), nullptr), -1) << c.name;
        EXPECT_EQ(KV_GetLastError(), c.code) << c.name;
    }
    char text[1024] = {};
    ASSERT_EQ(KV_GetHTTPErrorInfo(text, sizeof text - 1), 0);
    EXPECT_NE(std::string(text).find("badParameters"), std::string::npos);

    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_StartDownload(nullptr, nullptr, "a.b", nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(KV_StartDownloadEx(sim->Url("/ok").c_str(), nullptr, nullptr, 5, nullptr), -1);
    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_Download("a", "b", "c", "d", 5), -1);
    EXPECT_EQ(KV_GetLastError(), kUntouched);
}

TEST_F(DownloadSim, StatusAndStopOfHandles)
{
    int state = 0, percent = 0;
    EXPECT_EQ(KV_GetDownloadStatus(-1, &state, &percent), -1);
    EXPECT_EQ(KV_GetDownloadStatus(64, &state, &percent), -1);
    EXPECT_EQ(KV_GetDownloadStatus(3, &state, &percent), -1);
    EXPECT_EQ(KV_StopDownload(3), -1);
    EXPECT_EQ(KV_StopDownload(64), -1);

    ASSERT_TRUE(SetTransfer(*sim, "/small", R"({"size": 10})"));
    const int h = KV_StartDownload(sim->Url("/small").c_str(), nullptr, TempPath("small.bin").c_str(), nullptr);
    ASSERT_GE(h, 0);
    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_GetDownloadStatus(h, nullptr, &percent), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(KV_GetDownloadStatus(h, &state, nullptr), -1);
    EXPECT_TRUE(WaitDownload(h, &state, &percent));
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_EQ(KV_StopDownload(h), -1);
}

// A device that closes in the middle of the body, or that stays silent: state 1 once it
// closed; a stop of a stalled download returns within about one receive wait.
TEST_F(DownloadSim, CutAndStalledBodies)
{
    ASSERT_TRUE(SetTransfer(*sim, "/cut", R"({"size": 300000, "cut_after": 100000})"));
    const std::string file = TempPath("cut.bin");
    int h = KV_StartDownload(sim->Url("/cut").c_str(), nullptr, file.c_str(), nullptr);
    ASSERT_GE(h, 0);
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent));
    EXPECT_EQ(state, 1);
    EXPECT_EQ(percent, 33);
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_EQ(FileSize(file), 100000);

    ASSERT_TRUE(SetTransfer(*sim, "/stall", R"({"size": 300000, "stall_after": 1000})"));
    h = KV_StartDownload(sim->Url("/stall").c_str(), nullptr, TempPath("stall.bin").c_str(), nullptr);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitFor([&] { return FileSize(TempPath("stall.bin")) == 1000; }));
    KV_GetDownloadStatus(h, &state, &percent);
    EXPECT_EQ(state, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_LT(Millis(t0), 500);
}

// Pieces with the piece size shrunk: a body of 3.5 pieces gives three files, each piece holds
// at least the piece size and less than one receive buffer more, the last one the rest; a
// body below two pieces keeps the host's own name.
TEST_F(DownloadSim, PiecesAndTheirNames)
{
    const int piece = 1 << 20;
    KvSetTimeForTest(KvTime::DownloadPieceBytes, piece);
    const struct {
        long long size;
        std::vector<std::string> names;
    } cases[] = {
        {3 * piece + piece / 2, {"p3_1.rec", "p3_2.rec", "p3_3.rec"}},
        {2 * piece, {"p2_1.rec", "p2_2.rec"}},
        {2 * piece - 1, {"p1.rec"}},
    };
    for (const auto& c : cases) {
        const std::string body = RandomText(static_cast<size_t>(c.size), 3);
        ASSERT_TRUE(SetDownloadBody(*sim, "/pieces", body));
        const std::string base = TempPath(c.names.size() == 1 ? "p1" : "p" + std::to_string(c.names.size()));
        const int h = KV_StartDownload(sim->Url("/pieces").c_str(), nullptr, (base + ".rec").c_str(), nullptr);
        ASSERT_GE(h, 0);
        int state = -1, percent = -1;
        ASSERT_TRUE(WaitDownload(h, &state, &percent));
        EXPECT_EQ(state, 0);
        EXPECT_EQ(KV_StopDownload(h), 0);
        std::string joined;
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::string part = kvpeers::ReadText(TempPath(c.names[i]));
            if (i + 1 < c.names.size()) {
                EXPECT_GE(part.size(), static_cast<size_t>(piece)) << c.names[i];
                EXPECT_LT(part.size(), static_cast<size_t>(piece + 204800)) << c.names[i];
            }
            joined += part;
        }
        EXPECT_EQ(Sha256(joined), Sha256(body)) << c.size;
    }
}

// A name whose only '.' is in a folder is split there: the pieces carry the folder's tail.
TEST_F(DownloadSim, DotInAFolderName)
{
    KvSetTimeForTest(KvTime::DownloadPieceBytes, 4096);
    const std::string folder = TempPath("rec.d");
    mkdir(folder.c_str(), 0755);
    mkdir((TempPath("rec_1.d")).c_str(), 0755);
    mkdir((TempPath("rec_2.d")).c_str(), 0755);
    ASSERT_TRUE(SetTransfer(*sim, "/dot", R"({"size": 9000, "rate": 40000})"));
    const int h = KV_StartDownload(sim->Url("/dot").c_str(), nullptr, (folder + "/cam").c_str(), nullptr);
    ASSERT_GE(h, 0);
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent));
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_EQ(FileSize(TempPath("rec_1.d/cam")) + FileSize(TempPath("rec_2.d/cam")), 9000);
}

// Kind 5: the 40-byte stream head starts a conversion that writes the named file; every body
// byte reaches the converter. A head that does not arrive fails the start.
TEST_F(DownloadSim, ConvertedDownload)
{
    std::string body(40, '\0');
    for (int i = 0; i < 40; ++i)
        body[static_cast<size_t>(i)] = static_cast<char>(i + 1);
    body += RandomText(500000, 5);
    ASSERT_TRUE(SetDownloadBody(*sim, "/conv", body));
    const std::string file = TempPath("conv.mp4");
    const int h = KV_StartDownloadEx(sim->Url("/conv").c_str(), nullptr, file.c_str(), 5, nullptr);
    ASSERT_GE(h, 0);
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_GT(FileSize(file), 0);

    ASSERT_TRUE(SetTransfer(*sim, "/shorthead", R"({"size": 1000, "stall_after": 20})"));
    SetSDKLastError(kUntouched);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_StartDownloadEx(sim->Url("/shorthead").c_str(), nullptr, TempPath("short.mp4").c_str(), 5, nullptr),
              -1);
    EXPECT_LT(Millis(t0), 2000);
    EXPECT_EQ(KV_GetLastError(), kUntouched);
}

// Many downloads at once, polled and stopped from other threads while they run.
TEST_F(DownloadSim, ConcurrentDownloadsAndStops)
{
    ASSERT_TRUE(SetTransfer(*sim, "/many", R"({"size": 200000})"));
    ASSERT_TRUE(SetTransfer(*sim, "/slow", R"({"size": 2000000, "rate": 200000})"));
    constexpr int kThreads = 8;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const bool slow = (t + round) % 2 == 0;
                const std::string file = TempPath("many" + std::to_string(t) + "_" + std::to_string(round) + ".bin");
                const int h = KV_StartDownload(sim->Url(slow ? "/slow" : "/many").c_str(), nullptr, file.c_str(),
                                               nullptr);
                if (h < 0)
                    continue;
                int state = 0, percent = 0;
                if (slow) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    KV_GetDownloadStatus(h, &state, &percent);
                } else if (WaitDownload(h, &state, &percent) && state == 0 && FileSize(file) == 200000) {
                    ++finished;
                }
                KV_StopDownload(h);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(finished.load(), kThreads * 3 / 2);
}

// Twelve threads poll the status of a handle while it is started and stopped over and over:
// each poll sees the session whole (state 0 running or 1 ended by the stop, percent 0 to 100)
// or the bad-handle answer, never a freed session (ThreadSanitizer and AddressSanitizer watch
// the reads).
TEST_F(DownloadSim, StatusPollsRacingStops)
{
    ASSERT_TRUE(SetTransfer(*sim, "/held", R"({"size": 300000, "stall_after": 10})"));
    const std::string url = sim->Url("/held");
    const std::string file = TempPath("held.bin");
    const QueryRace r = RaceQueriesWithStops(
        300, 12, [&] { return KV_StartDownload(url.c_str(), nullptr, file.c_str(), nullptr); },
        [](int h) { return KV_StopDownload(h) == 0; },
        [](int h) {
            int state = -1, percent = -1;
            const int result = KV_GetDownloadStatus(h, &state, &percent);
            return result == -1 || (result == 0 && state >= 0 && state <= 1 && percent >= 0 && percent <= 100);
        });
    EXPECT_EQ(r.unsound, 0);
    EXPECT_EQ(r.started, 300);
    EXPECT_EQ(r.failedStops, 0);
}

// ---- against nginx ----

class DownloadNginx : public ::testing::Test {
protected:
    void SetUp() override { KvResetTimesForTest(); }
    void TearDown() override { KvResetTimesForTest(); }
    kvpeers::NginxPeer nginx;
};

TEST_F(DownloadNginx, FilesMatchTheServedOnes)
{
    const std::string big = RandomText(5 * 1024 * 1024 + 17, 11);
    ASSERT_TRUE(nginx.WriteFile("www/big.bin", big));
    ASSERT_TRUE(nginx.WriteFile("www/one.bin", "x"));
    KV_PEER_START_OR_SKIP(
        nginx, nginx.Start("location / { }\n location /slow/ { alias " + nginx.Dir() + "/www/; limit_rate 1m; }"));
    for (const char* path : {"/big.bin", "/one.bin"}) {
        const std::string file = TempPath(std::string("nginx") + (path + 1));
        const int h = KV_StartDownload(nginx.Url(path).c_str(), nullptr, file.c_str(), nullptr);
        ASSERT_GE(h, 0) << path << " error " << KV_GetLastError();
        int state = -1, percent = -1;
        ASSERT_TRUE(WaitDownload(h, &state, &percent));
        EXPECT_EQ(state, 0);
        EXPECT_EQ(percent, 100);
        EXPECT_EQ(KV_StopDownload(h), 0);
        EXPECT_EQ(Sha256(kvpeers::ReadText(file)), Sha256(kvpeers::ReadText(nginx.Dir() + "/www" + path))) << path;
    }
    // 404 from nginx: its status is the code.
    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_StartDownload(nginx.Url("/none.bin").c_str(), nullptr, TempPath("none.bin").c_str(), nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), 404);

    // A rate-limited download: progress moves, and a stop ends it within about one wait.
    const int h = KV_StartDownload(nginx.Url("/slow/big.bin").c_str(), nullptr, TempPath("slow.bin").c_str(), nullptr);
    ASSERT_GE(h, 0);
    int state = 0, percent = 0;
    ASSERT_TRUE(WaitFor([&] { return KV_GetDownloadStatus(h, &state, &percent) == 0 && percent > 0; }));
    EXPECT_EQ(state, 0);
    EXPECT_LT(percent, 100);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_StopDownload(h), 0);
    EXPECT_LT(Millis(t0), 500);
}
