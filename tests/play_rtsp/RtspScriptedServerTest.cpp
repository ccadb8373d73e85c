// The stand-in's RTSP client against a scripted server that sends what real servers do not
// send on demand: lengths beyond the client's bounds, an SDP without video, RTP packets
// shorter than their header, frames of channels nobody set up, and an announced SSRC that the
// transport's mode 3 filters by.
#include "RtspFixture.h"

#include "codec/Base64.h"
#include "codec/Md5.h"
#include "common/RawServer.h"

#include <chrono>
#include <string>
#include <thread>

using namespace rtsp_test;

namespace {

const char kSdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// JSON text of bytes (latin-1 code points).
std::string Json(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        char buf[8];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Answer(int cseq, const std::string& headers = "", const std::string& body = "")
{
    std::string a = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty())
        a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return a + "\r\n" + body;
}

std::string Interleaved(int channel, const std::string& payload)
{
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    return f + payload;
}

std::string Rtp(uint32_t ssrc, int seq, const std::string& payload)
{
    std::string p = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq), 0, 0, 0, 0};
    for (int shift : {24, 16, 8, 0})
        p += static_cast<char>((ssrc >> shift) & 0xFF);
    return p + payload;
}

// A script of one connection: each exchange reads a request and sends its answer.
std::string Script(const std::vector<std::string>& answers, bool hold = true)
{
    std::string s = "{\"connections\": [[";
    for (const auto& a : answers)
        s += "{\"read_head\": true}, {\"send\": " + Json(a) + "}, ";
    // Then the next request (the teardown) is read, and the server waits for the close.
    s += hold ? "{\"read_head\": true}, {\"hold\": true}" : "{\"close\": true}";
    return s + "]]}";
}

class RtspScriptedServerTest : public ConduixFixture {
protected:
    RawServer raw;
    void SetUp() override
    {
        ConduixFixture::SetUp();
        CONDUIX_FN(ConduixTest_SetScripted)(0);
        CONDUIX_FN(ConduixTest_SetRtspTimes)(500, 0, 0);
    }
    int Start(int mode)
    {
        headLen = sizeof head;
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(raw.Port()) + "/cam";
        return trans[0].Start(url.c_str(), nullptr, mode, head, &headLen, &Sink::Call, &sink);
    }
};

TEST_F(RtspScriptedServerTest, AnswersBeyondTheBoundsOrWithoutVideoFailTheStartQuickly)
{
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        int error;
    } cases[] = {
        {"huge body", {Answer(1), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 2000000000\r\n\r\nv=0"}, 56},
        {"endless head", {Answer(1), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX: " + std::string(70000, 'a')}, 56},
        {"no video", {Answer(1), Answer(2, "", "v=0\r\nm=audio 0 RTP/AVP 0\r\n")}, 58},
        {"refused describe", {Answer(1), "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n"}, 58},
        {"no session", {Answer(1), Answer(2, "", kSdp), Answer(3, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")}, 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(raw.Start(Script(c.answers)));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, Start(0));
        EXPECT_EQ(c.error, GetSDKLastError());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_EQ(0, CONDUIX_FN(ConduixTest_LiveSessions)());
    }
}

TEST_F(RtspScriptedServerTest, ShortPacketsAndForeignChannelsAreDroppedAndModeThreeKeepsTheAnnouncedSsrc)
{
    const std::string good = Rtp(0xABCD, 1, "\x65" "good");
    const std::string media = Interleaved(0, std::string("\x80\x60\x00\x02\x00\x00", 6)) + // shorter than a header
                              Interleaved(0, Rtp(0x1234, 3, "\x65" "other")) +              // another SSRC
                              Interleaved(5, Rtp(0xABCD, 4, "\x65" "chan5")) +              // not set up
                              Interleaved(1, std::string("\x81\xc9\x00\x01\x00\x00\xab\xcd", 8)) + // RTCP RR
                              Interleaved(0, good);
    ASSERT_TRUE(raw.Start(Script({Answer(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"),
                                  Answer(2, "Content-Base: rtsp://127.0.0.1/cam/\r\n", kSdp),
                                  Answer(3, "Session: 12345678;timeout=30\r\n"
                                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0000ABCD\r\n"),
                                  Answer(4) + media})));
    ASSERT_EQ(0, Start(3)) << GetSDKLastError() << raw.Log();
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ev = sink.Take();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(good, std::string(ev[0].data.begin(), ev[0].data.end()));
    ASSERT_EQ(0, trans[0].Stop());
    // The requests: the track of the Content-Base, the session, and the teardown at the end (the
    // server chose TCP in its answer, and the client took the media from there).
    EXPECT_NE(std::string::npos, raw.Request(2).find("SETUP rtsp://127.0.0.1/cam/track1 RTSP/1.0\r\n"));
    EXPECT_NE(std::string::npos, raw.Request(2).find("client_port=")); // mode 3 asks for UDP
    EXPECT_NE(std::string::npos, raw.Request(3).find("Session: 12345678\r\n"));
    EXPECT_NE(std::string::npos, raw.Request(4).find("TEARDOWN "));
}

std::string Md5(const std::string& s)
{
    char out[33];
    Md5Hex(s.data(), s.size(), out);
    return out;
}

// The value of key="value" or key=value in an Authorization header.
std::string Param(const std::string& head, const std::string& key)
{
    size_t at = head.find(key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 1;
    const bool quoted = head[at] == '"';
    if (quoted)
        ++at;
    const size_t end = head.find_first_of(quoted ? "\"" : ",\r", at);
    return head.substr(at, end - at);
}

TEST_F(RtspScriptedServerTest, DigestWithQopIsAnsweredAfterTheChallengeWithTheRightResponse)
{
    const std::string challenge = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"kv\"\r\n"
                                  "WWW-Authenticate: Digest realm=\"kv cams\", nonce=\"n0nce\", qop=\"auth\", "
                                  "opaque=\"op1\"\r\n\r\n";
    ASSERT_TRUE(raw.Start(Script({Answer(1), challenge, Answer(3, "", kSdp),
                                  Answer(4, "Session: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n")})));
    char* auth = Base64Encode(0, ":kv:se\"cret");
    ASSERT_NE(nullptr, auth);
    headLen = sizeof head;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(raw.Port()) + "/cam";
    const int rc = trans[0].Start(url.c_str(), auth, 0, head, &headLen, &Sink::Call, &sink);
    std::free(auth);
    ASSERT_EQ(0, rc) << GetSDKLastError() << raw.Log();
    EXPECT_EQ(std::string::npos, raw.Request(1).find("Authorization")); // only after the 401
    const std::string req = raw.Request(2);
    ASSERT_NE(std::string::npos, req.find("DESCRIBE ")) << req;
    ASSERT_NE(std::string::npos, req.find("Authorization: Digest ")) << req;
    EXPECT_EQ("kv", Param(req, "username"));
    EXPECT_EQ("op1", Param(req, "opaque"));
    EXPECT_EQ("auth", Param(req, "qop"));
    const std::string nc = Param(req, "nc"), cnonce = Param(req, "cnonce"), uri = Param(req, "uri");
    EXPECT_EQ("00000001", nc);
    const std::string ha1 = Md5("kv:kv cams:se\"cret"), ha2 = Md5("DESCRIBE:" + uri);
    EXPECT_EQ(Md5(ha1 + ":n0nce:" + nc + ":" + cnonce + ":auth:" + ha2), Param(req, "response"));
    EXPECT_NE(std::string::npos, raw.Request(3).find("Authorization: Digest ")); // and on every later request
}

} // namespace
