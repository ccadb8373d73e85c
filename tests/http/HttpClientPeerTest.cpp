// The HTTP client against real servers: Digest with lighttpd's mod_auth, Basic, the session
// cookie and an XML 400 answer with nginx, and TLS with a test CA (trusted, self-signed,
// another name), including a TLS connection shared by a reader and a writer thread.
#include "http/HttpClient.h"

#include "codec/Base64.h"
#include "common/Peers.h"
#include "core/KvErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using kvpeers::LighttpdPeer;
using kvpeers::NginxPeer;
using kvpeers::TestPki;

// Base64Encode hands back a block that is released here with free once copied. A null result
// becomes an empty string, which Exchange passes on as no credentials.
std::string B64(const std::string& text)
{
    char* e = Base64Encode(text.size(), text.data());
    std::string out = e ? e : "";
    std::free(e);
    return out;
}

// The starting values mark steps that were not reached: after a failed Open, head is still -100
// and status still 0, so a test can tell a refused connection from a refused request.
struct Result {
    int open = -100;
    int head = -100;
    int status = 0;
    std::string body;
};

// One exchange the way the library's sessions run it.
Result Exchange(CHttpclient& client, int method, const std::string& url, const std::string& auth,
                const char* body = nullptr)
{
    Result r;
    r.open = client.Open(method, url.c_str(), auth.empty() ? nullptr : auth.c_str(), 3000);
    if (r.open != 0)
        return r;
    client.SetHeader("Connection", "keep-alive");
    if (body) {
        client.SendRequest("application/xml", body, static_cast<int>(std::strlen(body)), 3000);
    } else {
        // A request without a body states its zero length itself, for POST as well as GET.
        client.SetHeader("Content-Length", "0");
        client.SendRequest(nullptr, nullptr, 0, 3000);
    }
    r.head = client.RecvHead_Ex(3000, nullptr, 100);
    if (r.head != 0)
        return r;
    r.status = client.GetResponse()->iStatusCode;
    const char* len = client.GetHeader("Content-Length");
    // Without a Content-Length want is -1 and the loop reads until RecvContent gives 0 or less.
    // With one, it stops by count: "<digest-ok/>" declares 12, and after 12 bytes no further read
    // waits on the kept-alive connection.
    const long want = len ? std::atol(len) : -1;
    char buf[4096];
    while (want < 0 || static_cast<long>(r.body.size()) < want) {
        const int n = client.RecvContent(buf, sizeof(buf), 3000);
        if (n <= 0)
            break;
        r.body.append(buf, static_cast<size_t>(n));
    }
    return r;
}

TEST(HttpClientLighttpd, DigestAuthorisation)
{
    LighttpdPeer peer;
    ASSERT_TRUE(peer.WriteFile("www/a.xml", "<digest-ok/>"));
    // The realm is part of the stored hash, so it has to be the same text as the one given to
    // DigestAuthConf below. Both files are written before the server starts.
    ASSERT_TRUE(peer.WriteFile("htdigest", LighttpdPeer::HtdigestLine("admin", "kv realm", "s3cret")));
    KV_PEER_START_OR_SKIP(peer, peer.Start(peer.DigestAuthConf("kv realm")));

    CHttpclient client;
    // The form of the decoded text picks the scheme: ":user:password" is Digest, "user:password"
    // is Basic and "::token" is the session cookie.
    Result ok = Exchange(client, 1, peer.Url("/a.xml"), B64(":admin:s3cret"));
    ASSERT_EQ(ok.head, 0) << peer.Log();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<digest-ok/>");
    client.Close();

    // The uri with its query is hashed exactly as sent; a body is resent whole.
    Result query = Exchange(client, 1, peer.Url("/a.xml?x=1&y=a%20b"), B64(":admin:s3cret"));
    EXPECT_EQ(query.status, 200);
    EXPECT_EQ(query.body, "<digest-ok/>");
    client.Close();
    Result post = Exchange(client, 2, peer.Url("/a.xml?x=2"), B64(":admin:s3cret"), "<post/>");
    EXPECT_EQ(post.head, 0);
    // What the server makes of a POST to a static file is left open. The test asks just that an
    // answer came (not 0) and that the Digest login was accepted (not 401).
    EXPECT_NE(post.status, 401);
    EXPECT_NE(post.status, 0);
    client.Close();

    // A wrong password: the second 401 is the caller's.
    Result wrong = Exchange(client, 1, peer.Url("/a.xml"), B64(":admin:wrong"));
    // A refused login is still a complete exchange: the head is read with result 0 and the refusal
    // shows in the status alone.
    EXPECT_EQ(wrong.head, 0);
    EXPECT_EQ(wrong.status, 401);
    client.Close();

    // Basic credentials get the challenge unanswered.
    Result basic = Exchange(client, 1, peer.Url("/a.xml"), B64("admin:s3cret"));
    EXPECT_EQ(basic.status, 401);
    client.Close();
}

// The certificates are made once for the suite and shared by its tests, while each test starts its
// own servers. The TLS tests that need certificates assert s_pkiReady first; the plain HTTP test
// runs without them.
class HttpClientNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pki = new TestPki;
        char tmpl[] = "/tmp/kv-pki-XXXXXX";
        // mkdtemp replaces the X's in tmpl in place, so Create gets the name of the new directory.
        // If mkdtemp fails, Create is not called and the flag stays false.
        s_pkiReady = mkdtemp(tmpl) && s_pki->Create(tmpl);
        // Trusted by the shared TLS context, which reads the default paths at its creation.
        if (s_pkiReady)
            setenv("SSL_CERT_FILE", s_pki->caCert.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // The directory goes first, because its path is held by the object deleted next.
        if (s_pki)
            kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(s_pki->dir));
        delete s_pki;
        s_pki = nullptr;
    }

    // The exact-match locations each give one kind of answer: a Basic login, a 403 unless the
    // WebSession cookie is tok42, and a fixed 400 with an XML body. Other paths, such as /a.xml
    // and /big.bin, fall to the last location and are served as files.
    static constexpr const char* kConf =
        "location = /basic.xml { auth_basic \"kv\"; auth_basic_user_file htpasswd; }\n"
        "location = /cookie.xml { if ($cookie_WebSession != \"tok42\") { return 403; } }\n"
        "location = /bad { default_type application/xml; return 400 '<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<ResponseStatus><statusCode>4</statusCode><subStatusCode>badParameters</subStatusCode></ResponseStatus>'; }\n"
        "location / { }\n";

    // Writes the pages and the password file before the server starts; a null tls gives plain
    // HTTP. The 300000 bytes of big.bin span many TLS records, since one holds at most 16384
    // bytes, and the reading tests below count on that exact size.
    bool StartNginx(NginxPeer& peer, const NginxPeer::Tls* tls = nullptr)
    {
        peer.WriteFile("www/basic.xml", "<basic-ok/>");
        peer.WriteFile("www/cookie.xml", "<cookie-ok/>");
        peer.WriteFile("www/a.xml", "<a/>");
        peer.WriteFile("www/big.bin", std::string(300000, 'z'));
        peer.WriteFile("htpasswd", NginxPeer::HtpasswdLine("admin", "pw"));
        // auth_basic_user_file is relative to the prefix.
        return peer.Start(kConf, tls);
    }

    // nginx with the server certificate of the test CA.
    bool StartTrustedTls(NginxPeer& peer)
    {
        NginxPeer::Tls tls{s_pki->serverCert, s_pki->serverKey};
        return StartNginx(peer, &tls);
    }

    // Static because gtest builds a new fixture object for each test, and because the suite's
    // set-up and tear-down run without one.
    static TestPki* s_pki;
    static bool s_pkiReady;
};
TestPki* HttpClientNginx::s_pki = nullptr;
bool HttpClientNginx::s_pkiReady = false;

TEST_F(HttpClientNginx, BasicCookieAndXmlError)
{
    NginxPeer peer;
    KV_PEER_START_OR_SKIP(peer, StartNginx(peer));
    struct Case {
        const char* name;
        std::string path;
        std::string auth;
        int status;
        const char* body;
    } cases[] = {
        {"basic", "/basic.xml", B64("admin:pw"), 200, "<basic-ok/>"},
        {"basic wrong", "/basic.xml", B64("admin:nope"), 401, nullptr},
        {"basic none", "/basic.xml", "", 401, nullptr},
        {"cookie", "/cookie.xml", B64("::tok42"), 200, "<cookie-ok/>"},
        {"cookie wrong", "/cookie.xml", B64("::tok41"), 403, nullptr},
    };
    for (const Case& c : cases) {
        // A new client for each case, so that no login or connection carries over from the case
        // before.
        CHttpclient client;
        Result r = Exchange(client, 1, peer.Url(c.path), c.auth);
        ASSERT_EQ(r.head, 0) << c.name << peer.Log();
        EXPECT_EQ(r.status, c.status) << c.name;
        // A null body means that the status alone is checked, as the text of nginx's own error
        // page does not matter.
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
        client.Close();
    }

    CHttpclient client;
    // Done step by step instead of through Exchange, which would read the body itself. Here the
    // XML of the 400 answer has to reach the caller through GetHTTPLastError.
    ASSERT_EQ(client.Open(1, peer.Url("/bad").c_str(), nullptr, 3000), 0);
    ASSERT_EQ(client.SendRequest(nullptr, nullptr, 0, 3000), 0);
    ASSERT_EQ(client.RecvHead_Ex(3000, nullptr, 100), 0);
    EXPECT_EQ(client.GetResponse()->iStatusCode, 400);
    EXPECT_EQ(client.GetResponseError(), 7014);
    char text[1024] = {};
    // One byte less than the array is offered, so the last zero of the initialiser stays and
    // strstr finds an end even when the text fills the space.
    ASSERT_EQ(GetHTTPLastError(text, sizeof(text) - 1), 0);
    EXPECT_NE(std::strstr(text, "<subStatusCode>badParameters</subStatusCode>"), nullptr) << text;
    client.Close();
}

// The certificate check is part of Open: a bad chain or name must make Open itself fail and leave
// the client unconnected, before a request with credentials could be sent.
TEST_F(HttpClientNginx, TlsVerifiesChainAndName)
{
    ASSERT_TRUE(s_pkiReady);
    // The server certificate is valid for both the address and localhost. The certificate for
    // another name is tried both ways, so that neither form of host skips the name check.
    struct Case {
        const char* name;
        std::string cert, key;
        const char* host;
        bool ok;
    } cases[] = {
        {"trusted, by address", s_pki->serverCert, s_pki->serverKey, "127.0.0.1", true},
        {"trusted, by name", s_pki->serverCert, s_pki->serverKey, "localhost", true},
        {"self-signed", s_pki->selfSignedCert, s_pki->selfSignedKey, "127.0.0.1", false},
        {"another name", s_pki->otherNameCert, s_pki->otherNameKey, "localhost", false},
        {"another name, by address", s_pki->otherNameCert, s_pki->otherNameKey, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        // The certificate belongs to the server's configuration, so each case starts a server of
        // its own.
        NginxPeer peer;
        NginxPeer::Tls tls{c.cert, c.key};
        KV_PEER_START_OR_SKIP(peer, StartNginx(peer, &tls));
        const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(peer.Port()) + "/a.xml";
        CHttpclient client;
        Result r = Exchange(client, 1, url, "");
        if (c.ok) {
            ASSERT_EQ(r.open, 0) << c.name;
            EXPECT_EQ(r.status, 200) << c.name;
            EXPECT_EQ(r.body, "<a/>") << c.name;
        } else {
            EXPECT_EQ(r.open, -1) << c.name;
            EXPECT_FALSE(client.IsConnected()) << c.name;
        }
        client.Close();
    }
}

// Fresh connections resume the TLS session that the last one to the same name and port got,
// with TLS 1.3 tickets and TLS 1.2 tickets or session ids; a session is never offered under
// another name (the address), nor to another port.
TEST_F(HttpClientNginx, TlsResumesSessionsPerNameAndPort)
{
    ASSERT_TRUE(s_pkiReady);
    struct Case {
        const char* name;
        const char* conf;
    } cases[] = {
        {"TLS 1.3 tickets", "ssl_protocols TLSv1.3;\n"},
        {"TLS 1.2 tickets", "ssl_protocols TLSv1.2;\n"},
        {"TLS 1.2 session ids", "ssl_protocols TLSv1.2;\nssl_session_tickets off;\nssl_session_cache shared:kv:1m;\n"},
    };
    for (const Case& c : cases) {
        // Both servers get the same certificate and configuration, so the port is the one thing
        // that tells them apart for the client.
        NginxPeer peer, other;
        peer.WriteFile("www/a.xml", "<a/>");
        other.WriteFile("www/a.xml", "<a/>");
        NginxPeer::Tls tls{s_pki->serverCert, s_pki->serverKey};
        // The case's protocol lines replace kConf here. With tickets off and a shared cache, the
        // third case can resume by session id alone.
        const std::string conf = std::string(c.conf) + "location / { }\n";
        KV_PEER_START_OR_SKIP(peer, peer.Start(conf, &tls));
        KV_PEER_START_OR_SKIP(other, other.Start(conf, &tls));
        // Each fetch uses a new client, so a resumed session must come from state kept outside the
        // client object. The answer is read to its end before closing, which matters for TLS 1.3,
        // where the server sends its tickets after the handshake.
        auto fetch = [&](const std::string& host, int port, bool* resumed) {
            CHttpclient client;
            Result r = Exchange(client, 1, "https://" + host + ":" + std::to_string(port) + "/a.xml", "");
            *resumed = client.IsTlsResumed();
            client.Close();
            return r.status == 200 && r.body == "<a/>";
        };
        // Starts as true, so the first check passes just when fetch has stored false.
        bool resumed = true;
        ASSERT_TRUE(fetch("localhost", peer.Port(), &resumed)) << c.name << peer.Log();
        EXPECT_FALSE(resumed) << c.name << ": the first connection has nothing to resume";
        // Connections 2 to 4: a resumed connection must in turn leave a session that the next one
        // can use.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(fetch("localhost", peer.Port(), &resumed)) << c.name;
            EXPECT_TRUE(resumed) << c.name << ": connection " << i + 2;
        }
        // Same server, same port and a certificate valid for both names: the host text alone
        // differs, and that must be enough for a full handshake.
        ASSERT_TRUE(fetch("127.0.0.1", peer.Port(), &resumed)) << c.name;
        EXPECT_FALSE(resumed) << c.name << ": the address is another host text";
        ASSERT_TRUE(fetch("localhost", other.Port(), &resumed)) << c.name;
        EXPECT_FALSE(resumed) << c.name << ": another port";
    }
}

// The server picks its certificate by the name the client sends (SNI): a connection by name
// gets the certificate for that name; one by address sends no name and gets none.
TEST_F(HttpClientNginx, TlsSendsTheHostNameForNamesOnly)
{
    ASSERT_TRUE(s_pkiReady);
    NginxPeer peer;
    ASSERT_TRUE(peer.WriteFile("certs/localhost.crt", kvpeers::ReadText(s_pki->serverCert)));
    ASSERT_TRUE(peer.WriteFile("certs/localhost.key", kvpeers::ReadText(s_pki->serverKey)));
    // nginx fills in the variable at each handshake. With the name localhost it loads
    // certs/localhost.crt; without a name the variable is empty and the path becomes certs/.crt,
    // which does not exist.
    NginxPeer::Tls tls{peer.Dir() + "/certs/$ssl_server_name.crt", peer.Dir() + "/certs/$ssl_server_name.key"};
    KV_PEER_START_OR_SKIP(peer, StartNginx(peer, &tls));
    const std::string port = std::to_string(peer.Port());
    CHttpclient byName;
    Result r = Exchange(byName, 1, "https://localhost:" + port + "/a.xml", "");
    EXPECT_EQ(r.open, 0) << peer.Log();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<a/>");
    byName.Close();
    CHttpclient byAddress;
    // TlsVerifiesChainAndName shows that this certificate is accepted for the address, so the
    // failure here comes from the name that was not sent.
    EXPECT_EQ(Exchange(byAddress, 1, "https://127.0.0.1:" + port + "/a.xml", "").open, -1);
    byAddress.Close();
}

// Small reads of a TLS body that the server sends while keeping the connection open: the
// bytes TLS has decrypted but not yet handed out count as readable, so the end of the last
// record never waits for the socket.
TEST_F(HttpClientNginx, TlsSmallReadsNeverWaitForDecryptedBytes)
{
    ASSERT_TRUE(s_pkiReady);
    NginxPeer peer;
    KV_PEER_START_OR_SKIP(peer, StartTrustedTls(peer));
    CHttpclient client;
    ASSERT_EQ(client.Open(1, peer.Url("/big.bin").c_str(), nullptr, 3000), 0);
    client.SetHeader("Connection", "keep-alive");
    ASSERT_EQ(client.SendRequest(nullptr, nullptr, 0, 3000), 0);
    ASSERT_EQ(client.RecvHead_Ex(3000, nullptr, 100), 0);
    ASSERT_EQ(client.GetResponse()->iStatusCode, 200);
    const auto t0 = std::chrono::steady_clock::now();
    long got = 0;
    // The buffer is far smaller than a record on purpose. Counted from the start of a full record
    // of 16384 bytes, 163 reads take 16300 and leave 84 already decrypted, for which the socket
    // itself may show nothing to read.
    char buf[100];
    while (got < 300000) {
        const int n = client.RecvContent(buf, sizeof(buf), 3000);
        ASSERT_GT(n, 0) << "after " << got << " bytes";
        got += n;
    }
    EXPECT_EQ(got, 300000);
    // The limit lies below the 3000 ms wait of a single read, so one read that sat out its wait
    // would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    client.Close();
}

TEST_F(HttpClientNginx, TlsWriteAfterThePeerIsGoneRaisesNoSignal)
{
    ASSERT_TRUE(s_pkiReady);
    NginxPeer peer;
    KV_PEER_START_OR_SKIP(peer, StartTrustedTls(peer));
    CHttpclient client;
    // Open finishes the handshake while the server is alive; stopping it afterwards makes the
    // writes fail, not the connection.
    ASSERT_EQ(client.Open(2, peer.Url("/a.xml").c_str(), nullptr, 3000), 0);
    peer.Stop();
    // SIGPIPE keeps its default action: a raised signal would end the test program.
    const std::string chunk(1 << 16, 'x');
    // The first writes may still succeed, because the kernel buffers them before the loss of the
    // peer is noticed. Hence the loop, bounded at 200 chunks of 65536 bytes, about 13 MB. It
    // starts at 1 so that the loop is entered.
    int n = 1;
    for (int i = 0; i < 200 && n > 0; ++i)
        n = client.SendData(chunk.data(), static_cast<int>(chunk.size()), 1000);
    EXPECT_LT(n, 0);
    client.Close();
}

TEST_F(HttpClientNginx, TlsHandshakeIsBoundedByTheConnectTimeout)
{
    // A TCP listener that never speaks TLS.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the zeroed address is 0, so the system picks a free one and getsockname below
    // reads it back.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Nothing calls accept: the kernel completes the TCP connection from the backlog, so the
    // connect succeeds and the client is left waiting for the TLS answer.
    ASSERT_EQ(listen(s, 4), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    CHttpclient client;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Open(1, ("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/").c_str(), nullptr, 300),
              -1);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that Open really waited for its 300 ms and was not turned away at
    // once; the 50 ms below that allow for timer slack.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    close(s);
}

TEST_F(HttpClientNginx, TlsConnectionSharedByAReaderAndAWriter)
{
    ASSERT_TRUE(s_pkiReady);
    NginxPeer peer;
    KV_PEER_START_OR_SKIP(peer, StartTrustedTls(peer));
    CHttpclient client;
    ASSERT_EQ(client.Open(1, peer.Url("/big.bin").c_str(), nullptr, 3000), 0);
    client.SetHeader("Connection", "keep-alive");
    ASSERT_EQ(client.SendRequest(nullptr, nullptr, 0, 3000), 0);
    ASSERT_EQ(client.RecvHead_Ex(3000, nullptr, 100), 0);
    ASSERT_EQ(client.GetResponse()->iStatusCode, 200);

    // The reader takes the large body while the writer sends a second request on the same
    // connection; then the reader takes the second answer too, and Abort ends its last wait.
    constexpr long kWant = 300000 + 4;
    // The lock guards got and pairs with the condition variable. The target is 4 bytes more than
    // the first body, so it cannot be met without data of the second answer: RecvContent is
    // expected to read on past the declared length.
    std::mutex lock;
    std::condition_variable enough;
    long got = 0;
    // Stays at 1 while the reader runs; a value of 0 or less is the result that ended it.
    std::atomic<int> last{1};
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            const int n = client.RecvContent(buf, sizeof(buf), 5000);
            if (n <= 0) {
                last = n;
                // Taking the lock after last is stored keeps the wake-up from falling between the
                // main thread's test of its condition and its wait.
                std::lock_guard<std::mutex> g(lock);
                enough.notify_all();
                return;
            }
            std::lock_guard<std::mutex> g(lock);
            got += n;
            if (got >= kWant)
                enough.notify_all();
        }
    });
    std::thread writer([&] {
        const std::string req = "GET /a.xml HTTP/1.1\r\nHost: localhost\r\n\r\n";
        int sent = 0;
        // SendData may take part of the text, so the rest is offered again. If the writer gives up
        // early, no second answer comes and the byte count at the end falls short.
        while (sent < static_cast<int>(req.size())) {
            const int n = client.SendData(req.data() + sent, static_cast<int>(req.size()) - sent, 3000);
            if (n <= 0)
                return;
            sent += n;
        }
    });
    writer.join();
    {
        std::unique_lock<std::mutex> g(lock);
        // Also wakes when the reader has ended early, so that a broken connection fails the checks
        // at once instead of after 10 seconds.
        enough.wait_for(g, std::chrono::seconds(10), [&] { return got >= kWant || last.load() <= 0; });
    }
    // Abort comes before the join because the reader may be inside a read of up to 5000 ms on a
    // connection that the server keeps open. Close waits until the reader is gone, as both use the
    // same client.
    client.Abort();
    reader.join();
    EXPECT_GE(got, kWant); // the first body and at least the second answer's head
    // The aborted read has to report a negative result, not 0.
    EXPECT_LT(last.load(), 0);
    client.Close();
}

} // namespace
