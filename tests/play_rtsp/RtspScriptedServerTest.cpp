// The stand-in's RTSP client against a scripted server that sends what real servers do not
// send on demand: lengths beyond the client's bounds, an SDP without video, RTP packets
// shorter than their header, frames of channels nobody set up, an announced SSRC that the
// transport's mode 3 filters by, SDPs with and without parameter sets (the head's picture size
// and rate), and a stream whose parameter sets only the SDP carries, joined mid-GOP.
#include "RtpMedia.h"
#include "RtspFixture.h"

#include "codec/Base64.h"
#include "codec/Md5.h"
#include "common/RawServer.h"
#include "siblings/include/StreamHead.h"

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
    const std::string good = Rtp(0xABCD, 1,
                                 "\x65"
                                 "good");
    const std::string media = Interleaved(0, std::string("\x80\x60\x00\x02\x00\x00", 6)) + // shorter than a header
                              Interleaved(0, Rtp(0x1234, 3,
                                                 "\x65"
                                                 "other")) + // another SSRC
                              Interleaved(5, Rtp(0xABCD, 4,
                                                 "\x65"
                                                 "chan5")) +                                       // not set up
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

std::string B64(const rtp_media::Bytes& b)
{
    char* e = Base64Encode(b.size(), b.data());
    std::string s = e ? e : "";
    std::free(e);
    return s;
}

// A clip by ffmpeg with its parameter sets taken out of the stream: the sets (VPS, SPS, PPS in
// that order) and the access units without them.
struct SdpOnlyClip {
    std::vector<rtp_media::Bytes> sets;
    std::vector<std::vector<rtp_media::Bytes>> units;
    bool Make(const std::string& dir, int codec, const std::string& size, int frames)
    {
        const std::string clip = rtp_media::MakeClip(dir, codec, size, frames);
        std::vector<rtp_media::Bytes> rest;
        rtp_media::Bytes found[3];
        for (auto& n : rtp_media::SplitAnnexB(clip)) {
            const int t = rtp_media::NalType(codec, n);
            if (rtp_media::IsSetType(codec, t)) {
                auto& slot = found[codec == 1 ? t - 6 : t - 32];
                if (slot.empty())
                    slot = n;
                continue;
            }
            rest.push_back(std::move(n));
        }
        for (auto& f : found)
            if (!f.empty())
                sets.push_back(f);
        units = rtp_media::AccessUnits(codec, rest);
        return !clip.empty() && sets.size() == (codec == 1 ? 2u : 3u);
    }
    // The a=fmtp parameters that announce the sets.
    std::string Fmtp(int codec) const
    {
        if (codec == 1)
            return "sprop-parameter-sets=" + B64(sets[0]) + "," + B64(sets[1]);
        return "sprop-vps=" + B64(sets[0]) + ";sprop-sps=" + B64(sets[1]) + ";sprop-pps=" + B64(sets[2]);
    }
};

std::string Sdp(int codec, const std::string& fmtp, const std::string& extra = "")
{
    return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 ") +
           (codec == 1 ? "H264" : "H265") + "/90000\r\n" + (fmtp.empty() ? "" : "a=fmtp:96 " + fmtp + "\r\n") + extra +
           "a=control:track1\r\n";
}

// OPTIONS, DESCRIBE with the SDP, SETUP over TCP (the SSRC announced), then PLAY followed by
// the packets as interleaved frames.
std::string MediaScript(const std::string& sdp, const std::vector<rtp_media::Bytes>& packets)
{
    std::string media;
    for (const auto& p : packets)
        media += Interleaved(0, std::string(p.begin(), p.end()));
    return Script(
        {Answer(1), Answer(2, "", sdp),
         Answer(3, "Session: 77;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00C0FFEE\r\n"),
         Answer(4) + media});
}

constexpr uint32_t kSsrc = 0xC0FFEE;

TEST_F(RtspScriptedServerTest, TheHeadCarriesThePictureSizeAndRateOfTheSdpOrZeroWhenItGivesNone)
{
    struct Case {
        const char* what;
        int codec;
        const char* size; // of the clip
        bool sprop;       // the SDP announces the parameter sets
        const char* rateLine;
        int width, height, rate;
    } cases[] = {
        {"H.264 without parameter sets or rate", 1, "320x240", false, "", 0, 0, 0},
        {"H.265 without parameter sets", 2, "320x240", false, "a=framerate:25\r\n", 0, 0, 25},
        {"H.265 with parameter sets made by x265", 2, "640x360", true, "a=framerate:29.97\r\n", 640, 360, 30},
        {"H.264 with parameter sets, cropped size", 1, "642x362", true, "", 642, 362, 0},
        {"H.264 wider than a head carries: not known", 1, "4112x32", true, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdpOnlyClip clip;
        ASSERT_TRUE(clip.Make(raw.Dir(), c.codec, c.size, 10));
        const auto packets = rtp_media::Packetize(c.codec, clip.units, 1000, 0, kSsrc);
        ASSERT_TRUE(raw.Start(MediaScript(Sdp(c.codec, c.sprop ? clip.Fmtp(c.codec) : "", c.rateLine), packets)));
        ASSERT_EQ(0, Start(0)) << GetSDKLastError() << raw.Log();
        KV_STREAM_HEAD_INFO info{};
        ASSERT_EQ(1, KvParseStreamHead(head, headLen, &info));
        EXPECT_EQ(c.codec, info.codec);
        EXPECT_EQ(c.width, info.width);
        EXPECT_EQ(c.height, info.height);
        EXPECT_EQ(c.rate, info.frameRate);
        // The data flows either way: every packet arrives (sets ahead of the key frame when
        // the SDP gave them).
        ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
        const size_t expect = packets.size() + (c.sprop ? 1 : 0);
        EXPECT_TRUE(sink.WaitCount(STREAM_DATA, expect, 3000)) << sink.Count(STREAM_DATA) << " of " << expect;
        ASSERT_EQ(0, trans[0].Stop());
        sink.Clear();
    }
}

TEST_F(RtspScriptedServerTest, SetsOnlyInTheSdpGoAheadOfEveryKeyFrameOfAStreamJoinedMidGopInEveryMode)
{
    // 75 pictures with a key frame every 25, joined at the 11th: two key frames arrive, each
    // must come with its sets; the sequence numbers stay continuous across the inserts and
    // across the wrap, and mode 3 still drops a foreign SSRC.
    struct Case {
        int codec;
        int mode;
        uint16_t seq0;
    } cases[] = {{1, 0, 100}, {1, 1, 65500}, {1, 3, 2000}, {1, 4, 7}, {2, 0, 65000}, {2, 3, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " mode " + std::to_string(c.mode));
        SdpOnlyClip clip;
        ASSERT_TRUE(clip.Make(raw.Dir(), c.codec, "320x240", 75));
        ASSERT_EQ(75u, clip.units.size());
        const std::vector<std::vector<rtp_media::Bytes>> joined(clip.units.begin() + 10, clip.units.end());
        auto packets = rtp_media::Packetize(c.codec, joined, c.seq0, 12345, kSsrc);
        if (c.mode == 3) // another source's packet in the middle: filtered, and not counted
            packets.insert(packets.begin() + static_cast<long>(packets.size() / 2),
                           rtp_media::Packetize(c.codec, {joined[30]}, 9, 0, 0xBAD)[0]);
        ASSERT_TRUE(raw.Start(MediaScript(Sdp(c.codec, clip.Fmtp(c.codec)), packets)));
        ASSERT_EQ(0, Start(c.mode)) << GetSDKLastError() << raw.Log();
        ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
        const size_t expect = packets.size() + 2 - (c.mode == 3 ? 1 : 0);
        EXPECT_TRUE(sink.WaitCount(STREAM_DATA, expect, 5000)) << sink.Count(STREAM_DATA) << " of " << expect;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(0, trans[0].Stop());
        const auto got = DataPackets(sink.Take());
        sink.Clear();
        EXPECT_EQ(expect, got.size());
        const rtp_media::KeyFrameReport r = rtp_media::CheckKeyFrames(c.codec, got);
        EXPECT_EQ(2, r.keyFrames);
        EXPECT_EQ(2, r.withSets) << r.problems;
        EXPECT_EQ(2, r.inserted);
        EXPECT_EQ(0, r.seqBreaks) << r.problems;
        EXPECT_EQ(c.seq0, (got[0][2] << 8) | got[0][3]); // the first packet keeps its number
        if (r.keyStarts.empty())
            continue;
        // From the first key frame on (where a recording would start), it decodes without a word.
        const auto d = rtp_media::Decode(raw.Dir(), c.codec, rtp_media::Depacketize(c.codec, got, r.keyStarts[0]));
        ASSERT_TRUE(d.ran) << d.warnings;
        EXPECT_EQ("", d.warnings);
        EXPECT_EQ("320,240,50", d.probe);
    }
}

} // namespace
