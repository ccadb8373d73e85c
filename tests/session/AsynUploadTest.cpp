// Asynchronous uploads end to end through the exports: the simulator answers the body,
// refuses early, stays silent, and serves a scripted status URL; nginx stores a DAV PUT.
#include "TransferSupport.h"

#include "common/Peers.h"
#include "common/QueryRace.h"
#include "common/RawServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace xfertest;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

// The upload answer text as the host reads it through a live handle.
std::string Info(int handle)
{
    std::vector<char> out(KV_UPLOAD_ERROR_INFO_SIZE, 'x');
    if (KV_GetUploadErrorInfo(handle, out.data()) != 0)
        return "<no handle>";
    return std::string(out.data());
}

std::string LastUploadField(DevSim& sim, const char* key)
{
    const std::string json = Uploads(sim);
    const size_t last = json.rfind("\"method\"");
    return last == std::string::npos ? std::string() : JsonField(json, key, last);
}

bool LastUploadClosed(DevSim& sim)
{
    const std::string json = Uploads(sim);
    const size_t last = json.rfind("\"method\"");
    return last != std::string::npos && json.find("\"closed\": true", last) != std::string::npos;
}

class AsynUploadSim : public SimSuite {
protected:
    void SetUp() override
    {
        SimSuite::SetUp();
        KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 200);
        KvSetTimeForTest(KvTime::UploadStatusPeriodMs, 100);
    }
};

} // namespace

// Without a status URL: the body goes unchanged, the answer becomes the text.
TEST_F(AsynUploadSim, AnswerWithoutStatusUrl)
{
    ASSERT_TRUE(SetTransfer(*sim, "/a", R"({"kind": "upload", "body": "<done/>"})"));
    const std::string data = RandomText(123457, 31);
    const std::string file = WriteTemp("async.bin", data);
    const int h = KV_StartAsynUpload(sim->Url("/a?security=1&iv=00&key=11").c_str(), nullptr, nullptr, file.c_str(),
                                     nullptr, 0);
    ASSERT_GE(h, 0) << KV_GetLastError();
    ASSERT_TRUE(WaitFor([&] { return Info(h) == "<done/>"; }));
    // Sent unchanged: this upload reads no security parameters.
    EXPECT_EQ(Unbase64(LastUploadField(*sim, "body_b64")), data);
    EXPECT_EQ(LastUploadField(*sim, "target"), "/a?security=1&iv=00&key=11");
    EXPECT_EQ(KV_GetLastError(), kUntouched);
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
    EXPECT_EQ(KV_StopAsynUpload(h), -1);
    EXPECT_EQ(Info(h), "<no handle>");

    // A file of 0 bytes: "Content-Length" 0, no body, the answer (after the early wait) arrives.
    const std::string empty = WriteTemp("async-empty.bin", "");
    ASSERT_TRUE(
        SetTransfer(*sim, "/z", R"({"kind": "upload", "status": 500, "body": "<zero/>", "body_delay_ms": 400})"));
    const int z = KV_StartAsynUpload(sim->Url("/z").c_str(), "", nullptr, empty.c_str(), "text/plain", 0);
    ASSERT_GE(z, 0);
    ASSERT_TRUE(WaitFor([&] { return Info(z) == "<zero/>"; }));
    EXPECT_TRUE(WaitFor([&] { return KV_GetLastError() == KV_ERROR_NETWORK_RECV_ERROR; }));
    EXPECT_EQ(KV_StopAsynUpload(z), 0);
}

// The status URL is asked while the answer is outstanding; once the upload's answer is
// stored, no status answer replaces it.
TEST_F(AsynUploadSim, StatusPolling)
{
    ASSERT_TRUE(SetTransfer(*sim, "/slow", R"({"kind": "upload", "body": "<final/>", "body_delay_ms": 1200})"));
    ASSERT_TRUE(SetTransfer(
        *sim, "/status", R"({"kind": "status", "answers": [[200, "<p>10</p>"], [200, "<p>50</p>"], [404, "<nf/>"]]})"));
    const std::string file = WriteTemp("status.bin", RandomText(20000, 32));
    const int h = KV_StartAsynUpload(sim->Url("/slow").c_str(), sim->Url("/status").c_str(), nullptr, file.c_str(),
                                     nullptr, 0);
    ASSERT_GE(h, 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(WaitFor([&] {
        const std::string t = Info(h);
        if (seen.empty() || seen.back() != t)
            seen.push_back(t);
        return t == "<final/>";
    }));
    // The status answers came in order, the 404 one counted as an answer.
    std::string order;
    for (const auto& t : seen)
        order += t;
    EXPECT_NE(order.find("<p>10</p><p>50</p><nf/>"), std::string::npos) << order;
    const int requests = sim->RequestCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Info(h), "<final/>");
    EXPECT_EQ(sim->RequestCount(), requests);
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
}

// A status URL that cannot be reached: the fourth failure in a row ends the upload without
// its answer.
TEST_F(AsynUploadSim, UnreachableStatusUrlEndsTheUpload)
{
    ASSERT_TRUE(SetTransfer(*sim, "/hang", R"({"kind": "upload", "silent": true})"));
    const std::string file = WriteTemp("hang.bin", RandomText(1000, 33));
    const int h = KV_StartAsynUpload(sim->Url("/hang").c_str(), "http://127.0.0.1:1/status", nullptr, file.c_str(),
                                     nullptr, 0);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(WaitFor([&] { return LastUploadClosed(*sim); }, 5000));
    EXPECT_EQ(Info(h), "");
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
}

// A stop while the answer is awaited ends the wait at once and frees the handle.
TEST_F(AsynUploadSim, StopWhileWaitingForTheAnswer)
{
    ASSERT_TRUE(SetTransfer(*sim, "/wait", R"({"kind": "upload", "silent": true})"));
    const std::string file = WriteTemp("wait.bin", RandomText(50000, 34));
    const int h = KV_StartAsynUpload(sim->Url("/wait").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitFor([&] { return LastUploadField(*sim, "body_b64").size() > 60000; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
    EXPECT_LT(Millis(t0), 500);
    EXPECT_EQ(Info(h), "<no handle>");
    EXPECT_TRUE(WaitFor([&] { return LastUploadClosed(*sim); }));
}

// An early refusal: -1 with the device's code; the start cleared the text and stored nothing.
TEST_F(AsynUploadSim, EarlyRefusal)
{
    ASSERT_TRUE(SetTransfer(*sim, "/live", R"({"kind": "upload", "silent": true})"));
    ASSERT_TRUE(SetTransfer(*sim, "/b", R"({"kind": "upload", "body": "<b/>"})"));
    ASSERT_TRUE(SetTransfer(
        *sim, "/no",
        R"({"kind": "upload", "early_status": 403, "early_body": "<ResponseStatus><subStatusCode>lowPrivilege</subStatusCode></ResponseStatus>"})"));
    const std::string file = WriteTemp("early.bin", RandomText(5000, 35));
    const int live = KV_StartAsynUpload(sim->Url("/live").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
    ASSERT_GE(live, 0);
    const int b = KV_StartAsynUpload(sim->Url("/b").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(WaitFor([&] { return Info(live) == "<b/>"; }));
    EXPECT_EQ(KV_StartAsynUpload(sim->Url("/no").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0), -1);
    EXPECT_EQ(KV_GetLastError(), 403);
    EXPECT_EQ(Info(live), "");
    EXPECT_EQ(KV_StopAsynUpload(b), 0);
    EXPECT_EQ(KV_StopAsynUpload(live), 0);
}

TEST_F(AsynUploadSim, RefusedArguments)
{
    const std::string file = WriteTemp("args.bin", "x");
    const std::string huge = MakeTwoGibibyteFile("async-huge.bin");
    const std::string url = sim->Url("/x");
    const struct {
        const char* name;
        const char* url;
        const char* file;
        int code;
    } cases[] = {
        {"no URL", nullptr, file.c_str(), KV_ERROR_PARAMETER},
        {"no file", url.c_str(), nullptr, KV_ERROR_PARAMETER},
        {"empty file name", url.c_str(), "", KV_ERROR_PARAMETER},
        {"missing file", url.c_str(), "/nonexistent/x.bin", KV_ERROR_OPEN_FILE},
        {"2 GiB", url.c_str(), huge.c_str(), KV_ERROR_READ_FILE},
    };
    for (const auto& c : cases) {
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_StartAsynUpload(c.url, nullptr, nullptr, c.file, nullptr, 0), -1) << c.name;
        EXPECT_EQ(KV_GetLastError(), c.code) << c.name;
    }
    unlink(huge.c_str());
    EXPECT_EQ(KV_StopAsynUpload(-1), -1);
    EXPECT_EQ(KV_StopAsynUpload(64), -1);
    char out[16];
    EXPECT_EQ(KV_GetUploadErrorInfo(5, out), -1);

    ASSERT_TRUE(SetTransfer(*sim, "/x", R"({"kind": "upload", "silent": true})"));
    const int h = KV_StartAsynUpload(url.c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
    ASSERT_GE(h, 0);
    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_GetUploadErrorInfo(h, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
}

// The device accepts the head before the body (its short answer's body a moment later), then
// reads the body and answers again: the first answer is not the upload's answer; every byte is
// sent, and the text is the answer after the body.
TEST(AsynUploadHeadAcceptedFirst, TheAnswerAfterTheBodyIsKept)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 300);
    const std::string content = RandomText(200000, 11);
    const std::string file = WriteTemp("afirst.bin", content);
    for (const std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored",
                                     "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nbusy"}) {
        SCOPED_TRACE(answer.substr(0, 12));
        const std::string text = answer.substr(answer.find("\r\n\r\n") + 4);
        RawServer raw;
        ASSERT_TRUE(raw.Start(AcceptHeadFirstScript(answer))) << raw.Error();
        const int h = KV_StartAsynUpload(raw.Url("/first").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
        ASSERT_GE(h, 0) << KV_GetLastError();
        EXPECT_TRUE(WaitFor([&] { return Info(h) == text; })) << Info(h);
        EXPECT_EQ(KV_StopAsynUpload(h), 0);
        const std::string body = RequestBody(raw.Request(0));
        EXPECT_EQ(body.size(), content.size()) << "bytes the device received";
        EXPECT_TRUE(body == content);
    }
    KvResetTimesForTest();
}

// Twelve threads read the answer text through a handle while it is started and stopped over
// and over: each read gets the text or the bad-handle answer, never a freed session
// (ThreadSanitizer and AddressSanitizer watch the reads).
TEST(AsynUploadHandles, TextReadsRacingStops)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 300);
    const std::string file = WriteTemp("arace.bin", RandomText(1000, 12));
    RawServer raw;
    ASSERT_TRUE(raw.Start(R"({"connections": [[{"head_only": true},
        {"send": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {"hold": true}]]})"))
        << raw.Error();
    const std::string url = raw.Url("/race");
    const QueryRace r = RaceQueriesWithStops(
        30, 12, [&] { return KV_StartAsynUpload(url.c_str(), nullptr, nullptr, file.c_str(), nullptr, 0); },
        [](int h) { return KV_StopAsynUpload(h) == 0; },
        [](int h) {
            std::vector<char> out(KV_UPLOAD_ERROR_INFO_SIZE);
            const int result = KV_GetUploadErrorInfo(h, out.data());
            return result == -1 || result == 0;
        });
    EXPECT_EQ(r.unsound, 0);
    EXPECT_EQ(r.started, 30);
    EXPECT_EQ(r.failedStops, 0);
    KvResetTimesForTest();
}

// Many uploads with status threads at once, their texts read and their handles stopped from
// other threads while they run.
TEST_F(AsynUploadSim, ConcurrentUploadsAndReaders)
{
    ASSERT_TRUE(SetTransfer(*sim, "/c", R"({"kind": "upload", "body": "<c/>", "body_delay_ms": 150})"));
    ASSERT_TRUE(SetTransfer(*sim, "/cs", R"({"kind": "status", "answers": [[200, "<s/>"]]})"));
    const std::string file = WriteTemp("conc-async.bin", RandomText(40000, 36));
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const int h = KV_StartAsynUpload(sim->Url("/c").c_str(), sim->Url("/cs").c_str(), nullptr, file.c_str(),
                                                 nullptr, 0);
                if (h < 0)
                    continue;
                ++started;
                for (int k = 0; k < 10; ++k) {
                    const std::string info = Info(h);
                    EXPECT_TRUE(info.empty() || info == "<c/>" || info == "<s/>") << info;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (t % 3)));
                }
                EXPECT_EQ(KV_StopAsynUpload(h), 0);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(started.load(), 24);
}

TEST(AsynUploadPeers, NginxStoresWhatWasSent)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 200);
    kvpeers::NginxPeer nginx;
    KV_PEER_START_OR_SKIP(nginx, nginx.Start("location /up/ { dav_methods PUT; client_max_body_size 0; }"));
    mkdir((nginx.Dir() + "/www/up").c_str(), 0755);
    const std::string data = RandomText(2 * 1024 * 1024 + 3, 37);
    const std::string file = WriteTemp("nginx-async.bin", data);
    const int h = KV_StartAsynUpload(nginx.Url("/up/a.bin").c_str(), nullptr, nullptr, file.c_str(), nullptr, 0);
    ASSERT_GE(h, 0) << KV_GetLastError();
    const std::string stored = nginx.Dir() + "/www/up/a.bin";
    ASSERT_TRUE(WaitFor([&] { return FileSize(stored) == static_cast<long long>(data.size()); }));
    EXPECT_EQ(KV_StopAsynUpload(h), 0);
    EXPECT_EQ(Sha256(kvpeers::ReadText(stored)), Sha256(data));
    KvResetTimesForTest();
}
