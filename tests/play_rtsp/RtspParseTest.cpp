// The stand-in's readers of what an RTSP server sends: response heads with their bounds,
// interleaved frames, SDP with parameter sets, Transport, Session and WWW-Authenticate
// headers, RTP headers, the picture size of H.264 and H.265 sequence parameter sets made by
// ffmpeg's encoders, and the parameter sets put ahead of key frames.
#include "KeyFrameSets.h"
#include "RtpMedia.h"
#include "RtspParse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace rtsp;

namespace {

// A positive result counts the bytes of the head alone, so the caller knows where the body starts.
// The first case gives 17 + 9 + 19 + 2 = 47 and leaves "hello" uncounted; the second gives 26 + 8
// + 1 = 35 and shows that bare line feeds end lines as well.
TEST(RtspParse, ResponseHeadsAreReadWhenCompleteAndRefusedWhenBrokenOrTooLarge)
{
    struct Case {
        std::string text;
        // Zero asks for more bytes and -1 gives up. The 20000-byte line has no end yet and must
        // still be refused, or a peer that never ends its head would make the buffer grow without
        // limit.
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
        // The status column is a filler for heads that are incomplete or refused, so it is
        // compared only where a whole head was read.
        if (c.used > 0) {
            EXPECT_EQ(c.status, r.status);
        }
    }
    // Each of these 65 lines is well formed and the whole head is under 600 bytes, so the refusal
    // has to come from the number of headers.
    std::string many = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 65; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    // The same object is used for the refused head and then the good one, so the values checked
    // below must come from the second parse, whatever the first left behind.
    Response r;
    EXPECT_EQ(-1, ParseResponseHead(many.data(), many.size(), &r));
    // The lower-case name and the spaces around the session value are deliberate: Get has to match
    // names without regard to case, and the session id must come out without padding or
    // parameters.
    const std::string ok = "RTSP/1.0 200 OK\r\ncseq: 7\r\nContent-Length: 5\r\nSession:  abc;timeout=30 \r\n\r\n";
    ASSERT_GT(ParseResponseHead(ok.data(), ok.size(), &r), 0);
    EXPECT_EQ("7", r.Get("CSeq"));
    EXPECT_EQ(5u, r.contentLength);
    int timeout = 0;
    EXPECT_EQ("abc", ParseSession(r.Get("Session"), &timeout));
    EXPECT_EQ(30, timeout);
    // A timeout of 0 is not usable and gives the default of 60. The variable still holds 30 from
    // the call before, so 60 proves that ParseSession wrote it.
    EXPECT_EQ("x", ParseSession("x;timeout=0", &timeout));
    EXPECT_EQ(60, timeout);
}

TEST(RtspParse, InterleavedFramesNeedTheirWholeLength)
{
    // A frame is '$', a channel byte, a two-byte big-endian length and the data: 4 + 3 = 7 bytes
    // here. The last '$' already belongs to the next frame and must not be counted.
    const unsigned char f[] = {'$', 1, 0, 3, 'a', 'b', 'c', '$'};
    int ch = -1;
    size_t n = 0;
    EXPECT_EQ(7, ParseInterleaved(f, sizeof f, &ch, &n));
    EXPECT_EQ(1, ch);
    EXPECT_EQ(3u, n);
    // Six bytes lack one byte of data and three lack part of the length. Both mean "wait for
    // more", not an error.
    EXPECT_EQ(0, ParseInterleaved(f, 6, &ch, &n));
    EXPECT_EQ(0, ParseInterleaved(f, 3, &ch, &n));
    // Starting at 'a' there are again only three bytes, yet the answer is -1 and not 0: a wrong
    // first byte is refused without waiting for a full frame header.
    EXPECT_EQ(-1, ParseInterleaved(f + 4, 3, &ch, &n));
}

TEST(RtspParse, RtpPacketsShorterThanTheirHeaderAreRefused)
{
    // The first byte selects the case: its top two bits are the version, 0x20 is padding, 0x10 an
    // extension and the low four bits the CSRC count. With 0x82 the header needs 12 + 2 * 4 = 20
    // bytes but only 16 are there. With 0x90 and an extension length of 1 the payload starts at 12
    // + 4 + 4 = 20. With 0xA0 the last byte counts the padding, itself included, so 3 - 2 = 1 byte
    // of payload is left.
    struct Case {
        std::vector<unsigned char> p;
        bool ok;
        size_t offset, payload;
    } cases[] = {
        {{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}, true, 12, 1},
        {{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},                            // 11 bytes
        {{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}, false, 0, 0},                   // version 1
        {{0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}, false, 0, 0},             // 2 CSRCs, room for 1
        {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4}, false, 0, 0}, // extension longer
        {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 9}, true, 20, 1},
        {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 2}, true, 12, 1}, // 2 bytes padding
        {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 9}, false, 0, 0}, // padding too long
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        size_t off = 0, n = 0;
        EXPECT_EQ(cases[i].ok, RtpPayload(cases[i].p.data(), cases[i].p.size(), &off, &n)) << i;
        // Offset and length have a meaning only after success, so they are not compared for
        // refused packets.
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
    // The audio section comes first and a second video section last, each with its own control
    // line. The result must therefore take neither "audio" nor "second", while the range line is
    // taken from the session part.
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
    // A PPS is a valid NAL unit but carries no picture size; the reader has to check the NAL type
    // before it reads any fields.
    EXPECT_FALSE(H264PictureSize(v.paramSets[1].data(), v.paramSets[1].size(), &w, &h));
    // A relative control is joined with exactly one slash, whether or not the base ends in one; an
    // absolute URL replaces the base entirely.
    EXPECT_EQ("rtsp://h/a/stream=1", ControlUrl("rtsp://h/a/", v.control));
    EXPECT_EQ("rtsp://h/a/stream=1", ControlUrl("rtsp://h/a", v.control));
    EXPECT_EQ("rtsp://o/x", ControlUrl("rtsp://h/a", "rtsp://o/x"));

    // H.265 announces each kind of set in a parameter of its own. The list must come out as VPS,
    // SPS, PPS: 0x40 >> 1 = 32 is the first and 0x44 >> 1 = 34 the last.
    SdpVideo h265 = ParseSdp("m=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\n"
                             "a=fmtp:98 sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=\n");
    ASSERT_EQ(3u, h265.paramSets.size());
    EXPECT_EQ(0x40, h265.paramSets[0][0]);
    EXPECT_EQ(0x44, h265.paramSets[2][0]);
    EXPECT_FALSE(ParseSdp("m=audio 0 RTP/AVP 0\r\n").found);

    // The frame rate: the medium's, else the session's, rounded; 0 when absent or not a rate.
    struct Rate {
        // 29.97 rounds up to 30, while 0.4 rounds down to 0 and so looks the same as a missing
        // line. "25fps" gives 0 because the whole value must be a number, not just its start.
        const char* lines;
        int rate;
    } rates[] = {
        {"m=video 0 RTP/AVP 96\na=framerate:29.97\n", 30},
        {"a=framerate:15\nm=video 0 RTP/AVP 96\n", 15},
        {"a=framerate:15\nm=video 0 RTP/AVP 96\na=framerate:50\n", 50},
        {"m=video 0 RTP/AVP 96\n", 0},
        {"m=video 0 RTP/AVP 96\na=framerate:0\n", 0},
        {"m=video 0 RTP/AVP 96\na=framerate:0.4\n", 0},
        {"m=video 0 RTP/AVP 96\na=framerate:1001\n", 0},
        {"m=video 0 RTP/AVP 96\na=framerate:25fps\n", 0},
        {"m=video 0 RTP/AVP 96\na=framerate:-5\n", 0},
    };
    for (const auto& r : rates)
        EXPECT_EQ(r.rate, ParseSdp(r.lines).frameRate) << r.lines;
}

// Used here only for Dir(), the directory handed to MakeClip.
struct TempDir : kvpeers::PeerProcess {};

TEST(RtspParse, SequenceParameterSetsOfEncodedClipsGiveThePictureSize)
{
    // Sizes that need the conformance window (cropping), other chroma formats, and a stream
    // with temporal sub-layers (a profile_tier_level with sub-layer entries).
    struct Case {
        // 1 is H.264 and 2 is H.265, as the choice of reader below shows.
        int codec;
        const char* size;
        const char* pixFmt;
        const char* extra;
        // The size after cropping. H.264 codes whole 16x16 macroblocks, so 642x362 is stored as
        // 656x368, and a reader that ignored the cropping fields would report that instead.
        int width, height;
    } cases[] = {
        {2, "640x360", "yuv420p", "", 640, 360},
        {2, "642x362", "yuv422p", ":temporal-layers=1:bframes=4:b-pyramid=1", 642, 362},
        {2, "352x288", "yuv444p", "", 352, 288},
        {2, "1918x1078", "yuv420p", "", 1918, 1078},
        {1, "642x362", "yuv420p", "", 642, 362},
        {1, "320x240", "yuv444p", "", 320, 240},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.pixFmt + c.extra);
        const std::string clip = rtp_media::MakeClip(dir.Dir(), c.codec, c.size, 3, c.pixFmt, c.extra);
        ASSERT_FALSE(clip.empty());
        bool found = false;
        for (const auto& nal : rtp_media::SplitAnnexB(clip)) {
            const int t = rtp_media::NalType(c.codec, nal);
            // Type 7 is the SPS in H.264 and 33 in H.265. The two headers place the type in
            // different bits, which lets each reader turn down the other's set: 0x67 is type 7 to
            // H.264 but 0x67 >> 1 = 51 to H.265, and 0x42 is 33 to H.265 but 0x42 & 0x1F = 2 to
            // H.264.
            if (t != (c.codec == 1 ? 7 : 33))
                continue;
            found = true;
            int w = 0, h = 0;
            ASSERT_TRUE(c.codec == 1 ? H264PictureSize(nal.data(), nal.size(), &w, &h)
                                     : H265PictureSize(nal.data(), nal.size(), &w, &h));
            EXPECT_EQ(c.width, w);
            EXPECT_EQ(c.height, h);
            // The other codec's reader refuses it. A cut-off set is read within its bytes: it
            // fails, or gives the same size when the cut is past the size fields.
            EXPECT_FALSE(c.codec == 1 ? H265PictureSize(nal.data(), nal.size(), &w, &h)
                                      : H264PictureSize(nal.data(), nal.size(), &w, &h));
            // Length of the shortest cut that still gives a size, or -1 while none has.
            int shortest = -1;
            // Starts at 0, so the readers also get an empty set, whose data pointer may be null,
            // and stops one byte short of the full set.
            for (size_t n = 0; n < nal.size(); ++n) {
                // The copy has exactly n bytes, so a read beyond the cut leaves the vector's
                // contents instead of landing unnoticed in the rest of the set.
                const std::vector<unsigned char> cut(nal.begin(), nal.begin() + static_cast<long>(n));
                int cw = 0, ch = 0;
                if (c.codec == 1 ? H264PictureSize(cut.data(), cut.size(), &cw, &ch)
                                 : H265PictureSize(cut.data(), cut.size(), &cw, &ch)) {
                    EXPECT_EQ(c.width, cw) << n;
                    EXPECT_EQ(c.height, ch) << n;
                    shortest = shortest < 0 ? static_cast<int>(n) : shortest;
                }
            }
            // Fails both when a cut of four bytes or fewer was accepted and when no cut was, since
            // shortest is then still -1.
            EXPECT_GT(shortest, 4);
            // One SPS per clip is enough, as the byte-by-byte cuts above are repeated for each one
            // examined.
            break;
        }
        // Without this a clip in which no SPS was recognised would pass with nothing checked.
        EXPECT_TRUE(found);
    }
    // Impossible values (7 sub-layers) and endless exp-Golomb prefixes are refused.
    std::vector<unsigned char> h265(64, 0xFF), h264(64, 0);
    // Valid NAL headers get both buffers past the type check, so the refusal has to come from the
    // values. In the H.265 set the byte 0xFF after the header puts 7 in the three-bit sub-layer
    // field, where 6 is the highest allowed; in the H.264 set the zeros never reach the 1 bit that
    // ends an exp-Golomb prefix.
    h265[0] = 0x42;
    h265[1] = 0x01;
    h264[0] = 0x67;
    int w = 0, h = 0;
    EXPECT_FALSE(H265PictureSize(h265.data(), h265.size(), &w, &h));
    EXPECT_FALSE(H264PictureSize(h264.data(), h264.size(), &w, &h));
}

TEST(RtspParse, TransportAndChallengeHeaders)
{
    // The ssrc is hexadecimal without a prefix, unlike the decimal channel numbers beside it.
    Transport t = ParseTransport("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1A2B3C4D;mode=\"PLAY\"");
    EXPECT_TRUE(t.interleaved);
    EXPECT_EQ(2, t.channel0);
    EXPECT_EQ(3, t.channel1);
    ASSERT_TRUE(t.hasSsrc);
    EXPECT_EQ(0x1A2B3C4Du, t.ssrc);
    // A malformed ssrc only leaves hasSsrc false; the ports in the same header are still used.
    t = ParseTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=zz");
    EXPECT_EQ(6000, t.serverPort0);
    EXPECT_EQ(6001, t.serverPort1);
    EXPECT_FALSE(t.hasSsrc);

    Response r;
    // Basic stands first, yet Digest has to win, and the realm must be the one of the Digest
    // header. The comma inside the quoted nonce must not split the list, and opaque is accepted
    // without quotes.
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
    // '$' is outside the Base64 alphabet, and the text is refused as a whole instead of being
    // decoded around it.
    EXPECT_FALSE(DecodeBase64("ab$c", &out));
}

using rtp_media::Bytes;

// Builds a packet with the plain 12-byte header: version 2, no padding, extension or CSRCs,
// payload type 96 with the marker clear. The tests below rely on this when they pass 12 as the
// payload offset.
Bytes Rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload)
{
    Bytes p = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
    // Both fields go out with the highest byte first: a time stamp of 200 becomes 0, 0, 0, 200.
    for (uint32_t v : {ts, ssrc})
        for (int shift : {24, 16, 8, 0})
            p.push_back(static_cast<unsigned char>(v >> shift));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes Aggregate(const Bytes& header, const std::vector<Bytes>& nals)
{
    Bytes p = header;
    for (const auto& n : nals) {
        p.push_back(static_cast<unsigned char>(n.size() >> 8));
        p.push_back(static_cast<unsigned char>(n.size()));
        p.insert(p.end(), n.begin(), n.end());
    }
    return p;
}

TEST(KeyFrameSets, EveryKeyFrameGetsTheLastParameterSetsAheadOfItWithContinuousNumbers)
{
    // H.264: SDP sets, sets in band that replace them, slices and fragments.
    const Bytes sps = {0x67, 0x42, 0xC0, 0x15}, pps = {0x68, 0xCE}, sps2 = {0x67, 0x64, 0x00, 0x1F, 0xAC},
                pps2 = {0x68, 0xEB, 0xE3}, idr = {0x65, 0x88, 0x84}, idrSlice2 = {0x65, 0x40, 0x12},
                p = {0x41, 0x9A, 0x02}, fuIdrStart = {0x7C, 0x85, 0x88, 1}, fuIdrEnd = {0x7C, 0x45, 2},
                stapBroken = {0x78, 0x00, 0x40, 0x67}, fuShort = {0x7C};
    // H.265: VPS, SPS, PPS; CRA and IDR key frames, a fragmented one.
    const Bytes vps5 = {0x40, 0x01, 0x0C}, sps5 = {0x42, 0x01, 0x01}, pps5 = {0x44, 0x01, 0xC1},
                cra = {0x2A, 0x01, 0xAF}, trail = {0x02, 0x01, 0xD0}, fuIdr5 = {0x62, 0x01, 0x80 | 19, 0xAF, 7};
    // 0x78 & 0x1F = 24 marks a STAP-A and 0x60 >> 1 = 48 an AP. Among the fragments above, 0x7C &
    // 0x1F = 28 is an FU-A and 0x62 >> 1 = 49 an H.265 FU; their next header byte holds the start
    // bit 0x80, the end bit 0x40 and the type of the NAL unit that was split.
    const Bytes stapHead = {0x78}, apHead = {0x60, 0x01};
    struct In {
        uint16_t seq;
        uint32_t ts;
        Bytes payload;
        // 7 is also the SSRC given to Reset below, so a packet belongs to the announced stream
        // unless its case says otherwise.
        uint32_t ssrc = 7;
    };
    struct Case {
        const char* what;
        int codec;
        std::vector<Bytes> sdp;
        std::vector<In> in;
        // An inserted packet takes the key frame's number, and the key frame and what follows it
        // move up by one. In the first case 11 goes to the insert and 11 to 13 become 12 to 14;
        // the second insert then gets 15 and its key frame 16. A late packet from before the
        // insert keeps its number: 11 arriving after 12 stays 11, while 13 becomes 14.
        std::vector<int> outSeq;   // sequence numbers delivered, in order
        std::vector<size_t> aps;   // which delivered packets are inserted ones
        // One list serves the whole case: where two packets are inserted, both must hold exactly
        // these sets in this order.
        std::vector<Bytes> apNals; // what each inserted packet holds
    } cases[] = {
        {"sets only in the SDP, joined mid-GOP",
         1,
         {sps, pps},
         {{10, 100, p}, {11, 200, fuIdrStart}, {12, 200, fuIdrEnd}, {13, 300, p}, {14, 400, idr}},
         {10, 11, 12, 13, 14, 15, 16},
         {1, 5},
         {sps, pps}},
        {"sets in band ahead of the key frame pass untouched",
         1,
         {sps, pps},
         {{20, 100, sps2}, {21, 100, pps2}, {22, 100, idr}, {23, 200, p}},
         {20, 21, 22, 23},
         {},
         {}},
        {"sets in band replace the SDP's for the next key frame",
         1,
         {sps, pps},
         {{5, 100, Aggregate(stapHead, {sps2, pps2, idr})}, {6, 200, p}, {7, 300, idr}},
         {5, 6, 7, 8},
         {2},
         {sps2, pps2}},
        {"a PPS alone in band: the kept SPS goes with it",
         1,
         {sps, pps},
         {{1, 100, pps2}, {2, 100, idr}},
         {1, 2, 3},
         {1},
         {sps, pps2}},
        {"a key frame of two slices gets one insert",
         1,
         {sps, pps},
         {{1, 100, idr}, {2, 100, idrSlice2}, {3, 200, p}},
         {1, 2, 3, 4},
         {0},
         {sps, pps}},
        {"another SSRC than the announced one passes untouched",
         1,
         {sps, pps},
         {{1, 100, idr, 9}, {2, 200, p, 9}},
         {1, 2},
         {},
         {}},
        {"no sets known: nothing to insert", 1, {}, {{1, 100, idr}, {2, 200, p}}, {1, 2}, {}, {}},
        {"a late packet keeps the number of its place",
         1,
         {sps, pps},
         {{10, 100, p}, {12, 300, idr}, {11, 200, p}, {13, 400, p}},
         {10, 12, 13, 11, 14},
         {1},
         {sps, pps}},
        {"a repeated key frame packet is neither inserted for again nor renumbered apart",
         1,
         {sps, pps},
         {{5, 100, idr}, {5, 100, idr}, {6, 200, p}},
         {5, 6, 6, 7},
         {0},
         {sps, pps}},
        {"broken aggregation and fragments are passed as they are",
         1,
         {sps, pps},
         {{1, 100, stapBroken}, {2, 100, fuShort}, {3, 200, p}},
         {1, 2, 3},
         {},
         {}},
        {"H.265: CRA and fragmented IDR get VPS, SPS and PPS as one AP",
         2,
         {vps5, sps5, pps5},
         {{100, 1, trail}, {101, 2, cra}, {102, 3, trail}, {103, 4, fuIdr5}},
         {100, 101, 102, 103, 104, 105},
         {1, 4},
         {vps5, sps5, pps5}},
        {"H.265: sets in band in an AP ahead of the key frame pass untouched",
         2,
         {vps5, sps5, pps5},
         {{100, 1, Aggregate(apHead, {vps5, sps5, pps5})}, {101, 1, cra}},
         {100, 101},
         {},
         {}},
        {"sequence numbers wrap",
         1,
         {sps, pps},
         {{65534, 100, p}, {65535, 200, idr}, {0, 300, p}},
         {65534, 65535, 0, 1},
         {1},
         {sps, pps}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyFrameSets k;
        // The last two arguments say that an SSRC was announced and which one; packets with
        // another are then left alone.
        k.Reset(c.codec, c.sdp, true, 7);
        std::vector<Bytes> out;
        std::vector<size_t> aps;
        for (const auto& in : c.in) {
            Bytes pkt = Rtp(in.seq, in.ts, in.ssrc, in.payload);
            Bytes ap;
            // Take changes the number inside pkt itself, so pkt may be stored only after the call.
            // The insert goes into out first because it has to be delivered ahead of its key
            // frame, and its index is noted before it is added.
            if (k.Take(pkt.data(), pkt.size(), 12, pkt.size() - 12, &ap)) {
                aps.push_back(out.size());
                out.push_back(ap);
                // With the key frame's time stamp and SSRC, without the marker.
                EXPECT_EQ(0, std::memcmp(&ap[4], &pkt[4], 8));
                EXPECT_EQ(96, ap[1]);
            }
            // Bytes 4 to 11 are the time stamp and the SSRC, compared here with a freshly built
            // header.
            EXPECT_EQ(0, std::memcmp(&pkt[4], &Rtp(in.seq, in.ts, in.ssrc, {})[4], 8)); // only the number changes
            out.push_back(pkt);
        }
        std::vector<int> seqs;
        // Read back from the bytes that would be delivered, so inserted and renumbered packets are
        // judged alike.
        for (const auto& o : out)
            seqs.push_back((o[2] << 8) | o[3]);
        EXPECT_EQ(c.outSeq, seqs);
        EXPECT_EQ(c.aps, aps);
        for (size_t i : aps) {
            const rtp_media::PacketNals n = rtp_media::ReadPacket(c.codec, out[i]);
            EXPECT_TRUE(n.aggregate);
            EXPECT_EQ(c.apNals, n.whole);
        }
    }
}

TEST(KeyFrameSets, SetsBeyondTheBoundsAreNotKeptAndOtherCodecsPassUntouched)
{
    KeyFrameSets k;
    // Filled with 0x67 so that it looks like an SPS and only its length, one byte over the bound,
    // can rule it out.
    const Bytes big(KeyFrameSets::kMaxSetBytes + 1, 0x67);
    // No SSRC is announced this time, so the packets with SSRC 5 are served too.
    k.Reset(1, {big, {0x68, 1}}, false, 0);
    Bytes idr = Rtp(1, 1, 5, {0x65, 0x88});
    Bytes ap;
    // The oversized SPS is dropped on its own; the PPS beside it is kept and still inserted.
    ASSERT_TRUE(k.Take(idr.data(), idr.size(), 12, idr.size() - 12, &ap));
    EXPECT_EQ((std::vector<Bytes>{{0x68, 1}}), rtp_media::ReadPacket(1, ap).whole); // the SPS was too long
    // In band too: a set beyond the bound neither replaces the kept one nor counts as carried.
    Bytes bigBand = Rtp(3, 2, 5, Bytes(KeyFrameSets::kMaxSetBytes + 1, 0x68));
    EXPECT_FALSE(k.Take(bigBand.data(), bigBand.size(), 12, bigBand.size() - 12, &ap));
    // Same time stamp as the oversized PPS just before it. Had that one counted as carried in
    // band, this key frame would get no insert.
    idr = Rtp(4, 2, 5, {0x65, 0x88});
    ASSERT_TRUE(k.Take(idr.data(), idr.size(), 12, idr.size() - 12, &ap));
    EXPECT_EQ((std::vector<Bytes>{{0x68, 1}}), rtp_media::ReadPacket(1, ap).whole);

    k.Reset(3, {{0x67, 1}}, false, 0); // MJPEG
    // The payload would pass for an H.264 IDR slice, so only the codec given to Reset keeps the
    // packet from being handled as a key frame.
    Bytes jpeg = Rtp(9, 1, 5, {0x65, 0x88});
    EXPECT_FALSE(k.Take(jpeg.data(), jpeg.size(), 12, jpeg.size() - 12, &ap));
    // Number 9 stays 9: the inserts made before Reset no longer shift anything.
    EXPECT_EQ(Rtp(9, 1, 5, {0x65, 0x88}), jpeg);
    // Lengths that do not fit the packet are refused.
    EXPECT_FALSE(k.Take(jpeg.data(), 11, 12, 0, &ap));
    // With H.264 and both sets known, this packet would get an insert if its lengths were right,
    // so the refusal below comes from the lengths alone.
    k.Reset(1, {{0x67, 1}, {0x68, 1}}, false, 0);
    // The payload is said to be as long as the whole packet: 12 + 14 = 26 bytes in a packet of 14.
    EXPECT_FALSE(k.Take(jpeg.data(), jpeg.size(), 12, jpeg.size(), &ap));
}

} // namespace
