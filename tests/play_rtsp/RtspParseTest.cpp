// The stand-in's readers of what an RTSP server sends: response heads with their bounds,
// interleaved frames, SDP with parameter sets, Transport, Session and WWW-Authenticate
// headers, RTP headers and the picture size of an H.264 sequence parameter set.
#include "RtspParse.h"

#include <gtest/gtest.h>

#include <string>

using namespace rtsp;

namespace {

TEST(RtspParse, ResponseHeadsAreReadWhenCompleteAndRefusedWhenBrokenOrTooLarge)
{
    struct Case {
        std::string text;
        long used; // -1 refused, 0 incomplete, else bytes of the head
        int status;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nhello", 47, 200},
        {"RTSP/1.0 401 Unauthorized\nCSeq: 2\n\n", 35, 401},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", -1, 0},
        {"RTSP/1.0 2x0 OK\r\n\r\n", -1, 0},
        {"RTSP/1.0 200 OK\r\nbroken line\r\n\r\n", -1, 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n", -1, 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", -1, 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1, 0},
        {"RTSP/1.0 200 OK\r\n" + std::string(20000, 'a'), -1, 0},
    };
    for (const auto& c : cases) {
        Response r;
        EXPECT_EQ(c.used, ParseResponseHead(c.text.data(), c.text.size(), &r)) << c.text.substr(0, 60);
        if (c.used > 0) {
            EXPECT_EQ(c.status, r.status);
        }
    }
    std::string many = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 65; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    Response r;
    EXPECT_EQ(-1, ParseResponseHead(many.data(), many.size(), &r));
    const std::string ok = "RTSP/1.0 200 OK\r\ncseq: 7\r\nContent-Length: 5\r\nSession:  abc;timeout=30 \r\n\r\n";
    ASSERT_GT(ParseResponseHead(ok.data(), ok.size(), &r), 0);
    EXPECT_EQ("7", r.Get("CSeq"));
    EXPECT_EQ(5u, r.contentLength);
    int timeout = 0;
    EXPECT_EQ("abc", ParseSession(r.Get("Session"), &timeout));
    EXPECT_EQ(30, timeout);
    EXPECT_EQ("x", ParseSession("x;timeout=0", &timeout));
    EXPECT_EQ(60, timeout);
}

TEST(RtspParse, InterleavedFramesNeedTheirWholeLength)
{
    const unsigned char f[] = {'$', 1, 0, 3, 'a', 'b', 'c', '$'};
    int ch = -1;
    size_t n = 0;
    EXPECT_EQ(7, ParseInterleaved(f, sizeof f, &ch, &n));
    EXPECT_EQ(1, ch);
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, ParseInterleaved(f, 6, &ch, &n));
    EXPECT_EQ(0, ParseInterleaved(f, 3, &ch, &n));
    EXPECT_EQ(-1, ParseInterleaved(f + 4, 3, &ch, &n));
}

TEST(RtspParse, RtpPacketsShorterThanTheirHeaderAreRefused)
{
    struct Case {
        std::vector<unsigned char> p;
        bool ok;
        size_t offset, payload;
    } cases[] = {
        {{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}, true, 12, 1},
        {{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},                          // 11 bytes
        {{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}, false, 0, 0},                 // version 1
        {{0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}, false, 0, 0},           // 2 CSRCs, room for 1
        {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4}, false, 0, 0}, // extension longer
        {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 9}, true, 20, 1},
        {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 2}, true, 12, 1},              // 2 bytes padding
        {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 9}, false, 0, 0},              // padding too long
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        size_t off = 0, n = 0;
        EXPECT_EQ(cases[i].ok, RtpPayload(cases[i].p.data(), cases[i].p.size(), &off, &n)) << i;
        if (cases[i].ok) {
            EXPECT_EQ(cases[i].offset, off) << i;
            EXPECT_EQ(cases[i].payload, n) << i;
        }
    }
}

TEST(RtspParse, SdpGivesTheFirstVideoMediumWithItsParameterSetsAndPictureSize)
{
    // SPS of a 320x240 H.264 stream (baseline) and a PPS, as a payloader announces them.
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\na=control:*\r\na=range:npt=0-10\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:audio\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=framerate:30\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdoFB+hAAAADAEAAAAyjxYuk,aM4yyA==;profile-level-id=42c015\r\n"
        "a=control:stream=1\r\n"
        "m=video 0 RTP/AVP 97\r\na=control:second\r\n";
    SdpVideo v = ParseSdp(sdp);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(96, v.payloadType);
    EXPECT_EQ("H264", v.encoding);
    EXPECT_EQ(90000, v.clockRate);
    EXPECT_EQ(30, v.frameRate);
    EXPECT_EQ("stream=1", v.control);
    EXPECT_TRUE(v.rangeNpt);
    ASSERT_EQ(2u, v.paramSets.size());
    EXPECT_EQ(0x67, v.paramSets[0][0]);
    EXPECT_EQ(0x68, v.paramSets[1][0]);
    int w = 0, h = 0;
    ASSERT_TRUE(H264PictureSize(v.paramSets[0].data(), v.paramSets[0].size(), &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    EXPECT_FALSE(H264PictureSize(v.paramSets[1].data(), v.paramSets[1].size(), &w, &h));
    EXPECT_EQ("rtsp://h/a/stream=1", ControlUrl("rtsp://h/a/", v.control));
    EXPECT_EQ("rtsp://h/a/stream=1", ControlUrl("rtsp://h/a", v.control));
    EXPECT_EQ("rtsp://o/x", ControlUrl("rtsp://h/a", "rtsp://o/x"));

    SdpVideo h265 = ParseSdp("m=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\n"
                             "a=fmtp:98 sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=\n");
    ASSERT_EQ(3u, h265.paramSets.size());
    EXPECT_EQ(0x40, h265.paramSets[0][0]);
    EXPECT_EQ(0x44, h265.paramSets[2][0]);
    EXPECT_FALSE(ParseSdp("m=audio 0 RTP/AVP 0\r\n").found);
}

TEST(RtspParse, TransportAndChallengeHeaders)
{
    Transport t = ParseTransport("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1A2B3C4D;mode=\"PLAY\"");
    EXPECT_TRUE(t.interleaved);
    EXPECT_EQ(2, t.channel0);
    EXPECT_EQ(3, t.channel1);
    ASSERT_TRUE(t.hasSsrc);
    EXPECT_EQ(0x1A2B3C4Du, t.ssrc);
    t = ParseTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=zz");
    EXPECT_EQ(6000, t.serverPort0);
    EXPECT_EQ(6001, t.serverPort1);
    EXPECT_FALSE(t.hasSsrc);

    Response r;
    r.headers = {{"WWW-Authenticate", "Basic realm=\"kv\""},
                 {"WWW-Authenticate", "Digest realm=\"kv realm\", nonce=\"abc,def\", opaque=op, algorithm=MD5"}};
    Challenge c = ParseChallenge(r);
    EXPECT_TRUE(c.digest);
    EXPECT_EQ("kv realm", c.realm);
    EXPECT_EQ("abc,def", c.nonce);
    EXPECT_EQ("op", c.opaque);
    r.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}};
    c = ParseChallenge(r);
    EXPECT_TRUE(c.basic);
    EXPECT_FALSE(c.digest);
    std::vector<unsigned char> out;
    EXPECT_TRUE(DecodeBase64(EncodeBase64("user:pa:ss"), &out));
    EXPECT_EQ("user:pa:ss", std::string(out.begin(), out.end()));
    EXPECT_FALSE(DecodeBase64("ab$c", &out));
}

} // namespace
