// HTTP request sessions end to end through the exports against real servers: Digest with
// lighttpd, Basic, the session cookie, an XML 400 answer and TLS with nginx.
#include "Korvantis.h"
#include "common/Peers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kvpeers::LighttpdPeer;
using kvpeers::NginxPeer;
using kvpeers::TestPki;

std::string B64(const std::string& in)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// One synchronous request: the result text, or "-1" when the export failed.
std::string Sync(int method, const std::string& url, const std::string& auth, const char* body = nullptr)
{
    std::vector<char> buf(KV_HTTP_RESULT_SIZE);
    int h = KV_SendHttpSynRequest(method, url.c_str(), auth.c_str(), body, 5000, buf.data());
    if (h < 0)
        return "-1";
    EXPECT_EQ(KV_StopHttpRequest(h), 0);
    return std::string(buf.data());
}

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::string> g_results;

void KV_CALLBACK OnResult(int, char* data, int length, int)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_results.emplace_back(data, static_cast<size_t>(length));
    g_cv.notify_all();
}

// One asynchronous request: what its callback received.
std::string Async(int method, const std::string& url, const std::string& auth)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_results.clear();
    }
    KV_SetHttpRequestCallBack(OnResult);
    int h = KV_SubmitHttpRequest(method, url.c_str(), auth.c_str(), nullptr, 5000);
    if (h < 0)
        return "-1";
    std::string got = "no callback";
    {
        std::unique_lock<std::mutex> g(g_lock);
        if (g_cv.wait_for(g, std::chrono::seconds(10), [] { return !g_results.empty(); }))
            got = g_results[0];
    }
    EXPECT_EQ(KV_StopHttpRequest(h), 0);
    KV_SetHttpRequestCallBack(nullptr);
    return got;
}

TEST(HttpSessionsPeer, DigestWithLighttpd)
{
    LighttpdPeer peer;
    peer.WriteFile("www/a.xml", "<ok/>");
    peer.WriteFile("htdigest", LighttpdPeer::HtdigestLine("admin", "kv", "s3cret"));
    KV_PEER_START_OR_SKIP(peer, peer.Start(peer.DigestAuthConf("kv")));
    const std::string good = B64(":admin:s3cret");
    const std::string bad = B64(":admin:wrong");
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/a.xml?t=10:00&x=1"), good), "200<ok/>");
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/a.xml"), bad).substr(0, 3), "401");
    EXPECT_EQ(Async(KV_HTTP_GET, peer.Url("/a.xml?q=2"), good), "200<ok/>");
}

TEST(HttpSessionsPeer, BasicCookieAndXmlErrorWithNginx)
{
    NginxPeer peer;
    peer.WriteFile("www/basic/a.xml", "<basic/>");
    peer.WriteFile("www/cookie/a.xml", "<cookie/>");
    peer.WriteFile("htpasswd", NginxPeer::HtpasswdLine("op", "pw1"));
    const std::string conf =
        "location /basic/ { auth_basic \"kv\"; auth_basic_user_file " + peer.Dir() +
        "/htpasswd; }\n"
        "location /cookie/ { if ($cookie_WebSession != \"tok123\") { return 401; } }\n"
        "location = /bad { return 400 '<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode>"
        "<subStatusCode>badParameters</subStatusCode></ResponseStatus>'; }\n";
    KV_PEER_START_OR_SKIP(peer, peer.Start(conf));
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/basic/a.xml"), B64("op:pw1")), "200<basic/>");
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/basic/a.xml"), B64("op:nope")).substr(0, 3), "401");
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/cookie/a.xml"), B64("::tok123")), "200<cookie/>");
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/cookie/a.xml"), B64("::other")).substr(0, 3), "401");

    std::string bad = Sync(KV_HTTP_PUT, peer.Url("/bad"), "", "<x/>");
    EXPECT_EQ(bad.substr(0, 3), "400");
    EXPECT_NE(bad.find("<subStatusCode>badParameters</subStatusCode>"), std::string::npos) << bad;
    char info[8];
    EXPECT_EQ(KV_GetHTTPErrorInfo(info, sizeof info), -1); // request sessions leave it alone
}

TEST(HttpSessionsPeer, TlsWithNginx)
{
    NginxPeer peer, selfSigned;
    TestPki pki;
    ASSERT_TRUE(pki.Create(peer.Dir() + "/pki"));
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1); // before the first TLS connect
    peer.WriteFile("www/a.xml", "<tls/>");
    NginxPeer::Tls tls{pki.serverCert, pki.serverKey};
    KV_PEER_START_OR_SKIP(peer, peer.Start("location / { }", &tls));
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/a.xml"), ""), "200<tls/>");
    EXPECT_EQ(Async(KV_HTTP_GET, peer.Url("/a.xml"), ""), "200<tls/>");
    std::string big(60000, 'z');
    peer.WriteFile("www/big.xml", big);
    EXPECT_EQ(Sync(KV_HTTP_GET, peer.Url("/big.xml"), ""), "200" + big);

    NginxPeer::Tls selfTls{pki.selfSignedCert, pki.selfSignedKey};
    ASSERT_TRUE(selfSigned.Start("location / { }", &selfTls)) << selfSigned.Error();
    EXPECT_EQ(Sync(KV_HTTP_GET, selfSigned.Url("/a.xml"), ""), "-1");
    EXPECT_EQ(Async(KV_HTTP_GET, selfSigned.Url("/a.xml"), ""), ""); // failure: empty text
}

} // namespace
