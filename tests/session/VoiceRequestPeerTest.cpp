// The open and close requests of voice talk against lighttpd with Digest authorisation
// (mod_auth in digest mode, mod_webdav taking the PUT): a right password is answered below
// 300, a wrong one fails with the HTTP status.
#include "common/Peers.h"
#include "core/KvErrors.h"
#include "session/VoiceTrans.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvpeers::LighttpdPeer;

std::string B64(const std::string& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (unsigned char)in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

TEST(VoiceRequestPeer, DigestOpenAndCloseAgainstLighttpd)
{
    LighttpdPeer peer;
    ASSERT_TRUE(peer.WriteFile("htdigest", LighttpdPeer::HtdigestLine("admin", "kv realm", "s3cret")));
    ASSERT_TRUE(peer.WriteFile("www/voice/.keep", ""));
    const std::string conf = peer.DigestAuthConf("kv realm") + "server.modules += ( \"mod_webdav\" )\n"
                                                               "webdav.activate = \"enable\"\n";
    ASSERT_TRUE(peer.Start(conf)) << peer.Error();
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
    const std::string good = B64(":admin:s3cret"), bad = B64(":admin:wrong");
    EXPECT_EQ(0, StartTalkRequest((base + "/voice/open").c_str(), good.c_str())) << GetSDKLastError();
    EXPECT_EQ(0, StopTalkRequest((base + "/voice/close").c_str(), good.c_str())) << GetSDKLastError();
    SetSDKLastError(0);
    EXPECT_EQ(-1, StartTalkRequest((base + "/voice/open").c_str(), bad.c_str()));
    EXPECT_EQ(401, GetSDKLastError());
    SetSDKLastError(0);
    EXPECT_EQ(-1, StopTalkRequest((base + "/voice/close").c_str(), nullptr));
    EXPECT_EQ(401, GetSDKLastError());
}

} // namespace
