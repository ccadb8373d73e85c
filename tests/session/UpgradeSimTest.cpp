// Firmware upgrades against the device simulator, through the upgrade exports: the bytes of
// every PUT, progress from the status answers, refusals early and late, stop while sending.
#include "Korvantis.h"
#include "common/SimFixture.h"
#include "common/QueryRace.h"
#include "common/RawServer.h"
#include "core/Timeouts.h"
#include "session/FirmPackage.h"
#include "session/FirmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace firmtest;
using Clock = std::chrono::steady_clock;

std::string Refusal(const char* word)
{
    return std::string("<?xml version=\\\"1.0\\\"?><ResponseStatus><statusCode>6</statusCode><subStatusCode>") + word +
           "</subStatusCode></ResponseStatus>";
}

std::string StatusBody(const char* upgrading, int percent)
{
    return std::string("<upgradeStatus><upgrading>") + upgrading + "</upgrading><percent>" + std::to_string(percent) +
           "</percent></upgradeStatus>";
}

// The body of a recorded request (after the empty line of its head) and one of its headers.
std::string BodyOf(const std::string& raw)
{
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

std::string HeaderOf(const std::string& raw, const std::string& name)
{
    const size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + 4 + name.size();
    return raw.substr(from, raw.find("\r\n", from) - from);
}

struct Status {
    int state = -1;
    int progress = -1;
};

Status Poll(int handle)
{
    Status s;
    EXPECT_EQ(KV_UpgradeStatus(handle, &s.state, &s.progress), 0);
    return s;
}

class Upgrade : public SimFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        KvSetFirmScrambleKeyForTest(kTestKey);
        KvSetTimeForTest(KvTime::UpgradeStatusIntervalMs, 50);
        KvSetTimeForTest(KvTime::UpgradeEarlyAnswerMs, 300);
        char tmpl[] = "/tmp/kv-upgrade-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(sim->ClearRequests());
    }
    void TearDown() override
    {
        KvSetFirmScrambleKeyForTest(nullptr);
        KvResetTimesForTest();
        Shell("rm -rf " + Quote(dir));
    }
    // Routes: the upgrade PUTs (given), and the status answers.
    void Routes(const std::string& puts, const std::string& status = StatusBody("true", 0))
    {
        const std::string routes = "[" + puts + (puts.empty() ? "" : ", ") +
                                   R"({"method": "GET", "path": "/status", "body": ")" + status + "\"}]";
        ASSERT_TRUE(sim->SetRoutes(routes)) << routes;
    }
    // Waits for the upgrade to end: state other than 0, or progress 100.
    Status WaitEnd(int handle, int ms = 10000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        Status s = Poll(handle);
        while ((s.state == 0 && s.progress != 100) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s = Poll(handle);
        }
        return s;
    }
    // The PUTs the simulator received, in order.
    std::vector<std::string> Puts()
    {
        std::vector<std::string> puts;
        const int n = sim->RequestCount();
        for (int i = 0; i < n; ++i) {
            std::string raw = sim->Request(i);
            if (raw.compare(0, 4, "PUT ") == 0)
                puts.push_back(raw);
        }
        return puts;
    }
    int Start(const std::string& path, const char* type)
    {
        return KV_StartUpgrade(sim->Url("/upgrade").c_str(), sim->Url("/status").c_str(), nullptr, path.c_str(), type,
                               0);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

TEST_F(Upgrade, SinglePackageGoesInOnePutWithItsWholeFile)
{
    const std::string pack = Path("single.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"IPC\", \"body\": 250000");
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>"})");
    const int h = Start(pack, "IPC");
    ASSERT_GE(h, 0) << KV_GetLastError();
    const Status s = WaitEnd(h);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.progress, 100);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    const std::vector<std::string> puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    const std::string content = ReadAll(pack);
    EXPECT_EQ(HeaderOf(puts[0], "Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(HeaderOf(puts[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(BodyOf(puts[0]), content);
    EXPECT_EQ(KV_UpgradeStatus(h, nullptr, nullptr), -1) << "the handle is free again";
}

// Each chosen sub-package in a PUT of its own, in table order; the device's percent is shared
// out over the sub-packages: (50 + 100) / 2 while the second is sent.
TEST_F(Upgrade, MultiPackageSendsEachChosenSubPackageAndSharesTheProgress)
{
    const std::string pack = Path("multi.bin");
    const Built built = BuildPack(pack, Entries({{"CAM", 120000}, {"NVR", 5000}, {"", 30000}}));
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>", "delay_ms": 400})", StatusBody("true", 50));
    const int h = Start(pack, "CAM");
    ASSERT_GE(h, 0) << KV_GetLastError();
    std::set<int> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    Status s = Poll(h);
    while (s.progress != 100 && s.state == 0 && Clock::now() < deadline) {
        seen.insert(s.progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = Poll(h);
    }
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.progress, 100);
    EXPECT_TRUE(seen.count(25)) << "50% of the first of two";
    EXPECT_TRUE(seen.count(75)) << "50% of the second of two";
    EXPECT_EQ(KV_StopUpgrade(h), 0);

    const std::vector<std::string> puts = Puts();
    ASSERT_EQ(puts.size(), 2u);
    const std::string content = ReadAll(pack);
    const int chosen[] = {0, 2};
    for (size_t i = 0; i < 2; ++i) {
        const auto& part = built.parts[size_t(chosen[i])];
        EXPECT_EQ(HeaderOf(puts[i], "Content-Length"), std::to_string(part.second));
        EXPECT_EQ(BodyOf(puts[i]), content.substr(size_t(part.first), size_t(part.second))) << "sub-package " << i;
    }
}

TEST_F(Upgrade, ProgressOfThreeSubPackagesIsTruncated)
{
    const std::string pack = Path("three.bin");
    BuildPack(pack, Entries({{"A", 1000}, {"A", 1000}, {"A", 1000}}));
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>", "delay_ms": 300})", StatusBody("true", 10));
    const int h = Start(pack, "A");
    ASSERT_GE(h, 0);
    std::set<int> seen;
    Status s = Poll(h);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (s.progress != 100 && Clock::now() < deadline) {
        seen.insert(s.progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = Poll(h);
    }
    EXPECT_TRUE(seen.count(3)) << "10 / 3 truncated";
    EXPECT_TRUE(seen.count(36)) << "(10 + 100) / 3 truncated";
    EXPECT_TRUE(seen.count(70)) << "(10 + 200) / 3";
    EXPECT_EQ(KV_StopUpgrade(h), 0);
}

TEST_F(Upgrade, EarlyRefusalOfASingleStreamFailsTheStart)
{
    const std::string pack = Path("single.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"IPC\", \"body\": 300000");
    Routes(R"({"method": "PUT", "path": "/upgrade", "status": 400, "early": true, "body": ")" + Refusal("badDevType") +
           "\"}");
    EXPECT_EQ(Start(pack, "IPC"), -1);
    EXPECT_EQ(KV_GetLastError(), 7029);
}

// The second sub-package is refused after its data: its state stays, the third still goes,
// and the progress still ends at 100.
TEST_F(Upgrade, LateRefusalOfOneSubPackageKeepsItsStateAndSendsTheRest)
{
    const std::string pack = Path("multi.bin");
    BuildPack(pack, Entries({{"A", 2000}, {"A", 3000}, {"A", 4000}}));
    // One line: the control channel takes a command per line.
    Routes(R"({"method": "PUT", "path": "/upgrade", "times": 1, "body": "<ok/>"}, )"
           R"({"method": "PUT", "path": "/upgrade", "times": 1, "status": 400, "body": ")" +
           Refusal("badVersion") + R"("}, {"method": "PUT", "path": "/upgrade", "body": "<ok/>"})");
    const int h = Start(pack, "A");
    ASSERT_GE(h, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    Status s = Poll(h);
    while (s.progress != 100 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = Poll(h);
    }
    EXPECT_EQ(s.state, 8);
    EXPECT_EQ(s.progress, 100);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    EXPECT_EQ(Puts().size(), 3u);
}

TEST_F(Upgrade, DoubleBackSendsAMultiPackageWhole)
{
    const std::string pack = Path("multi.bin");
    BuildPack(pack, Entries({{"A", 2000}, {"B", 3000}}));
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>"})");
    const int h = Start(pack, "A_sptDoubleBack");
    ASSERT_GE(h, 0);
    EXPECT_EQ(WaitEnd(h).progress, 100);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    const std::vector<std::string> puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(BodyOf(puts[0]), ReadAll(pack));
}

// A zip with an empty device type goes whole and unchanged; with a device type its firm pack is
// extracted, sent, and the temporary file is gone once the upgrade is stopped.
TEST_F(Upgrade, ZipPackagesWithAndWithoutDeviceType)
{
    const std::string pack = Path("fw.bin");
    BuildPack(pack, Entries({{"A", 4000}}));
    const std::string zip = Path("fw.zip");
    Shell(Python() + " -c " +
          Quote("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED); "
                "z.write(sys.argv[2], 'fw.bin'); z.close()") +
          " " + Quote(zip) + " " + Quote(pack));
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>"})");

    int h = Start(zip, "");
    ASSERT_GE(h, 0);
    EXPECT_EQ(WaitEnd(h).progress, 100);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    std::vector<std::string> puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(BodyOf(puts[0]), ReadAll(zip));

    ASSERT_TRUE(sim->ClearRequests());
    h = Start(zip, "A");
    ASSERT_GE(h, 0);
    EXPECT_EQ(WaitEnd(h).progress, 100);
    EXPECT_EQ(Shell("ls " + Quote(dir) + " | grep -c tmpUpgrade || true"), "1\n") << "kept until the stop";
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    EXPECT_EQ(Shell("ls " + Quote(dir) + " | grep -c tmpUpgrade || true"), "0\n");
    puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(BodyOf(puts[0]), ReadAll(pack).substr(64 + 44)) << "the one sub-package of the extracted pack";
}

// A stop while the device still reads the data: the sending ends within about a second, and
// the handle is free.
// The device answers while the body is still going, its answer head in two writes 400 ms
// apart: the first part is already waiting when the sending looks for an answer after a piece,
// and the rest comes later. The answer is read whole: a refusal ends the sending with its own
// state; an acceptance with data still to go decides nothing, so every byte is still sent and
// the answer after the data (here a refusal) gives the state.
TEST_F(Upgrade, AnAnswerHeadSplitWhileTheBodyGoesIsReadWhole)
{
    KvSetTimeForTest(KvTime::UpgradeEarlyAnswerMs, 100);
    // Far more than the socket buffers hold: the sending is held up until the device reads.
    const std::string pack = Path("stream.bin");
    {
        std::ofstream out(pack, std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < 24; ++i)
            out << block;
    }
    struct Case {
        std::string first, rest; // the two writes of the answer
        std::string after;       // the steps after them
        int state, progress;
    };
    const std::string refusal = Refusal("badVersion");
    const std::string refusalAnswer = "HTTP/1.1 403 Forbidden\\r\\nContent-Length: " +
                                      std::to_string(refusal.size() - 2) /* two escaped quotes */ + "\\r\\n\\r\\n" +
                                      refusal;
    const Case cases[] = {
        {"HTTP/1.1 403 Forbidden\\r\\nContent-Ty",
         "pe: application/xml\\r\\nContent-Length: " + std::to_string(refusal.size() - 2) + "\\r\\n\\r\\n" + refusal,
         "", 8, 0},
        {"HTTP/1.1 200 OK\\r\\nContent-Len", "gth: 5\\r\\n\\r\\n<ok/>",
         R"({"read_body": true}, {"send": ")" + refusalAnswer + R"("}, )", 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        RawServer raw;
        // Connection 0 is the upgrade's PUT (made before the status thread starts); the status
        // requests get the last list.
        const std::string script = R"({"connections": [[{"head_only": true}, {"sleep": 0.5}, {"send": ")" + c.first +
                                   R"("}, {"drain": 0.4}, {"send": ")" + c.rest + R"("}, )" + c.after +
                                   R"({"hold": true}],
                                 [{"read_head": true}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: )" +
                                   std::to_string(StatusBody("false", 0).size()) + R"(\r\n\r\n)" +
                                   StatusBody("false", 0) + R"("}]]})";
        ASSERT_TRUE(raw.Start(script)) << raw.Error();
        const int h = KV_StartUpgrade(raw.Url("/upgrade").c_str(), raw.Url("/status").c_str(), nullptr, pack.c_str(),
                                      nullptr, 0);
        ASSERT_GE(h, 0) << KV_GetLastError();
        const Status s = WaitEnd(h);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.progress, c.progress);
        EXPECT_EQ(KV_StopUpgrade(h), 0);
        EXPECT_EQ(HeaderOf(raw.Request(0), "Content-Length"), std::to_string(24 << 20));
    }
}

// The device accepts each request head at once, before any data, then reads the data and
// answers again. That first acceptance is only a go-ahead: every byte of the single stream, and
// of each sub-package, is still sent, and the answer after the data gives the state.
TEST_F(Upgrade, AnAcceptanceBeforeTheDataDecidesNothing)
{
    KvSetTimeForTest(KvTime::UpgradeStatusIntervalMs, 60000); // no status requests: one PUT a connection
    const std::string refusal = Refusal("badVersion");
    const std::string accepted = R"(HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<ok/>)";
    const std::string refused = R"(HTTP/1.1 403 Forbidden\r\nContent-Length: )" +
                                std::to_string(refusal.size() - 2) /* two escaped quotes */ + R"(\r\n\r\n)" + refusal;
    struct Case {
        const char* name;
        std::string spec;
        const char* type;
        const std::string& after; // the answer after the data
        int state, progress;
    };
    const std::string single = "\"kind\": \"single\", \"name\": \"IPC\", \"body\": 500000";
    const std::string multi = Entries({{"A", 300000}, {"A", 200000}});
    const Case cases[] = {
        {"single stream, accepted after the data", single, "IPC", accepted, 0, 100},
        {"single stream, refused after the data", single, "IPC", refused, 8, 0},
        {"two sub-packages, accepted after the data", multi, "A", accepted, 0, 100},
        {"two sub-packages, refused after the data", multi, "A", refused, 8, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pack = Path("early.bin");
        const Built built = BuildPack(pack, c.spec);
        RawServer raw;
        ASSERT_TRUE(raw.Start(R"({"connections": [[{"head_only": true},
            {"send": "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"}, {"sleep": 0.1}, {"send": "go!"},
            {"read_body": true}, {"send": ")" +
                              c.after + R"("}, {"hold": true}]]})"))
            << raw.Error();
        const int h = KV_StartUpgrade(raw.Url("/upgrade").c_str(), raw.Url("/status").c_str(), nullptr, pack.c_str(),
                                      c.type, 0);
        ASSERT_GE(h, 0) << KV_GetLastError();
        // A refused sub-package is followed by the next one: those end at progress 100.
        const bool whole = std::string(c.type) == "IPC";
        Status s = WaitEnd(h);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!whole && s.progress != 100 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s = Poll(h);
        }
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.progress, c.progress);
        EXPECT_EQ(KV_StopUpgrade(h), 0);
        const std::string content = ReadAll(pack);
        std::vector<std::pair<long long, long long>> parts = built.parts;
        if (whole)
            parts = {{0, static_cast<long long>(content.size())}};
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string put = raw.Request(int(i));
            EXPECT_EQ(HeaderOf(put, "Content-Length"), std::to_string(parts[i].second)) << "request " << i;
            EXPECT_EQ(BodyOf(put).size(), size_t(parts[i].second)) << "bytes the device received, request " << i;
            EXPECT_TRUE(BodyOf(put) == content.substr(size_t(parts[i].first), size_t(parts[i].second)))
                << "request " << i;
        }
        EXPECT_EQ(raw.Request(int(parts.size())), "") << "no other request";
    }
}

// Twelve threads poll the status of a handle while it is started and stopped over and over:
// each poll sees the session whole or the bad-handle answer, never a freed session
// (ThreadSanitizer and AddressSanitizer watch the reads).
TEST_F(Upgrade, StatusPollsRacingStops)
{
    KvSetTimeForTest(KvTime::UpgradeStatusIntervalMs, 60000);
    const std::string pack = Path("race.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"IPC\", \"body\": 1000");
    RawServer raw;
    ASSERT_TRUE(raw.Start(R"({"connections": [[{"head_only": true},
        {"send": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {"hold": true}]]})"))
        << raw.Error();
    const std::string url = raw.Url("/upgrade"), statusUrl = raw.Url("/status");
    const QueryRace r = RaceQueriesWithStops(
        30, 12, [&] { return KV_StartUpgrade(url.c_str(), statusUrl.c_str(), nullptr, pack.c_str(), "IPC", 0); },
        [](int h) { return KV_StopUpgrade(h) == 0; },
        [](int h) {
            int state = -1, progress = -1;
            const int result = KV_UpgradeStatus(h, &state, &progress);
            return result == -1 || (result == 0 && state >= 0 && state <= 9 && progress >= 0 && progress <= 100);
        });
    EXPECT_EQ(r.unsound, 0);
    EXPECT_EQ(r.started, 30);
    EXPECT_EQ(r.failedStops, 0);
}

TEST_F(Upgrade, StopWhileSendingEndsPromptly)
{
    const std::string pack = Path("big.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"\", \"body\": 3000000");
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>", "read_rate": 200000})");
    const int h = Start(pack, "any");
    ASSERT_GE(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Poll(h).state, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2500);
    EXPECT_EQ(KV_UpgradeStatus(h, nullptr, nullptr), -1);
    EXPECT_EQ(KV_StopUpgrade(h), -1);
}

// Four status requests in a row that fail end the upgrade as failed; "upgrading" other than
// "true" leaves the progress alone.
TEST_F(Upgrade, StatusAnswersThatFailOrSayNotUpgrading)
{
    const std::string pack = Path("single.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"\", \"body\": 1000");
    ASSERT_TRUE(sim->SetRoutes(R"([{"method": "PUT", "path": "/upgrade", "body": "<ok/>", "delay_ms": 3000}])"));
    int h = Start(pack, "x");
    ASSERT_GE(h, 0);
    const Status s = WaitEnd(h, 5000);
    EXPECT_EQ(s.state, 1) << "the status URL answers 404 every time";
    EXPECT_EQ(KV_StopUpgrade(h), 0);

    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>", "delay_ms": 600})", StatusBody("false", 40));
    h = Start(pack, "x");
    ASSERT_GE(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Poll(h).progress, 0);
    EXPECT_EQ(WaitEnd(h).progress, 100);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
}

TEST_F(Upgrade, BadArgumentsAndHandles)
{
    const std::string url = sim->Url("/upgrade");
    const struct {
        const char* url;
        const char* status;
        const char* path;
        int error;
    } cases[] = {
        {nullptr, "s", "p", 5},    {url.c_str(), nullptr, "p", 5},          {url.c_str(), "s", nullptr, 5},
        {url.c_str(), "s", "", 5}, {url.c_str(), "s", "/no/such/file", 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KV_StartUpgrade(c.url, c.status, nullptr, c.path, "A", 0), -1);
        EXPECT_EQ(KV_GetLastError(), c.error) << (c.path ? c.path : "NULL");
    }
    // A folder with no device type is not searched: it cannot be opened as a file.
    EXPECT_EQ(Start(dir, ""), -1);
    EXPECT_EQ(KV_GetLastError(), 10);
    // A folder searched for a type it has no package for.
    EXPECT_EQ(Start(dir, "A"), -1);

    int state = 0, progress = 0;
    for (int h : {-1, 16, 3})
        EXPECT_EQ(KV_UpgradeStatus(h, &state, &progress), -1) << h;
    EXPECT_EQ(KV_StopUpgrade(-1), -1);
    EXPECT_EQ(KV_StopUpgrade(16), -1);

    const std::string pack = Path("single.bin");
    BuildPack(pack, "\"kind\": \"single\", \"name\": \"\", \"body\": 1000");
    Routes(R"({"method": "PUT", "path": "/upgrade", "body": "<ok/>", "delay_ms": 500})");
    const int h = Start(pack, "x");
    ASSERT_GE(h, 0);
    EXPECT_EQ(KV_UpgradeStatus(h, nullptr, &progress), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    EXPECT_EQ(KV_UpgradeStatus(h, &state, nullptr), -1);
    EXPECT_EQ(KV_StopUpgrade(h), 0);
}

} // namespace
