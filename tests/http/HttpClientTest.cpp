// The HTTP client against a scripted raw peer: URL parsing, exact request bytes, authorisation
// forms, head reading (odd, LF-only, unparseable, over-long, silent), leftover and chunked
// bodies, closes mid-body, failed answers, connect errors and a cross-thread abort.
#include "http/HttpClient.h"

#include "codec/Base64.h"
#include "common/RawServer.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// While set, every shutdown() of this program first sleeps that long: it holds an Abort between
// reading the descriptor and shutting it down, where a close by the owner could slip in.
std::atomic<int> g_shutdownDelayMs{0};

// Being defined in the program itself, this takes the place of the C library's shutdown() for
// calls bound through the dynamic linker, so the client under test passes through it unchanged.
// With the delay at 0 it only forwards the call.
extern "C" int shutdown(int fd, int how)
{
    using Fn = int (*)(int, int);
    // RTLD_NEXT looks past this definition to the next one in load order, so the real function is
    // found; a plain call to shutdown() here would recurse. The local static is looked up once,
    // also when two threads arrive together.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "shutdown"));
    // Read once, so that the test and the sleep use the same value even if a test resets the delay
    // in between.
    const int delay = g_shutdownDelayMs.load();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return real(fd, how);
}

namespace {

// Base64Encode hands over a buffer that has to be released with free(), so the text is copied out
// first. A null result becomes an empty string, which a caller can't tell from the encoding of
// empty text.
std::string B64(const std::string& text)
{
    char* e = Base64Encode(text.size(), text.data());
    std::string out = e ? e : "";
    std::free(e);
    return out;
}

// A JSON string literal for the raw server script.
std::string J(const std::string& text)
{
    std::string out = "\"";
    // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
    // negative, pass the test below 0x20 and be written as sign-extended escapes. As it stands
    // they go through as they are.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One connection: read the request, send the answer, then the given extra steps.
std::string Answer(const std::string& response, const std::string& after = "")
{
    // The result is the JSON array of steps for one connection. The extra steps are pasted in as
    // raw JSON, so they must be complete objects separated by commas, with no comma in front; only
    // the response text is escaped here.
    return "[{\"read_head\": true}, {\"send\": " + J(response) + "}" + (after.empty() ? "" : ", " + after) + "]";
}

// Each argument is already a JSON array of steps, from Answer() or written by hand, and is
// inserted unescaped. Their order matters, because tests pick recorded requests by connection
// index.
std::string Script(std::initializer_list<std::string> connections)
{
    std::string s = "{\"connections\": [";
    bool first = true;
    for (const auto& c : connections) {
        s += (first ? "" : ",") + c;
        first = false;
    }
    return s + "]}";
}

// MD5 hex by OpenSSL, as an oracle independent of the library's own digest.
std::string OpensslMd5Hex(const std::string& text)
{
    // The buffer fits the longest digest OpenSSL offers; EVP_Digest sets n to the real length, 16
    // for MD5, which gives 32 hex digits. The small hex buffer holds two digits and the NUL.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", d[i]);
        out += hex;
    }
    return out;
}

// The header lines expected between HOST and the authorisation line. The exact-bytes test compares
// them character by character, so the spelling, the order and the unusual values belong to the
// expectation and must change together with the client.
const std::string kFixed = "User-Agent: KV-HTTP/1.0\r\n"
                           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*.*;q=0.8\r\n"
                           "Accept-Language: ZH-cn;zh;q=0.5\r\n"
                           "Accept-Charset: gb2312,utf8;q=0.7,*;q=0.7\r\n";

// Fixture with one scripted server and one client. The wait times are process-wide settings that a
// test may override, so they are reset before and after each test. The server is declared before
// the client and is therefore destroyed after it.
class HttpClientRaw : public ::testing::Test {
protected:
    void SetUp() override { KvResetTimesForTest(); }
    void TearDown() override
    {
        client.Close();
        KvResetTimesForTest();
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper,
    // adding the server's own error text to the report.
    void StartServer(const std::string& script) { ASSERT_TRUE(raw.Start(script)) << raw.Error(); }
    // Open, keep-alive, send; then read the head.
    int Exchange(int method, const std::string& path, const char* auth, const char* body = nullptr,
                 int timeoutMs = 3000)
    {
        // The codes -100 and -101 are apart from the client's own results, so a failed comparison
        // shows which step broke: opening, sending, or reading the head, whose result is returned
        // unchanged.
        if (client.Open(method, raw.Url(path).c_str(), auth, 3000) != 0)
            return -100;
        // The extra header is set after Open and before SendRequest; the exact-bytes test expects
        // it right after the authorisation line.
        client.SetHeader("Connection", "keep-alive");
        // Without a body the type is null and the length 0, which is what keeps both Content-
        // headers out of the request. The length comes from strlen, so a body given here can't
        // contain a NUL.
        if (client.SendRequest(body ? "application/xml" : nullptr, body, body ? static_cast<int>(std::strlen(body)) : 0,
                               3000) != 0)
            return -101;
        // The last argument is the length of one poll in milliseconds: a 500 ms timeout means five
        // empty polls. No quit flag is passed.
        return client.RecvHead_Ex(timeoutMs, nullptr, 100);
    }
    std::string ReadBody()
    {
        std::string body;
        char buf[1000];
        for (;;) {
            // Reads until the client returns zero or less and keeps that code in lastRead. The
            // tests need it to tell a complete body (-2) from a broken one (-1), since the text
            // returned may be partial in both cases.
            int n = client.RecvContent(buf, sizeof(buf), 2000);
            if (n <= 0) {
                lastRead = n;
                return body;
            }
            body.append(buf, static_cast<size_t>(n));
        }
    }
    RawServer raw;
    CHttpclient client;
    int lastRead = 0;
};

// ---- URL -------------------------------------------------------------------------------------

struct UrlCase {
    // The pointers are borrowed, so strings built for the table must outlive the tests. In refused
    // rows the fields after result are only fillers. Among accepted rows family is 23 where the
    // host is in brackets and 2 elsewhere.
    const char* url;
    int result;
    const char* host;
    int port;
    const char* target;
    bool tls;
    int family;
};

class HttpClientUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpClientUrl, Parses)
{
    const UrlCase& c = GetParam();
    CHttpclient client;
    ASSERT_EQ(client.ParseUrl(c.url), c.result) << c.url;
    // A refused URL has no parts to compare, so the getters are checked only for accepted rows.
    if (c.result != 0)
        return;
    EXPECT_STREQ(client.GetHost(), c.host);
    EXPECT_EQ(client.GetPort(), c.port);
    EXPECT_STREQ(client.GetTarget(), c.target);
    EXPECT_EQ(client.IsTls(), c.tls);
    EXPECT_EQ(client.GetFamily(), c.family);
}

// The longest accepted host has 127 characters; one more is refused. These strings live at
// namespace scope because the table keeps pointers into them.
const std::string kHost127(127, 'h');
const std::string kHost128(128, 'h');
const std::string kUrl127 = "http://" + kHost127 + "/";
const std::string kUrl128 = "http://" + kHost128 + "/";
const std::string kTarget511 = "http://h/" + std::string(510, 't');
const std::string kTarget512 = "http://h/" + std::string(511, 't');

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientUrl,
    ::testing::Values(
        UrlCase{"http://192.0.2.10:8080/a?t=10:00", 0, "192.0.2.10", 8080, "/a?t=10:00", false, 2},
        UrlCase{"https://dev.example/x", 0, "dev.example", 443, "/x", true, 2},
        UrlCase{"HTTPS://dev.example/x", 0, "dev.example", 443, "/x", true, 2},
        UrlCase{"Http://dev.example:81/", 0, "dev.example", 81, "/", false, 2},
        // A query naming another scheme or host changes nothing.
        UrlCase{"https://dev.example/a?next=http://evil.example/", 0, "dev.example", 443,
                "/a?next=http://evil.example/", true, 2},
        UrlCase{"dev.example/a", 0, "dev.example", 80, "/a", false, 2},
        UrlCase{"http://[fe80::1]", 0, "[fe80::1]", 80, "/", false, 23},
        UrlCase{"http://[fe80::1]:8000/p", 0, "[fe80::1]", 8000, "/p", false, 23},
        UrlCase{"http://h:65535/", 0, "h", 65535, "/", false, 2},
        UrlCase{"http://h:000000000000080/", 0, "h", 80, "/", false, 2},
        UrlCase{kUrl127.c_str(), 0, kHost127.c_str(), 80, "/", false, 2},
        UrlCase{kTarget511.c_str(), 0, "h", 80, kTarget511.c_str() + 8, false, 2},
        UrlCase{"http://h/a?", -1, "", 0, "", false, 0}, UrlCase{"http://h/a;", -1, "", 0, "", false, 0},
        UrlCase{"http://h/a#", -1, "", 0, "", false, 0}, UrlCase{"http://h/a?b;", -1, "", 0, "", false, 0},
        UrlCase{"http://h/a;b?", -1, "", 0, "", false, 0}, UrlCase{"http://h/a?b#", -1, "", 0, "", false, 0},
        UrlCase{"http://h/a?b?", 0, "h", 80, "/a?b?", false, 2}, UrlCase{"http://h", -1, "", 0, "", false, 0},
        UrlCase{"http://[fe80::1", -1, "", 0, "", false, 0}, UrlCase{"http://[fe80::1]:80", -1, "", 0, "", false, 0},
        UrlCase{"http://h:65536/", -1, "", 0, "", false, 0}, UrlCase{"http://h:0/", -1, "", 0, "", false, 0},
        UrlCase{"http://h:8a/", -1, "", 0, "", false, 0}, UrlCase{"http://h:/", -1, "", 0, "", false, 0},
        UrlCase{"http://h:0000000000000080/", -1, "", 0, "", false, 0},
        UrlCase{"http://user:pass@h/", -1, "", 0, "", false, 0}, UrlCase{"http://@h/", -1, "", 0, "", false, 0},
        UrlCase{"http:///a", -1, "", 0, "", false, 0}, UrlCase{"http://:80/a", -1, "", 0, "", false, 0},
        UrlCase{"http://[]/a", -1, "", 0, "", false, 0}, UrlCase{"http://h/a\r\nX: y", -1, "", 0, "", false, 0},
        UrlCase{kUrl128.c_str(), -1, "", 0, "", false, 0}, UrlCase{kTarget512.c_str(), -1, "", 0, "", false, 0},
        UrlCase{nullptr, -1, "", 0, "", false, 0}));

TEST(HttpClientUrlState, ReparseResetsSchemePortAndHost)
{
    CHttpclient client;
    // The first host is much longer than the second, so a copy that failed to end the string would
    // leave a visible tail after "b". The https scheme likewise would leave port 443 and TLS
    // behind if they weren't reset.
    ASSERT_EQ(client.ParseUrl("https://a-long-host-name.example/x"), 0);
    EXPECT_EQ(client.GetPort(), 443);
    ASSERT_EQ(client.ParseUrl("http://b/y"), 0);
    EXPECT_STREQ(client.GetHost(), "b");
    EXPECT_EQ(client.GetPort(), 80);
    EXPECT_FALSE(client.IsTls());
    // A failed parse leaves the last good one.
    EXPECT_EQ(client.ParseUrl("http://c:99999/"), -1);
    // The rejected URL has a valid host, "c", and fails only at its port. Still seeing "b" shows
    // that nothing is stored before the whole URL is accepted.
    EXPECT_STREQ(client.GetHost(), "b");
}

// ---- requests --------------------------------------------------------------------------------

TEST_F(HttpClientRaw, ExactRequestBytesWithBasicAndBody)
{
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}));
    const std::string auth = B64("admin:secret");
    ASSERT_EQ(Exchange(2, "/api/a?b=1", auth.c_str(), "<x/>"), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 200);
    EXPECT_EQ(client.GetAuthMode(), CHttpclient::kAuthBasic);
    EXPECT_EQ(ReadBody(), "ok");
    // The whole request is compared, so this also fixes the order of the headers, the HOST line
    // without a port, the query kept in the target, and the body following the blank line
    // directly.
    EXPECT_EQ(raw.Request(0),
              "POST /api/a?b=1 HTTP/1.1\r\nHOST: 127.0.0.1\r\n" + kFixed + "Authorization: Basic " + auth +
                  "\r\nConnection: keep-alive\r\nContent-Type: application/xml\r\nContent-Length: 4\r\n\r\n<x/>");
}

struct AuthCase {
    const char* name;
    std::string auth;
    int mode;
    std::string header; // the authorisation line the request must carry
};

TEST_F(HttpClientRaw, AuthorisationForms)
{
    // The decoded text selects the form: a leading "::" means cookie, a single leading ":" means
    // digest, anything else goes out as Basic with the given text unchanged. Digest starts with an
    // empty Authorization line because no challenge has arrived yet. In the unpadded row the final
    // group "Mg" yields the single byte "2", so the token is "tok12".
    const AuthCase cases[] = {
        {"none", "", CHttpclient::kAuthBasic, "Authorization: Basic \r\n"},
        {"cookie", B64("::tok123"), CHttpclient::kAuthCookie, "Cookie: WebSession=tok123\r\n"},
        {"digest", B64(":user:pw"), CHttpclient::kAuthDigest, "Authorization: \r\n"},
        {"not base64", "%%%", CHttpclient::kAuthBasic, "Authorization: Basic %%%\r\n"},
        // Without its "=" padding the last group decodes to filler bytes, which are no part of it.
        {"cookie, unpadded", "Ojp0b2sxMg", CHttpclient::kAuthCookie, "Cookie: WebSession=tok12\r\n"},
    };
    std::string conns;
    // One scripted answer for a loop of five connections: the test counts on the server giving it
    // to each of them and recording each request under its own index.
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}));
    int n = 0;
    for (const AuthCase& c : cases) {
        // A new client for each case, so that no authorisation mode or header carries over from
        // the one before.
        CHttpclient fresh;
        ASSERT_EQ(fresh.Open(1, raw.Url("/a").c_str(), c.auth.empty() ? nullptr : c.auth.c_str(), 3000), 0) << c.name;
        ASSERT_EQ(fresh.SendRequest(nullptr, nullptr, 0, 3000), 0);
        ASSERT_EQ(fresh.RecvHead_Ex(3000, nullptr, 100), 0);
        EXPECT_EQ(fresh.GetAuthMode(), c.mode) << c.name;
        const std::string req = raw.Request(n++);
        EXPECT_NE(req.find(c.header), std::string::npos) << c.name << ": " << req;
        // No body: neither Content-Type nor Content-Length.
        EXPECT_EQ(req.find("Content-"), std::string::npos) << c.name;
        fresh.Close();
    }
}

// Credentials that would break the head, or that hold a NUL the header would cut them at,
// are refused with error 5 before anything is sent.
TEST_F(HttpClientRaw, AuthorisationThatWouldBreakOrCutTheHeaderIsRefused)
{
    // Texts with an embedded NUL need the explicit length; built from the literal alone they would
    // end at the NUL and the case would test something harmless. "::tok", the NUL and "hidden"
    // make 12 bytes.
    const struct {
        const char* name;
        std::string decoded;
    } cases[] = {
        {"cookie with CR LF", "::x\r\nInjected: 1"},
        {"cookie with NUL", std::string("::tok\0hidden", 12)},
        {"digest user with NUL", std::string(":us\0er:pw", 9)},
        {"digest password with NUL", std::string(":user:p\0w", 9)},
        {"digest password ending in NUL", std::string(":user:pw\0", 9)},
        {"basic with NUL", std::string("user\0:pw", 8)},
    };
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\n\r\n")}));
    for (const auto& c : cases) {
        char* e = Base64Encode(c.decoded.size(), c.decoded.data());
        // Checked here rather than through B64, which would turn a failed encoding into empty
        // credentials.
        ASSERT_NE(e, nullptr);
        const std::string auth = e;
        std::free(e);
        CHttpclient fresh;
        // The last error outlives the call that set it, so it is cleared to keep one case from
        // passing on the code of the previous one.
        SetSDKLastError(0);
        EXPECT_EQ(fresh.Open(1, raw.Url("/a").c_str(), auth.c_str(), 3000), -1) << c.name;
        EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER) << c.name;
        EXPECT_FALSE(fresh.IsConnected()) << c.name;
    }
    // The server has recorded no request, which shows that the refusal came before any bytes were
    // sent.
    EXPECT_EQ(raw.Request(0), "");
}

TEST_F(HttpClientRaw, DigestAnswersOnceOnANewConnectionWithTheSameBody)
{
    // Realm and nonce are far longer than usual, so a fixed-size buffer that cut either of them
    // would show in the header and in the digest below.
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" +
                                  std::string(700, 'r') + "\", nonce=\"" + std::string(600, 'n') +
                                  "\"\r\nContent-Length: 0\r\n\r\n";
    StartServer(Script({Answer(challenge), Answer(challenge)}));
    // Exchange sends just one request itself. The second, with the digest, is sent from within the
    // head read once it has seen the 401. Both connections answer with the same challenge, so a
    // client that retried without limit would not return the second 401.
    ASSERT_EQ(Exchange(6, "/p?q=1", B64(":user:pw").c_str(), "<b/>"), 0);
    // The second 401 reaches the caller.
    EXPECT_EQ(client.GetResponse()->iStatusCode, 401);
    const std::string second = raw.Request(1);
    EXPECT_NE(second.find("DELETE /p?q=1 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(second.find("Authorization: Digest username=\"user\",realm=\"" + std::string(700, 'r') + "\",nonce=\"" +
                          std::string(600, 'n') + "\",uri=\"/p?q=1\",response=\""),
              std::string::npos)
        << second;
    // The whole realm and nonce are hashed, whatever their length.
    const std::string ha1 = OpensslMd5Hex("user:" + std::string(700, 'r') + ":pw");
    // The second hash covers the method and the target with its query, exactly as they stand in
    // the request line.
    const std::string ha2 = OpensslMd5Hex("DELETE:/p?q=1");
    // The form without qop: MD5 over the first hash, the nonce and the second hash, joined by
    // colons. The challenge offers no qop, so no client nonce or counter takes part.
    const std::string response = OpensslMd5Hex(ha1 + ":" + std::string(600, 'n') + ":" + ha2);
    EXPECT_NE(second.find(",uri=\"/p?q=1\",response=\"" + response + "\"\r\n"), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.size() - 4), "<b/>");
    EXPECT_NE(second.find("Content-Length: 4\r\n"), std::string::npos);
}

TEST_F(HttpClientRaw, DigestChallengesThatCannotBeAnswered)
{
    // A 401 that carries no Digest challenge is an ordinary answer, result 0, and the caller sees
    // its status. A Digest challenge that can't be used makes the head read itself fail with -1.
    struct Case {
        const char* name;
        std::string challenge;
        int result;
        int status;
    } cases[] = {
        {"basic challenge", "WWW-Authenticate: Basic realm=\"r\"\r\n", 0, 401},
        {"no header", "", 0, 401},
        {"no nonce", "WWW-Authenticate: Digest realm=\"r\"\r\n", -1, 401},
        {"too long for the head", "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(16400, 'n') + "\"\r\n",
         -1, 401},
    };
    for (const Case& c : cases) {
        // The server is stopped and started again for each case, so that request indexes begin at
        // 0 and Request(1) can only be a retry belonging to this case.
        raw.Stop();
        StartServer(Script({Answer("HTTP/1.1 401 Unauthorized\r\n" + c.challenge + "Content-Length: 0\r\n\r\n")}));
        EXPECT_EQ(Exchange(1, "/a", B64(":user:pw").c_str()), c.result) << c.name;
        EXPECT_EQ(client.GetResponse()->iStatusCode, c.status) << c.name;
        EXPECT_EQ(raw.Request(1), "") << c.name; // no second request
        client.Close();
    }
}

TEST_F(HttpClientRaw, CookieModeDoesNotRetryA401)
{
    // The challenge is complete and could be answered, so the cookie mode is the only thing that
    // holds back a second request.
    StartServer(
        Script({Answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n")}));
    ASSERT_EQ(Exchange(1, "/a", B64("::tok").c_str()), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 401);
    EXPECT_EQ(raw.Request(1), "");
}

// ---- heads -----------------------------------------------------------------------------------

TEST_F(HttpClientRaw, LfOnlyHeadAndLeftoverComeFirst)
{
    // The head ends at the first blank line, here LF LF. The body contains CR LF CR LF, so a
    // search that preferred that form would swallow the start of the body into the head.
    StartServer(Script({Answer("HTTP/1.1 200 OK\nContent-Type: text/plain\n\nbody with \r\n\r\n inside",
                               "{\"sleep\": 0.2}, {\"send\": \"more\"}")}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 200);
    EXPECT_STREQ(client.GetHeader("content-type"), "text/plain");
    EXPECT_EQ(client.GetLeftoverCount(), static_cast<int>(std::strlen("body with \r\n\r\n inside")));
    char small[5];
    ASSERT_EQ(client.RecvContent(small, 4, 100), 4); // leftover in pieces, no wait
    EXPECT_EQ(std::string(small, 4), "body");
    // The rest of the leftover comes before the bytes sent 0.2 s later. No length was declared, so
    // the body runs until the peer closes, and that close is reported as a normal end, -2.
    EXPECT_EQ(ReadBody(), " with \r\n\r\n insidemore");
    EXPECT_EQ(lastRead, -2);
}

TEST_F(HttpClientRaw, HeadsThatFail)
{
    struct Case {
        const char* name;
        std::string steps;
        int timeoutMs;
        // In these rows the status line is valid and the call still fails, so the stored status
        // may be 200 and the check on it is skipped.
        bool statusParsed = false; // the status line parsed: the head fails for its framing
    } cases[] = {
        {"unparseable status line", Answer("HTTP/1.1 OK\r\nA: b\r\n\r\n"), 3000},
        {"not http", Answer("SSH-2.0-x\r\n\r\n"), 3000},
        {"closed before the end", Answer("HTTP/1.1 200 OK\r\nA: b\r\n"), 3000},
        {"over 16383 bytes", Answer("HTTP/1.1 200 OK\r\nA: " + std::string(16400, 'x')), 3000},
        {"silent, 50 ms allows no empty poll", "[{\"read_head\": true}, {\"hold\": true}]", 50},
        {"silent, 300 ms", "[{\"read_head\": true}, {\"hold\": true}]", 300},
        {"two different lengths", Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"),
         3000, true},
        {"a list of different lengths", Answer("HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nabcde"), 3000, true},
        {"different lengths after an interim head",
         Answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-length: 3\r\nCONTENT-LENGTH: 4\r\n\r\nabcd"),
         3000, true},
    };
    for (const Case& c : cases) {
        raw.Stop();
        StartServer(Script({c.steps}));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Exchange(1, "/a", nullptr, nullptr, c.timeoutMs), -1) << c.name;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (!c.statusParsed) {
            EXPECT_NE(client.GetResponse()->iStatusCode, 200) << c.name;
        }
        // The bound lies below the 3000 ms timeout, so a malformed or over-long head has to fail
        // by itself and not by running out of time.
        EXPECT_LT(ms, 2500) << c.name;
        client.Close();
    }
}

// The agreed length of a head: digits read without overflow, lengths past the cap held at it.
TEST_F(HttpClientRaw, ContentLengthValues)
{
    // -1 means that the header is absent and -2 that its value is not a number; neither makes the
    // head fail. Values at or beyond the cap all report the cap. The one with 21 digits is past
    // the range of 64 bits, so plain multiply-and-add would overflow on it.
    const struct {
        const char* header;
        long long length;
    } cases[] = {
        {"Content-Length: 0", 0},
        {"Content-Length: 0005", 5},
        {"Content-Length: 4611686018427387903", CHttpclient::kLengthCap - 1},
        {"Content-Length: 4611686018427387904", CHttpclient::kLengthCap},
        {"Content-Length: 922337203685477580799", CHttpclient::kLengthCap},
        {"Content-Length: 22222000000000000000000000000000000020", CHttpclient::kLengthCap},
        {"Content-Length: 12x", -2},
        {"X-Other: 1", -1},
    };
    for (const auto& c : cases) {
        raw.Stop();
        StartServer(Script({Answer(std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n\r\n")}));
        ASSERT_EQ(Exchange(1, "/a", nullptr), 0) << c.header;
        EXPECT_EQ(client.GetContentLength(), c.length) << c.header;
        client.Close();
    }
}

TEST_F(HttpClientRaw, SilentPeerCountsEmptyPolls)
{
    StartServer(Script({"[{\"read_head\": true}, {\"hold\": true}]"}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(1, "/a", nullptr, nullptr, 500), -1);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Five empty polls of 100 ms.
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1500);
}

// Interim 1xx heads (other than 101) are skipped and the final head is read, whether it
// comes in the same packet or later; lengths that agree are one length.
TEST_F(HttpClientRaw, InterimHeadsAreSkipped)
{
    // The cases vary where the packets are cut: both heads together, the final head later, and an
    // interim head split inside its status line. "2, 02" shows that listed lengths are compared as
    // numbers and not as text. In the 101 row the peer stays connected, so the empty body must end
    // without a close.
    const struct {
        const char* name;
        std::string steps;
        int status;
        std::string body;
    } cases[] = {
        {"100 and 500 in one packet",
         Answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad"), 500,
         "bad"},
        {"100, then 500 later",
         Answer("HTTP/1.1 100 Continue\r\n\r\n",
                "{\"sleep\": 0.2}, {\"send\": " +
                    J("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad") + "}"),
         500, "bad"},
        {"100 cut in two, LF only, then 103 and 200",
         Answer(
             "HTTP/1.1 100 Con",
             "{\"sleep\": 0.1}, {\"send\": " +
                 J("tinue\n\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok") +
                 "}"),
         200, "ok"},
        {"equal lengths in a list", Answer("HTTP/1.1 200 OK\r\nContent-Length: 2, 02\r\n\r\nok"), 200, "ok"},
        {"101 is final", Answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "{\"hold\": true}"), 101, ""},
    };
    for (const auto& c : cases) {
        raw.Stop();
        StartServer(Script({c.steps}));
        ASSERT_EQ(Exchange(1, "/a", nullptr), 0) << c.name;
        EXPECT_EQ(client.GetResponse()->iStatusCode, c.status) << c.name;
        EXPECT_EQ(ReadBody(), c.body) << c.name;
        EXPECT_EQ(lastRead, -2) << c.name;
        client.Close();
    }
}

TEST_F(HttpClientRaw, QuitFlagEndsTheHeadWait)
{
    StartServer(Script({"[{\"read_head\": true}, {\"hold\": true}]"}));
    ASSERT_EQ(client.Open(1, raw.Url("/a").c_str(), nullptr, 3000), 0);
    ASSERT_EQ(client.SendRequest(nullptr, nullptr, 0, 3000), 0);
    // Covers the form that takes a pointer to a plain char. The flag is set before the call, so
    // the wait must end although the peer is silent and no time limit is given.
    const char set = 1;
    EXPECT_EQ(client.RecvHead_Ex(-1, &set, 100), -1);
    std::atomic<uint8_t> stop{0};
    // The second form takes an atomic and is set during the wait. With polls of 100 ms, a flag
    // raised after 150 ms should be noticed at about the next poll, well inside the bound below.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = 1;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.RecvHead_Ex(-1, stop, 100), -1);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_LT(ms, 1500);
}

// ---- bodies ----------------------------------------------------------------------------------

TEST_F(HttpClientRaw, ChunkedBodyIsDecoded)
{
    // The second chunk is cut between its one data byte, a space, and the CR LF after it. Its
    // extension and the trailer line must not reach the body; size A is hexadecimal for ten bytes.
    // The later step is written directly as JSON, hence the doubled backslashes.
    StartServer(Script({Answer(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n ",
        "{\"sleep\": 0.1}, {\"send\": \"\\r\\nA\\r\\n0123456789\\r\\n0\\r\\nTrailer: x\\r\\n\\r\\n\"}, {\"hold\": true}")}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_TRUE(client.ResponseIsChunked());
    EXPECT_EQ(ReadBody(), "hello 0123456789");
    // The end of the body reads as the end, though the connection stays open.
    EXPECT_EQ(lastRead, -2);
}

TEST_F(HttpClientRaw, BrokenChunkedBodiesFail)
{
    const char* bodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n", // size is not hexadecimal
        "5\r\nhelloXY0\r\n\r\n",    // no CR LF after the data
        "5\r\nhel",                 // peer closes inside a chunk
        "11111111111111111\r\n",    // size beyond 64 bits
    };
    for (const char* body : bodies) {
        raw.Stop();
        StartServer(Script({Answer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body)}));
        ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
        // The returned text is ignored, since good bytes before the fault may already have been
        // delivered. What counts is that the end is -1 and not -2, so a truncated body can't pass
        // for a complete one. The 17 hexadecimal digits of the last case need more than 64 bits.
        ReadBody();
        EXPECT_EQ(lastRead, -1) << body;
        client.Close();
    }
}

TEST_F(HttpClientRaw, NoBodyAfterHeadOr204Or304)
{
    struct Case {
        int method;
        const char* response;
    } cases[] = {
        {3, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
        {1, "HTTP/1.1 204 No Content\r\n\r\n"},
        {1, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case& c : cases) {
        raw.Stop();
        StartServer(Script({Answer(c.response, "{\"hold\": true}")}));
        ASSERT_EQ(Exchange(c.method, "/a", nullptr), 0);
        EXPECT_FALSE(client.ResponseHasBody());
        char buf[16];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.RecvContent(buf, sizeof(buf), 2000), -2) << c.response;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        client.Close();
    }
}

TEST_F(HttpClientRaw, RecvExactAcrossLeftoverCloseAndTimeout)
{
    // The first connection sends "abc" with the head, then "defgh", then "ij", and closes. The
    // second sends only "abc" and stays open, so one shows a close and the other a timeout.
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\n\r\nabc",
                               "{\"sleep\": 0.1}, {\"send\": \"defgh\"}, {\"sleep\": 0.1}, {\"send\": \"ij\"}"),
                        Answer("HTTP/1.1 200 OK\r\n\r\nabc", "{\"hold\": true}")}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    char buf[32];
    // Refused without taking any bytes: the next call still starts at "a".
    EXPECT_EQ(client.RecvExact(buf, 4, 2000, 5), -1); // capacity below count
    ASSERT_EQ(client.RecvExact(buf, sizeof(buf), 2000, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    // After "abcdef" only "gh" and "ij" are left, four of the ten bytes asked for, so the close
    // comes too early and gives -2. A wait that expires gives -1.
    EXPECT_EQ(client.RecvExact(buf, sizeof(buf), 2000, 10), -2); // closed after part
    client.Close();
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_EQ(client.RecvExact(buf, sizeof(buf), 200, 5), -1); // a wait that times out
}

TEST_F(HttpClientRaw, LargeBodiesAtTheSessionLimits)
{
    // ReadBody takes at most 1000 bytes at a time, so each body needs over a hundred calls and
    // their sum must match the declared length exactly.
    for (int len : {102396, 102397}) {
        raw.Stop();
        StartServer(Script({Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n",
                                   "{\"send_repeat\": [\"x\", " + std::to_string(len) + "]}")}));
        ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
        EXPECT_STREQ(client.GetHeader("Content-length"), std::to_string(len).c_str());
        EXPECT_EQ(ReadBody().size(), static_cast<size_t>(len));
        EXPECT_EQ(lastRead, -2);
        client.Close();
    }
}

// ---- failed answers --------------------------------------------------------------------------

TEST_F(HttpClientRaw, ResponseErrorStoresTheBodyAndGivesTheDeviceCode)
{
    const std::string xml = "<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode>"
                            "<subStatusCode>badParameters</subStatusCode></ResponseStatus>";
    // Head and body apart, the body in two pieces: the declared length is read whole.
    StartServer(Script({"[{\"read_head\": true}, {\"send\": " +
                        J("HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n") +
                        "}, {\"sleep\": 0.1}, {\"send\": " + J(xml.substr(0, 20)) +
                        "}, {\"sleep\": 0.1}, {\"send\": " + J(xml.substr(20)) + "}]"}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 400);
    // GetResponseError reads the body itself, so it must be called while the body is still unread.
    // Status code 4 with badParameters gives 7014 here, in place of the plain HTTP status.
    EXPECT_EQ(client.GetResponseError(), 7014);
    char text[1024] = {};
    // One byte less than the array is offered, so the zeroed last byte ends the string however
    // much is copied.
    EXPECT_EQ(GetHTTPLastError(text, sizeof(text) - 1), 0);
    EXPECT_EQ(std::string(text), xml);
}

TEST_F(HttpClientRaw, ResponseErrorWithoutStatusWordOrWithoutBody)
{
    // Shortened to keep the test quick: three waits of 100 ms make about 300 ms, and the check
    // below allows 280. The fixture restores the normal value afterwards.
    KvSetTimeForTest(KvTime::HttpErrorBodyWaitMs, 100);
    StartServer(Script({Answer("HTTP/1.1 400 Bad Request\r\n\r\nplain words"),
                        Answer("HTTP/1.1 503 Busy\r\n\r\n", "{\"hold\": true}"),
                        Answer("HTTP/1.1 304 Not Modified\r\n\r\n", "{\"hold\": true}")}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    // A body without a recognised status word falls back to the HTTP status.
    EXPECT_EQ(client.GetResponseError(), 400);
    client.Close();
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.GetResponseError(), 503);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280)); // three waits
    client.Close();
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_EQ(client.GetResponseError(), 304);
    char text[64] = {};
    // Neither the 503 whose body never came nor the 304, which can't have one, replaces the stored
    // text.
    GetHTTPLastError(text, sizeof(text) - 1);
    EXPECT_STREQ(text, "plain words"); // kept from the first answer
}

// ---- connection ------------------------------------------------------------------------------

TEST(HttpClientConnect, ErrorCodes)
{
    // A port picked as free has no listener, so connecting to it should be refused quickly. The
    // ".invalid" domain is reserved and does not resolve, which separates the resolve error from
    // the connect error.
    const int freePort = kvpeers::PickFreePort();
    struct Case {
        std::string url;
        int code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(freePort) + "/", KV_ERROR_NETWORK_CONNECT},
        {"http://no-such-host.invalid/", KV_ERROR_RESOLVE_ADDRESS},
        {"http://[::1]:" + std::to_string(freePort) + "/", KV_ERROR_NETWORK_CONNECT},
        {"http://0.0.0.0:" + std::to_string(freePort) + "/", KV_ERROR_NETWORK_CONNECT},
        {"http://h:99999/", KV_ERROR_URL},
    };
    for (const Case& c : cases) {
        CHttpclient client;
        SetSDKLastError(0);
        EXPECT_EQ(client.Open(1, c.url.c_str(), nullptr, 1000), -1) << c.url;
        EXPECT_EQ(GetSDKLastError(), c.code) << c.url;
        EXPECT_FALSE(client.IsConnected());
    }
    CHttpclient client;
    // The URL is valid, so the parameter error can only come from the method number.
    EXPECT_EQ(client.Open(42, "http://127.0.0.1/", nullptr, 1000), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
}

TEST_F(HttpClientRaw, SendAfterThePeerClosedFailsWithoutSignal)
{
    StartServer(Script({"[{\"close\": true}]"}));
    ASSERT_EQ(client.Open(2, raw.Url("/a").c_str(), nullptr, 3000), 0);
    // Gives the peer's close time to arrive before the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string big(1 << 20, 'x');
    int result = 0;
    // The first send after a close may still succeed, because the kernel accepts the data before
    // the peer's reset arrives. Hence up to 20 tries, ending at the first failure. A SIGPIPE would
    // end the whole test program instead of returning -1.
    for (int i = 0; i < 20 && result >= 0; ++i)
        result = client.SendRequest("application/octet-stream", big.data(), static_cast<int>(big.size()), 1000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_NETWORK_SEND_ERROR);
}

TEST_F(HttpClientRaw, BracketedIpv6HostConnectsAndKeepsItsBrackets)
{
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n6")}));
    // An IPv4 address in IPv6 form: the client takes its IPv6 path and still reaches a server
    // listening on 127.0.0.1.
    const std::string url = "http://[::ffff:127.0.0.1]:" + std::to_string(raw.Port()) + "/v6";
    ASSERT_EQ(client.Open(1, url.c_str(), nullptr, 3000), 0) << GetSDKLastError();
    EXPECT_EQ(client.GetFamily(), 23);
    ASSERT_EQ(client.SendRequest(nullptr, nullptr, 0, 3000), 0);
    ASSERT_EQ(client.RecvHead_Ex(3000, nullptr, 100), 0);
    EXPECT_EQ(ReadBody(), "6");
    EXPECT_NE(raw.Request(0).find("\r\nHOST: [::ffff:127.0.0.1]\r\n"), std::string::npos);
}

TEST_F(HttpClientRaw, SendToAPeerThatStopsReadingTimesOut)
{
    StartServer(Script({"[{\"sleep\": 5}]"}));
    ASSERT_EQ(client.Open(2, raw.Url("/a").c_str(), nullptr, 3000), 0);
    // 16 MiB is meant to be more than the socket buffers on both sides hold, so the send has to
    // block while the peer sleeps. The 3000 ms bound is below that sleep of 5 s, so it is the 300
    // ms timeout that ends the call.
    const std::string big(16 << 20, 'x');
    SetSDKLastError(0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SendRequest("application/octet-stream", big.data(), static_cast<int>(big.size()), 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_NETWORK_SEND_ERROR);
}

TEST_F(HttpClientRaw, AbortWakesAReaderOnAnotherThread)
{
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\n\r\n", "{\"hold\": true}")}));
    ASSERT_EQ(Exchange(1, "/a", nullptr), 0);
    // Starts at a positive value, so the final check can't pass unless the reader has stored a
    // result.
    std::atomic<int> result{1};
    std::thread reader([&] {
        char buf[64];
        result = client.RecvContent(buf, sizeof(buf), 10000);
    });
    // Lets the reader enter its wait first; otherwise the Abort could come before there is
    // anything to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    client.Abort();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_LT(result.load(), 0);
}

// An Abort on another thread and the owner's Close meet: the shutdown must reach the
// connection it was meant for, never a descriptor the owner has closed and the process has
// handed out again.
TEST(HttpClientAbort, NeverReachesADescriptorClosedAndReusedMeanwhile)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CHttpclient client;
    // From here on the client owns pair[0] and its Close closes it, which is why the cleanup at
    // the end leaves that descriptor out.
    client.AttachSocketForTest(pair[0]);
    g_shutdownDelayMs = 200;
    std::thread aborter([&] { client.Abort(); });
    // 50 ms is well inside the 200 ms delay, so Close begins while the Abort is still held just
    // before the real shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If Close released the descriptor without waiting for the Abort, the pair made next would get
    // the same number and the delayed shutdown would hit it.
    client.Close();
    // The next socket of the process takes the lowest free number: the one just closed.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    aborter.join();
    // Cleared only after the join, so the delay holds for the whole Abort and doesn't slow down
    // shutdowns in later tests.
    g_shutdownDelayMs = 0;
    // With MSG_NOSIGNAL a socket that was shut down gives an error here and a readable test
    // failure, where a SIGPIPE would end the program. MSG_DONTWAIT below likewise keeps a missing
    // byte from hanging the test.
    EXPECT_EQ(send(other[0], "x", 1, MSG_NOSIGNAL), 1) << "the abort shut down another connection";
    char c = 0;
    EXPECT_EQ(recv(other[1], &c, 1, MSG_DONTWAIT), 1);
    close(other[0]);
    close(other[1]);
    close(pair[1]);
}

// After an Abort the client connects no more until its owner has closed it: a reconnect on
// the owner's thread (a Digest answer, for one) cannot escape the stop.
TEST_F(HttpClientRaw, AbortRefusesLaterConnectsUntilClose)
{
    StartServer(Script({Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}));
    // The client isn't connected yet, so the Abort has no descriptor to shut down; what the next
    // Open meets is the remembered stop. Close clears it, and the same object then completes a
    // normal exchange.
    client.Abort();
    EXPECT_EQ(client.Open(1, raw.Url("/a").c_str(), nullptr, 3000), -1);
    EXPECT_FALSE(client.IsConnected());
    client.Close();
    EXPECT_EQ(Exchange(1, "/a", nullptr), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 200);
}

} // namespace
