// Uploads and configuration imports end to end through the exports: nginx and lighttpd store
// what they receive with DAV PUT (compared with the original), the simulator refuses early,
// answers after the body or stays silent, and records the URL it saw. Encrypted bodies are
// read back with `openssl enc -d -nopad` and Python's base64.
#include "TransferSupport.h"

#include "common/Peers.h"
#include "common/RawServer.h"
#include "runtime/OsaTestHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace xfertest;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kIvHex[] = "0f0e0d0c0b0a09080706050403020100";

// The original bytes of an encrypted body, read by the independent tools.
std::string DecryptWithTools(const std::string& body, const std::string& keyHex = kKeyHex)
{
    static int counter = 0;
    const std::string in = TempPath("enc" + std::to_string(++counter) + ".bin");
    kvpeers::WriteText(in, body);
    return kvpeers::Capture("openssl enc -d -aes-128-cbc -nopad -K " + keyHex + " -iv " + kIvHex + " -in " + in +
                            " | /usr/bin/python3 " KV_SOURCE_DIR "/tests/codec/content_oracle.py decode");
}

std::string SecureQuery(int security, const std::string& keyHex = kKeyHex)
{
    return "?security=" + std::to_string(security) + "&iv=" + kIvHex + "&key=" + keyHex;
}

std::string ImportInfo()
{
    std::vector<char> out(KV_IMPORT_ERROR_INFO_SIZE, 'x');
    EXPECT_EQ(KV_GetIpcImportErrorInfo(out.data()), 0);
    return std::string(out.data());
}

// The body and headers of the last upload the simulator received.
struct Received {
    std::string target, contentType, contentLength, body;
};
Received LastUpload(DevSim& sim)
{
    const std::string json = Uploads(sim);
    Received r;
    const size_t last = json.rfind("\"method\"");
    if (last == std::string::npos)
        return r;
    r.target = JsonField(json, "target", last);
    r.body = Unbase64(JsonField(json, "body_b64", last));
    for (const char* name : {"Content-Type", "Content-Length"}) {
        const std::string key = std::string("[\"") + name + "\", \"";
        const size_t p = json.find(key, last);
        if (p != std::string::npos) {
            const size_t v = p + key.size();
            (name[8] == 'T' ? r.contentType : r.contentLength) = json.substr(v, json.find('"', v) - v);
        }
    }
    return r;
}

class UploadSim : public SimSuite {
protected:
    void SetUp() override
    {
        SimSuite::SetUp();
        // The early wait only delays these tests: a short one keeps them fast.
        KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 200);
    }
};

const char kOkAnswer[] = "<?xml version=\"1.0\"?><ResponseStatus><statusCode>1</statusCode>"
                         "<subStatusCode>ok</subStatusCode></ResponseStatus>";
const char kBadParameters[] = "<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode>"
                              "<subStatusCode>badParameters</subStatusCode></ResponseStatus>";
const char kLowPrivilege[] = "<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode>"
                             "<subStatusCode>lowPrivilege</subStatusCode></ResponseStatus>";

} // namespace

// The content type by extension, and the host's own type sent as it stands.
TEST_F(UploadSim, ContentTypes)
{
    ASSERT_TRUE(SetTransfer(*sim, "/up", std::string(R"({"kind": "upload", "body": )") + Json(kOkAnswer) + "}"));
    mkdir(TempPath("fw.old").c_str(), 0755);
    const struct {
        std::string file;
        const char* given;
        const char* sent;
    } cases[] = {
        {"CONFIG.XML", nullptr, "application/xml"},
        {"a.png", nullptr, "image/png"},
        {"b.JPG", nullptr, "image/jpeg"},
        {"c.bmp", nullptr, "image/bmp"},
        {"photo.jpeg", nullptr, "application/octet-stream"},
        {"fw.old/readme", nullptr, "application/octet-stream"},
        {"d.xml", "text/plain", "text/plain"},
        {"e.xml", "", ""},
    };
    for (const auto& c : cases) {
        const std::string path = WriteTemp(c.file, "<c/>");
        ASSERT_EQ(KV_Upload(sim->Url("/up").c_str(), nullptr, path.c_str(), c.given, 0), 0) << c.file;
        EXPECT_EQ(LastUpload(*sim).contentType, c.sent) << c.file;
    }
    const std::string cfg = WriteTemp("import.xml", "<Config/>");
    ASSERT_EQ(KV_ImportDeviceConfig(sim->Url("/up").c_str(), nullptr, cfg.c_str()), 0);
    const Received r = LastUpload(*sim);
    EXPECT_EQ(r.contentType, "application/xml");
    EXPECT_EQ(r.contentLength, "9");
    EXPECT_EQ(r.body, "<Config/>");
    EXPECT_EQ(ImportInfo(), kOkAnswer);
}

// The security parameters: with a key read from the URL the body is the encrypted format
// (whatever the key's bytes, a zero first byte included); without one the file goes as it is.
// Either way the device never sees "&key=".
TEST_F(UploadSim, EncryptedAndPlainBodies)
{
    ASSERT_TRUE(SetTransfer(*sim, "/sec", R"({"kind": "upload", "body": "<ok/>"})"));
    const std::string zeroKey = "00" + std::string(kKeyHex + 2);
    const struct {
        int size;
        std::string query;
        std::string keyHex;
        bool encrypted;
    } cases[] = {
        {60, SecureQuery(1), kKeyHex, true},
        {12, SecureQuery(1), kKeyHex, true},
        {100000, SecureQuery(1), kKeyHex, true},
        {500, SecureQuery(1, zeroKey), zeroKey, true},
        {500, SecureQuery(0), kKeyHex, false},
        {500, "?security=1&iv=" + std::string(kIvHex) + "&key=12", kKeyHex, false},
    };
    for (const auto& c : cases) {
        const std::string data = RandomText(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        const std::string path = WriteTemp("sec.bin", data);
        ASSERT_EQ(KV_Upload((sim->Url("/sec") + c.query).c_str(), nullptr, path.c_str(), nullptr, 0), 0) << c.query;
        const Received r = LastUpload(*sim);
        EXPECT_EQ(r.target, "/sec" + c.query.substr(0, c.query.find("&key="))) << c.query;
        EXPECT_EQ(r.contentLength, std::to_string(r.body.size()));
        if (c.encrypted) {
            EXPECT_EQ(r.body.size() % 16, 0u);
            EXPECT_EQ(DecryptWithTools(r.body, c.keyHex), data) << c.size;
        } else {
            EXPECT_EQ(r.body, data) << c.query;
        }
    }
    // 60 bytes: 80 characters and CR LF, padded to 96; 12 bytes: 16 characters, no padding.
    const std::string path = WriteTemp("sixty.bin", std::string(60, 'a'));
    ASSERT_EQ(KV_Upload((sim->Url("/sec") + SecureQuery(1)).c_str(), nullptr, path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(LastUpload(*sim).body.size(), 96u);
}

// The device's answers: an early refusal before the body, a refusal after it, silence.
TEST_F(UploadSim, DeviceAnswers)
{
    const std::string file = WriteTemp("ans.bin", RandomText(300000, 9));
    ASSERT_TRUE(SetTransfer(*sim, "/ok", std::string(R"({"kind": "upload", "body": )") + Json(kOkAnswer) + "}"));
    ASSERT_EQ(KV_Upload(sim->Url("/ok").c_str(), nullptr, file.c_str(), nullptr, 0), 0);
    EXPECT_EQ(ImportInfo(), kOkAnswer);

    // Early 403 naming lowPrivilege: about one early wait, the import answer keeps its text.
    ASSERT_TRUE(SetTransfer(*sim, "/early",
                            std::string(R"({"kind": "upload", "early_status": 403, "early_body": )") +
                                Json(kLowPrivilege) + "}"));
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 1000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_Upload(sim->Url("/early").c_str(), nullptr, file.c_str(), nullptr, 0), -1);
    EXPECT_LT(Millis(t0), 1500);
    EXPECT_EQ(KV_GetLastError(), 403);
    EXPECT_EQ(ImportInfo(), kOkAnswer);
    char text[1024] = {};
    ASSERT_EQ(KV_GetHTTPErrorInfo(text, sizeof text - 1), 0);
    EXPECT_NE(std::string(text).find("lowPrivilege"), std::string::npos);
    EXPECT_EQ(LastUpload(*sim).body.size(), 0u);

    // 500 after the body with badParameters: the answer is kept and becomes the error.
    ASSERT_TRUE(SetTransfer(*sim, "/bad",
                            std::string(R"({"kind": "upload", "status": 500, "body": )") + Json(kBadParameters) + "}"));
    EXPECT_EQ(KV_Upload(sim->Url("/bad").c_str(), nullptr, file.c_str(), nullptr, 0), -1);
    EXPECT_EQ(KV_GetLastError(), 7014);
    EXPECT_EQ(ImportInfo(), kBadParameters);
    EXPECT_EQ(LastUpload(*sim).body.size(), 300000u);

    // No answer after the body: the answer wait ends the call.
    ASSERT_TRUE(SetTransfer(*sim, "/silent", R"({"kind": "upload", "silent": true})"));
    KvSetTimeForTest(KvTime::UploadAnswerWaitMs, 300);
    SetSDKLastError(kUntouched);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_Upload(sim->Url("/silent").c_str(), nullptr, file.c_str(), nullptr, 0), -1);
    EXPECT_LT(Millis(t0), 3000);
    EXPECT_EQ(KV_GetLastError(), kUntouched);
    EXPECT_EQ(ImportInfo(), kBadParameters);
}

// Removes the sends' cut however the case ends.
struct SendCut {
    SendCut(int64_t n, bool fail) { OsaTestCutSends(n, fail); }
    ~SendCut() { OsaTestCutSends(-1, false); }
};

// The connection fails part-way through the body while the device's answer still arrives: the
// socket refuses every send once the head and the first body bytes have gone (the device has
// read those bytes before it answers). The answer decides the result; the failed step's 17
// stays unless a refusal names its own code.
TEST(UploadBodyFails, TheAnswerStillDecides)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 200);
    const std::string file = WriteTemp("cut.bin", RandomText(300000, 5));
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                                std::to_string(std::strlen(kLowPrivilege)) + "\r\n\r\n" + kLowPrivilege;
    struct Case {
        int bodyBytes; // body bytes that go before the sends fail
        std::string answer;
        int result, lastError;
        std::string info;
    };
    const Case cases[] = {
        {1, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted", 0, KV_ERROR_NETWORK_SEND_ERROR, "accepted"},
        {65536, "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\ncreated", 0, KV_ERROR_NETWORK_SEND_ERROR, "created"},
        {65536, refusal, -1, 403, kLowPrivilege},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 12) + " after " + std::to_string(c.bodyBytes) + " body bytes");
        const std::string answer = JsonWire(c.answer);
        RawServer raw;
        // Connection 0 measures the request head (the same on both, port included); connection 1
        // is the one whose sends fail.
        const std::string script =
            R"({"connections": [[{"read_head": true}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}],
                                 [{"head_only": true}, {"read": )" +
            std::to_string(c.bodyBytes) + R"(}, {"send": )" + answer + R"(}, {"hold": true}]]})";
        ASSERT_TRUE(raw.Start(script)) << raw.Error();
        const std::string url = raw.Url("/cut");
        ASSERT_EQ(KV_Upload(url.c_str(), nullptr, file.c_str(), nullptr, 0), 0);
        const std::string first = raw.Request(0);
        const size_t headLength = first.find("\r\n\r\n") + 4;
        ASSERT_EQ(first.size(), headLength + 300000);

        SetSDKLastError(kUntouched);
        {
            SendCut cut(static_cast<int64_t>(headLength) + c.bodyBytes, true);
            EXPECT_EQ(KV_Upload(url.c_str(), nullptr, file.c_str(), nullptr, 0), c.result);
        }
        EXPECT_EQ(KV_GetLastError(), c.lastError);
        EXPECT_EQ(ImportInfo(), c.info);
        EXPECT_EQ(raw.Request(1).size(), headLength) << "the second request's head as it went";
    }
    KvResetTimesForTest();
}

// The device accepts the head before the body (its short answer's body a moment later), then
// reads the body and answers again: the first answer only lets the body go; every byte is sent
// and the answer after the body gives the result and the text.
TEST(UploadHeadAcceptedFirst, TheAnswerAfterTheBodyDecides)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 300);
    const std::string content = RandomText(200000, 9);
    const std::string file = WriteTemp("first.bin", content);
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                                std::to_string(std::strlen(kLowPrivilege)) + "\r\n\r\n" + kLowPrivilege;
    struct Case {
        std::string answer;
        int result, lastError;
        std::string info;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored", 0, kUntouched, "stored"},
        {refusal, -1, 403, kLowPrivilege},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 12));
        RawServer raw;
        ASSERT_TRUE(raw.Start(AcceptHeadFirstScript(c.answer))) << raw.Error();
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_Upload(raw.Url("/first").c_str(), nullptr, file.c_str(), nullptr, 0), c.result);
        EXPECT_EQ(KV_GetLastError(), c.lastError);
        EXPECT_EQ(ImportInfo(), c.info);
        const std::string body = RequestBody(raw.Request(0));
        EXPECT_EQ(body.size(), content.size()) << "bytes the device received";
        EXPECT_TRUE(body == content);
    }
    KvResetTimesForTest();
}

// Files that never reach the device, and their codes.
TEST_F(UploadSim, FilesThatAreRefused)
{
    ASSERT_TRUE(SetTransfer(*sim, "/any", R"({"kind": "upload"})"));
    const std::string empty = WriteTemp("empty.bin", "");
    const std::string huge = MakeTwoGibibyteFile("huge.bin");
    const int before = sim->RequestCount();
    const struct {
        const char* name;
        const char* url;
        std::string file;
        int code;
    } cases[] = {
        {"empty file", "", empty, kUntouched},          {"missing file", "", TempPath("nope.bin"), KV_ERROR_OPEN_FILE},
        {"folder", "", TempDir(), KV_ERROR_OPEN_FILE},  {"2 GiB", "", huge, KV_ERROR_READ_FILE},
        {"no URL", nullptr, empty, KV_ERROR_PARAMETER},
    };
    const std::string url = sim->Url("/any");
    for (const auto& c : cases) {
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_Upload(c.url ? url.c_str() : nullptr, nullptr, c.file.c_str(), nullptr, 0), -1) << c.name;
        EXPECT_EQ(KV_GetLastError(), c.code) << c.name;
    }
    EXPECT_EQ(KV_Upload(url.c_str(), nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(KV_ImportDeviceConfig(url.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(sim->RequestCount(), before);
    unlink(huge.c_str());

    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_GetIpcImportErrorInfo(nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
}

// Uploads from several threads at once; the answer text is always one whole answer.
TEST_F(UploadSim, ConcurrentUploads)
{
    ASSERT_TRUE(SetTransfer(*sim, "/c1", R"({"kind": "upload", "body": "<one/>"})"));
    ASSERT_TRUE(SetTransfer(*sim, "/c2", R"({"kind": "upload", "body": "<two/>"})"));
    const std::string file = WriteTemp("conc.bin", RandomText(50000, 4));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                if (KV_Upload(sim->Url(t % 2 ? "/c1" : "/c2").c_str(), nullptr, file.c_str(), nullptr, 0) == 0)
                    ++ok;
                const std::string info = ImportInfo();
                EXPECT_TRUE(info == "<one/>" || info == "<two/>") << info;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok.load(), 18);
}

// ---- against nginx and lighttpd ----

TEST(UploadPeers, NginxStoresWhatWasSent)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 200);
    kvpeers::NginxPeer nginx;
    KV_PEER_START_OR_SKIP(nginx, nginx.Start("location /up/ { dav_methods PUT; create_full_put_path on; "
                                             "client_max_body_size 0; }"));
    const std::string data = RandomText(3 * 1024 * 1024 + 5, 21);
    const std::string file = WriteTemp("nginx-up.bin", data);
    ASSERT_EQ(KV_Upload(nginx.Url("/up/plain.bin").c_str(), nullptr, file.c_str(), nullptr, 0), 0) << KV_GetLastError();
    EXPECT_EQ(Sha256(kvpeers::ReadText(nginx.Dir() + "/www/up/plain.bin")), Sha256(data));

    // Encrypted: nginx stores the ciphertext, which the tools turn back into the file.
    ASSERT_EQ(KV_Upload((nginx.Url("/up/enc.bin") + SecureQuery(1)).c_str(), nullptr, file.c_str(), nullptr, 0), 0);
    const std::string stored = kvpeers::ReadText(nginx.Dir() + "/www/up/enc.bin");
    EXPECT_EQ(stored.size() % 16, 0u);
    EXPECT_EQ(Sha256(DecryptWithTools(stored)), Sha256(data));

    // Outside the DAV location nginx refuses a body above its default limit before it arrives.
    SetSDKLastError(kUntouched);
    EXPECT_EQ(KV_Upload(nginx.Url("/other.bin").c_str(), nullptr, file.c_str(), nullptr, 0), -1);
    EXPECT_EQ(KV_GetLastError(), 413);
    KvResetTimesForTest();
}

TEST(UploadPeers, DigestUploadToLighttpd)
{
    KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 500);
    kvpeers::LighttpdPeer lighttpd;
    lighttpd.WriteFile("htdigest", kvpeers::LighttpdPeer::HtdigestLine("admin", "kv", "s3cret"));
    mkdir((lighttpd.Dir() + "/www").c_str(), 0755);
    if (access("/usr/lib/lighttpd/mod_webdav.so", R_OK) != 0)
        GTEST_SKIP() << "lighttpd's mod_webdav is not installed";
    const std::string conf = lighttpd.DigestAuthConf("kv") +
                             "server.modules += ( \"mod_webdav\" )\nwebdav.activate = \"enable\"\n";
    KV_PEER_START_OR_SKIP(lighttpd, lighttpd.Start(conf));
    const std::string data = RandomText(200000, 22);
    const std::string file = WriteTemp("digest-up.bin", data);
    const std::string good = Base64(":admin:s3cret");
    ASSERT_EQ(KV_Upload(lighttpd.Url("/d.bin").c_str(), good.c_str(), file.c_str(), nullptr, 0), 0)
        << KV_GetLastError() << " " << lighttpd.Log();
    EXPECT_EQ(Sha256(kvpeers::ReadText(lighttpd.Dir() + "/www/d.bin")), Sha256(data));
    const std::string bad = Base64(":admin:wrong");
    EXPECT_EQ(KV_Upload(lighttpd.Url("/e.bin").c_str(), bad.c_str(), file.c_str(), nullptr, 0), -1);
    EXPECT_EQ(KV_GetLastError(), 401);
    EXPECT_FALSE(Exists(lighttpd.Dir() + "/www/e.bin"));
    KvResetTimesForTest();
}
