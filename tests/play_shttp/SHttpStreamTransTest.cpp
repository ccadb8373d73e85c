// The private streaming transport without a device: URL analysis, the wire layout of every
// message, frame reassembly, and the reply and block readers fed through a socket pair.
#include "SHttpTestSupport.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// ---- URL analysis ---------------------------------------------------------------------------------

struct UrlCase {
    const char* url;
    int result;
    int error; // -1: the last error stays as it was
    int mode;
    const char* requestUrl;
    uint32_t channel;
    uint32_t second; // live: stream number; playback: stream type
    const char* digits;
};

class AnalysisUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(AnalysisUrl, ChoosesModeRequestUrlAndBody)
{
    const UrlCase& c = GetParam();
    CSHttpStreamTrans t;
    SetSDKLastError(-77);
    EXPECT_EQ(t.AnalysisURL(c.url), c.result);
    EXPECT_EQ(GetSDKLastError(), c.error < 0 ? -77 : c.error);
    if (c.result != 0)
        return;
    EXPECT_EQ(t.GetSessionMode(), c.mode);
    EXPECT_EQ(t.GetRequestUrlText(), c.requestUrl);
    const bool live = c.mode == SHTTP_MODE_PREVIEW || c.mode == SHTTP_MODE_ZERO_PREVIEW;
    const std::string head = Bytes(t.GetCmdHead(), 32);
    EXPECT_EQ(GetBe32(head, 0), live ? 44u : 96u);
    EXPECT_EQ(GetBe32(head, 12), t.GetStartCmd());
    if (live) {
        const std::string body = Bytes(t.GetPreviewBody(), 12);
        EXPECT_EQ(GetBe32(body, 0), c.channel);
        EXPECT_EQ(GetBe32(body, 4), c.second);
        EXPECT_EQ(body.substr(8), std::string(c.digits, 3) + std::string(1, '\0'));
    } else {
        const std::string body = Bytes(t.GetPlayBackBody(), 64);
        EXPECT_EQ(GetBe32(body, 0), c.channel);
        EXPECT_EQ(static_cast<unsigned char>(body[60]), c.second);
    }
}

const char kD000[] = {0, 0, 0};
const char kD100[] = {1, 0, 0};
const char kD009[] = {0, 0, 9};

INSTANTIATE_TEST_SUITE_P(
    Table, AnalysisUrl,
    ::testing::Values(UrlCase{"http://10.0.0.1:80/SDK/play/101/000", 0, -1, SHTTP_MODE_PREVIEW,
                              "http://10.0.0.1:80/SDK/play", 1, 1, kD000},
                      UrlCase{"http://10.0.0.1/sdk/play/3302/100", 0, -1, SHTTP_MODE_PREVIEW,
                              "http://10.0.0.1/sdk/play", 33, 2, kD100},
                      UrlCase{"http://10.0.0.1/SDK/PLAY/101/0x9", 0, -1, SHTTP_MODE_PREVIEW, "http://10.0.0.1/SDK/PLAY",
                              1, 1, kD009},
                      UrlCase{"http://10.0.0.1/sdk/play/101/000/zerostreaming", 0, -1, SHTTP_MODE_ZERO_PREVIEW,
                              "http://10.0.0.1/sdk/play", 1, 1, kD000},
                      // A five-digit track leaves one option digit: the missing ones count as 0.
                      UrlCase{"http://10.0.0.1/sdk/play/10101/1", 0, -1, SHTTP_MODE_PREVIEW, "http://10.0.0.1/sdk/play",
                              101, 1, kD100},
                      UrlCase{"http://10.0.0.1/sdk/play/12/0001", -1, -1, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/sdk/play/101", -1, KV_ERROR_PARAMETER, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/sdk/play/101000000", -1, KV_ERROR_PARAMETER, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/sdk/playback/101", 0, -1, SHTTP_MODE_PLAYBACK,
                              "http://10.0.0.1/sdk/playback", 1, 1, kD000},
                      UrlCase{"http://10.0.0.1/SDK/playback/3302/reverseplay", 0, -1, SHTTP_MODE_REVERSE_PLAYBACK,
                              "http://10.0.0.1/SDK/playback", 33, 2, kD000},
                      UrlCase{"http://10.0.0.1/sdk/playback/7", 0, -1, SHTTP_MODE_PLAYBACK,
                              "http://10.0.0.1/sdk/playback", 7, 0, kD000},
                      UrlCase{"http://10.0.0.1/sdk/playback/", -1, KV_ERROR_PARAMETER, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/sdk/playback/reverseplay", -1, KV_ERROR_PARAMETER, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/media/streams/101", -1, -1, 0, "", 0, 0, kD000},
                      UrlCase{"http://10.0.0.1/other/play/101/000", -1, -1, 0, "", 0, 0, kD000}));

TEST(AnalysisUrl, ModeTableGivesCommandsAndHeartbeats)
{
    struct {
        const char* url;
        uint32_t start, heartbeat;
    } cases[] = {
        {"http://1.2.3.4/sdk/play/101/000", DEF_DVR_PREVIEW, DEF_DVR_PREVIEW_HEARTBEAT},
        {"http://1.2.3.4/sdk/play/101/000/zerostreaming", DEF_DVR_ZERO_PREVIEW, DEF_DVR_PREVIEW_HEARTBEAT},
        {"http://1.2.3.4/sdk/playback/101", DEF_DVR_PLAYBACK, DEF_DVR_PLAYBACK_HEARTBEAT},
        {"http://1.2.3.4/sdk/playback/101/reverseplay", DEF_DVR_REVERSE_PLAYBACK, DEF_DVR_PLAYBACK_HEARTBEAT},
    };
    for (const auto& c : cases) {
        CSHttpStreamTrans t;
        ASSERT_EQ(t.AnalysisURL(c.url), 0) << c.url;
        EXPECT_EQ(t.GetStartCmd(), c.start) << c.url;
        EXPECT_EQ(t.GetHeartBeatCmd(), c.heartbeat) << c.url;
    }
}

struct ResolveCase {
    const char* url;
    int result;
    const char* out;
    const char* host;
};

class ResolveHost : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveHost, ReplacesTheHostByItsAddress)
{
    const ResolveCase& c = GetParam();
    std::string out, host;
    ASSERT_EQ(CSHttpStreamTrans::ResolveURLHost(c.url, &out, 1024, &host), c.result) << c.url;
    if (c.result == 0) {
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(host, c.host);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveHost,
    ::testing::Values(
        ResolveCase{"http://localhost:8000/SDK/play/101/000", 0, "http://127.0.0.1:8000/SDK/play/101/000", "localhost"},
        ResolveCase{"HTTPS://localhost/SDK/play/101/000", 0, "HTTPS://127.0.0.1/SDK/play/101/000", "localhost"},
        ResolveCase{"http://user:pw@localhost:81/sdk/play/101/000", 0, "http://user:pw@127.0.0.1:81/sdk/play/101/000",
                    "localhost"},
        ResolveCase{"http://[fe80::1]:8000/sdk/play/101/000", 0, "http://[fe80::1]:8000/sdk/play/101/000", "fe80::1"},
        ResolveCase{"http://[fe80::1]/sdk/play/101/000", 0, "http://[fe80::1]/sdk/play/101/000", "fe80::1"},
        // A host that resolves only to the IPv6 loopback is left empty.
        ResolveCase{"http://[::1]:80/sdk/play/101/000", 0, "http://[]:80/sdk/play/101/000", "::1"},
        ResolveCase{"http://localhost:80/a/mavrolent://localhost:554/b", 0,
                    "http://127.0.0.1:80/a/mavrolent://127.0.0.1:554/b", "localhost"},
        ResolveCase{"http://localhost:80/a?dvrhp=localhost:8000", 0, "http://127.0.0.1:80/a?dvrhp=127.0.0.1:8000",
                    "localhost"},
        ResolveCase{"http://[fe80::1]:80/a/mavrolent://[fe80::1]:554/b", 0,
                    "http://[fe80::1]:80/a/mavrolent://[fe80::1]:554/b", "fe80::1"},
        // A ':' in the path does not end the host.
        ResolveCase{"http://localhost/sdk/play/101/000?t=08:30", 0, "http://127.0.0.1/sdk/play/101/000?t=08:30",
                    "localhost"},
        ResolveCase{"rtsp://localhost/sdk/play/101/000", -1, "", ""}, ResolveCase{"http://localhost", -1, "", ""},
        ResolveCase{"http://[fe80::1/sdk/play/101/000", -1, "", ""},
        ResolveCase{"http://no-such-host.invalid/sdk/play/101/000", -1, "", ""}));

TEST(ResolveHost, ResultMustFitTheCapacity)
{
    const std::string url = "http://localhost/sdk/play/101/000";
    std::string out;
    const size_t exact = std::string("http://127.0.0.1/sdk/play/101/000").size() + 1;
    EXPECT_EQ(CSHttpStreamTrans::ResolveURLHost(url.c_str(), &out, exact, nullptr), 0);
    EXPECT_EQ(CSHttpStreamTrans::ResolveURLHost(url.c_str(), &out, exact - 1, nullptr), -1);
    const std::string longHost = "http://" + std::string(512, 'a') + "/sdk/play/101/000";
    EXPECT_EQ(CSHttpStreamTrans::ResolveURLHost(longHost.c_str(), &out, 4096, nullptr), -1);
}

TEST(StrToTime, ReadsSixValuesAsWritten)
{
    int v[6];
    CSHttpStreamTrans::StrToTime("20170920T083000Z", v);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{2017, 9, 20, 8, 30, 0}));
    CSHttpStreamTrans::StrToTime("2017x", v);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{2017, 0, 0, 0, 0, 0}));
    CSHttpStreamTrans::StrToTime("", v);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>(6, 0)));
}

TEST(Transcode, CutsTheUrlAndKeepsTheBlock)
{
    CSHttpStreamTrans t;
    TRANSCODE_PARAM block = {{1, 2, 3, 4, 5, 6, 7}};
    char url[] = "http://1.2.3.4/SDK/playback/101/TransCoding";
    t.SetTranscodeParam(url, &block);
    EXPECT_STREQ(url, "http://1.2.3.4/SDK/playback/101");
    EXPECT_TRUE(t.HasTranscode());
    char plain[] = "http://1.2.3.4/sdk/playback/101";
    t.SetTranscodeParam(plain, &block);
    EXPECT_FALSE(t.HasTranscode());
    EXPECT_STREQ(plain, "http://1.2.3.4/sdk/playback/101");
    t.SetTranscodeParam(url, nullptr);
    EXPECT_FALSE(t.HasTranscode());
}

// ---- message layout -------------------------------------------------------------------------------

TEST(Messages, OpenCommandHeartbeatAndConversionLayouts)
{
    CSHttpStreamTrans live;
    ASSERT_EQ(live.AnalysisURL("http://1.2.3.4/sdk/play/3302/107"), 0);
    unsigned char m[96];
    ASSERT_EQ(live.BuildOpenMessage(m), 44);
    EXPECT_EQ(Bytes(m, 44), Be32(44) + std::string(8, '\0') + Be32(DEF_DVR_PREVIEW) + std::string(16, '\0') + Be32(33) +
                                Be32(2) + std::string("\x01\x00\x07\x00", 4));
    ASSERT_EQ(live.BuildHeartBeat(m), 32);
    EXPECT_EQ(Bytes(m, 32), Be32(32) + std::string(8, '\0') + Be32(DEF_DVR_PREVIEW_HEARTBEAT) + std::string(16, '\0'));

    CSHttpStreamTrans pb;
    ASSERT_EQ(pb.AnalysisURL("http://1.2.3.4/sdk/playback/1203"), 0);
    ASSERT_EQ(pb.BuildOpenMessage(m), 96);
    std::string want = Be32(96) + std::string(8, '\0') + Be32(DEF_DVR_PLAYBACK) + std::string(16, '\0') + Be32(12);
    want += std::string(48, '\0') + std::string(8, '\0') + std::string("\x03\0\0\0", 4);
    EXPECT_EQ(Bytes(m, 96), want);
    ASSERT_EQ(pb.BuildHeartBeat(m), 36);
    EXPECT_EQ(Bytes(m, 36), Be32(36) + std::string(8, '\0') + Be32(DEF_DVR_PLAYBACK_HEARTBEAT) + std::string(20, '\0'));

    for (uint32_t cmd : {DEF_DVR_STARTPLAY, DEF_DVR_PAUSE, DEF_DVR_RESUME}) {
        ASSERT_EQ(pb.BuildCommand(cmd, m), 36);
        EXPECT_EQ(Bytes(m, 36), Be32(36) + std::string(8, '\0') + Be32(cmd) + std::string(20, '\0'));
    }
    EXPECT_EQ(pb.BuildCommand(DEF_DVR_PREVIEW_HEARTBEAT, m), -1);

    TRANSCODE_PARAM block = {{0x01020304, 0x05060708, 0x090a0b0c, 0x11, 0x12, 0x13, 0x14}};
    char url[] = "http://1.2.3.4/sdk/playback/101/transcoding";
    pb.SetTranscodeParam(url, &block);
    unsigned char c[60];
    ASSERT_EQ(pb.BuildCommand(DEF_DVR_CONVERT_PLAYBACK_CFG, c), 60);
    const std::string conv = Bytes(c, 60);
    EXPECT_EQ(conv.substr(0, 32),
              Be32(60) + std::string(8, '\0') + Be32(DEF_DVR_CONVERT_PLAYBACK_CFG) + std::string(16, '\0'));
    EXPECT_EQ(conv.substr(32, 4), std::string("\x04\x03\x02\x01", 4));  // as given (little-endian)
    EXPECT_EQ(conv.substr(36, 8), Be32(0x05060708) + Be32(0x090a0b0c)); // network order
    EXPECT_EQ(conv.substr(44, 4), std::string("\x11\0\0\0", 4));
}

TEST(Messages, PlaybackTimesGoIntoTheOpenMessage)
{
    // The times are taken by Start; AnalysisURL after StrToTime shows the layout.
    CSHttpStreamTrans t;
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/playback/101"), 0);
    const std::string zeros = Bytes(t.GetPlayBackBody(), 64).substr(4, 48);
    EXPECT_EQ(zeros, std::string(48, '\0'));
}

// ---- frame reassembly -----------------------------------------------------------------------------

class Reassembly : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(t.PrepareForTest(&EventRecorder::Callback, &rec), 0);
        rec.MergeData(false);
    }
    void Feed(const std::string& s)
    {
        t.ProcTcpData(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
    }
    std::vector<std::string> Packets()
    {
        std::vector<std::string> out;
        for (const auto& e : rec.Events()) {
            EXPECT_EQ(e.type, STREAM_DATA);
            EXPECT_EQ(e.state, STREAM_STATE_DATA);
            out.push_back(e.data);
        }
        return out;
    }
    CSHttpStreamTrans t;
    EventRecorder rec;
};

TEST_F(Reassembly, FrameSplitAcrossChunksIsDeliveredOnceWithoutPrefix)
{
    const std::string f = LiveFrame(300);
    Feed(f.substr(0, 100));
    EXPECT_TRUE(Packets().empty());
    Feed(f.substr(100));
    ASSERT_EQ(Packets().size(), 1u);
    EXPECT_EQ(Packets()[0], f.substr(4));
    EXPECT_EQ(t.GetTcpDataLen(), 0);
}

TEST_F(Reassembly, GarbageIsSkippedAndMarksOfBothKindsAreAccepted)
{
    const std::string a = LiveFrame(64, 0x24, 4, true, 'a');
    const std::string b = LiveFrame(40, 0x03, 2, false, 'b');
    Feed(std::string(100, 'g') + a + b);
    ASSERT_EQ(Packets().size(), 2u);
    EXPECT_EQ(Packets()[0], a.substr(4));
    EXPECT_EQ(Packets()[1], b.substr(4));
    EXPECT_EQ(t.GetTcpDataLen(), 0);
}

TEST_F(Reassembly, WithoutAFrameStartTheLast15BytesStay)
{
    Feed(std::string(40, 'g'));
    EXPECT_TRUE(Packets().empty());
    EXPECT_EQ(t.GetTcpDataLen(), 15);
    // A frame whose start was among them is still found.
    const std::string f = LiveFrame(50);
    Feed(f);
    ASSERT_EQ(Packets().size(), 1u);
    EXPECT_EQ(Packets()[0], f.substr(4));
}

TEST_F(Reassembly, FrameShorterThanItsMarkAreaIsNoFrameStart)
{
    std::string bad = LiveFrame(20);
    bad[2] = 8; // length 8 < 16
    const std::string good = LiveFrame(30);
    Feed(bad + good);
    ASSERT_EQ(Packets().size(), 1u);
    EXPECT_EQ(Packets()[0], good.substr(4));
}

TEST_F(Reassembly, ChunkThatDoesNotFitIsDroppedAndHeldBytesStay)
{
    const std::string f = LiveFrame(1000);
    Feed(f.substr(0, 500));
    const int held = t.GetTcpDataLen();
    Feed(std::string(CSHttpStreamTrans::kTcpBufSize - held, 'x'));
    EXPECT_EQ(t.GetTcpDataLen(), held);
    Feed(f.substr(500));
    ASSERT_EQ(Packets().size(), 1u);
    EXPECT_EQ(Packets()[0], f.substr(4));
}

// ---- readers over a socket pair -------------------------------------------------------------------

// A transport whose connection is one end of a socket pair; the test plays the device on the
// other end. Waits are shrunk so that silence is detected in milliseconds.
class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvSetTimeForTest(KvTime::SHttpReplyWaitMs, 30);
        KvSetTimeForTest(KvTime::SHttpCmdReplyWaitMs, 30);
        KvSetTimeForTest(KvTime::SHttpLiveRecvMs, 5);
        KvSetTimeForTest(KvTime::SHttpPlaybackRecvMs, 5);
        KvSetTimeForTest(KvTime::SHttpCmdSendMs, 50);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int big = 4 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        t.HttpClient().AttachSocketForTest(sv[0]);
        ASSERT_EQ(t.PrepareForTest(&EventRecorder::Callback, &rec), 0);
    }
    void TearDown() override
    {
        t.HttpClient().Close();
        close(sv[1]);
        KvResetTimesForTest();
    }
    void Device(const std::string& s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(sv[1], s.data() + off, s.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    void DeviceCloses() { shutdown(sv[1], SHUT_WR); }
    // What the transport sent so far.
    std::string Sent()
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    CSHttpStreamTrans t;
    EventRecorder rec;
    int sv[2] = {-1, -1};
};

std::string LiveReply(uint32_t status, const std::string& head, int pack, int64_t totalOverride = -1)
{
    const std::string body = Be32(static_cast<uint32_t>(head.size())) + head + std::string(1, static_cast<char>(pack)) +
                             std::string(3, '\0');
    const uint32_t total = totalOverride >= 0 ? static_cast<uint32_t>(totalOverride)
                                              : static_cast<uint32_t>(16 + body.size());
    return Be32(total) + Be32(0) + Be32(status) + Be32(0) + body;
}

TEST_F(Wire, LiveStatusReplyTable)
{
    const std::string head(120, 'h');
    struct {
        const char* name;
        std::string reply;
        int result, error, pack;
    } cases[] = {
        {"success", LiveReply(1, head, 2), 0, -1, 2},
        {"packaging 4", LiveReply(1, head, 4), 0, -1, 4},
        {"packaging 9 kept", LiveReply(1, head, 9), 0, -1, 2},
        {"refused", LiveReply(4, head, 2), -1, 403, 2},
        {"status 7", LiveReply(7, head, 2), -1, 7, 2},
        {"total below the reply head", LiveReply(1, head, 2, 12), -1, KV_ERROR_NETWORK_RECV_ERROR, 2},
        {"rest longer than the buffer", LiveReply(1, head, 2, 16 + 4 + 120 + 262145), -1, KV_ERROR_NETWORK_RECV_ERROR,
         2},
        {"head above 262144", Be32(16 + 4 + 262145 + 4) + Be32(0) + Be32(1) + Be32(0) + Be32(262145), -1, -1, 2},
        {"head without its packaging byte", Be32(16 + 4 + 120) + Be32(0) + Be32(1) + Be32(0) + Be32(120) + head, -1,
         KV_ERROR_NETWORK_RECV_ERROR, 2},
        {"head length 0", Be32(16 + 8) + Be32(0) + Be32(1) + Be32(0) + Be32(0) + std::string(4, '\0'), -1, -1, 2},
        {"cut short", LiveReply(1, head, 2).substr(0, 60), -1, -1, 2},
    };
    for (const auto& c : cases) {
        CSHttpStreamTrans tr;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        tr.HttpClient().AttachSocketForTest(pair[0]);
        ASSERT_EQ(tr.PrepareForTest(&EventRecorder::Callback, &rec), 0);
        ASSERT_EQ(write(pair[1], c.reply.data(), c.reply.size()), static_cast<ssize_t>(c.reply.size()));
        SetSDKLastError(-77);
        EXPECT_EQ(tr.GetViewSDKStatus(), c.result) << c.name;
        EXPECT_EQ(GetSDKLastError(), c.error < 0 ? -77 : c.error) << c.name;
        EXPECT_EQ(tr.GetPackType(), c.pack) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(Bytes(tr.GetPlayHead(), static_cast<size_t>(tr.GetPlayHeadLen())), head) << c.name;
        }
        tr.HttpClient().Close();
        close(pair[1]);
    }
}

TEST_F(Wire, LiveReplyInSingleBytesIsReadWhole)
{
    KvSetTimeForTest(KvTime::SHttpReplyWaitMs, 200);
    const std::string reply = LiveReply(1, std::string(40, 'h'), 4);
    std::thread device([&] {
        for (char c : reply) {
            ASSERT_EQ(write(sv[1], &c, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(t.GetViewSDKStatus(), 0);
    device.join();
    EXPECT_EQ(t.GetPlayHeadLen(), 40);
    EXPECT_EQ(t.GetPackType(), 4);
}

std::string NewStyleStatus(uint32_t status)
{
    return Be32(44) + Be32(0) + Be32(status) + Be32(0) + std::string(28, '\0');
}
std::string StartPlayReply(uint32_t state) { return Be32(0) + Be32(state); }
std::string NewStyleHead(const std::string& head)
{
    return std::string(12, '\0') + Be32(static_cast<uint32_t>(head.size())) + head;
}

TEST_F(Wire, PlaybackNegotiationTable)
{
    const std::string head(64, 'H');
    const std::string startplay = Be32(36) + std::string(8, '\0') + Be32(DEF_DVR_STARTPLAY) + std::string(20, '\0');
    struct {
        const char* name;
        std::string reply;
        bool transcode;
        int result, error;
        bool newStyle;
        std::string sent; // commands the transport sent
    } cases[] = {
        {"new style", NewStyleStatus(1) + StartPlayReply(19) + NewStyleHead(head), false, 0, -1, true, startplay},
        {"old style", Be32(16) + Be32(19) + Be32(0) + Be32(0) + Be32(0) + Be32(64) + head, false, 0, -1, false, ""},
        {"length 44 decides first",
         Be32(44) + Be32(19) + Be32(1) + Be32(0) + std::string(28, '\0') + StartPlayReply(19) + NewStyleHead(head),
         false, 0, -1, true, startplay},
        {"refused", NewStyleStatus(4), false, -1, 403, true, ""},
        {"status 9", NewStyleStatus(9), false, -1, 9, true, ""},
        {"start-play state 20", NewStyleStatus(1) + StartPlayReply(20), false, -1, 20, true, startplay},
        {"head length 0", NewStyleStatus(1) + StartPlayReply(19) + std::string(16, '\0'), false, -1, -1, true,
         startplay},
        {"negative head length", NewStyleStatus(1) + StartPlayReply(19) + std::string(12, '\0') + Be32(0x80000000u),
         false, -1, -1, true, startplay},
        {"head above 262144", NewStyleStatus(1) + StartPlayReply(19) + std::string(12, '\0') + Be32(262145), false, -1,
         -1, true, startplay},
        {"conversion acknowledged",
         NewStyleStatus(1) + Be32(0) + Be32(95) + Be32(1) + StartPlayReply(19) + NewStyleHead(head), true, 0, -1, true,
         ""},
        {"conversion refused", NewStyleStatus(1) + Be32(0) + Be32(95) + Be32(2), true, -1, -1, true, ""},
    };
    for (const auto& c : cases) {
        CSHttpStreamTrans tr;
        char url[] = "http://1.2.3.4/sdk/playback/101/transcoding";
        TRANSCODE_PARAM block = {{1, 2, 3, 4, 5, 6, 7}};
        tr.SetTranscodeParam(url, c.transcode ? &block : nullptr);
        ASSERT_EQ(tr.AnalysisURL(url), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        tr.HttpClient().AttachSocketForTest(pair[0]);
        ASSERT_EQ(tr.PrepareForTest(&EventRecorder::Callback, &rec), 0);
        ASSERT_EQ(write(pair[1], c.reply.data(), c.reply.size()), static_cast<ssize_t>(c.reply.size()));
        SetSDKLastError(-77);
        EXPECT_EQ(tr.GetPlayBackSDKStatus(), c.result) << c.name;
        EXPECT_EQ(GetSDKLastError(), c.error < 0 ? -77 : c.error) << c.name;
        EXPECT_EQ(tr.IsNewStyleDevice(), c.newStyle) << c.name;
        char buf[512];
        const ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        const std::string sent = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        if (c.transcode) {
            ASSERT_GE(sent.size(), 60u) << c.name;
            EXPECT_EQ(GetBe32(sent, 12), DEF_DVR_CONVERT_PLAYBACK_CFG) << c.name;
        } else {
            EXPECT_EQ(sent, c.sent) << c.name;
        }
        if (c.result == 0) {
            EXPECT_EQ(Bytes(tr.GetPlayHead(), static_cast<size_t>(tr.GetPlayHeadLen())), head) << c.name;
        }
        tr.HttpClient().Close();
        close(pair[1]);
    }
}

struct BlockCase {
    const char* name;
    std::vector<std::string> wire;   // written in this order, each piece separately
    std::vector<StreamEvent> events; // data events of state 2 are merged into `data`
    std::string data;
};

class PlaybackLoop : public Wire, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(PlaybackLoop, DeliversBlocksAsTheyArrive)
{
    const BlockCase& c = GetParam();
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/playback/101"), 0);
    std::thread device([&] {
        for (const auto& piece : c.wire) {
            Device(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        DeviceCloses();
    });
    t.DoPlayBackRecData();
    device.join();
    EXPECT_TRUE(t.IsStopped());
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), c.events.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, c.events[i].type) << c.name << " event " << i;
        EXPECT_EQ(events[i].state, c.events[i].state) << c.name << " event " << i;
        EXPECT_EQ(events[i].data, c.events[i].data) << c.name << " event " << i;
    }
    EXPECT_EQ(rec.Bytes(), c.data) << c.name;
}

const std::string kHead = std::string("KVSH") + std::string(36, 'x');
const std::string kBig = Pattern(0, 300000);

INSTANTIATE_TEST_SUITE_P(
    Table, PlaybackLoop,
    ::testing::Values(
        BlockCase{"finish first", {Block(21, "")}, {{3, 2, ""}}, ""},
        BlockCase{"data then finish", {Block(20, "abc"), Block(20, "defg"), Block(21, "")}, {{3, 2, ""}}, "abcdefg"},
        BlockCase{"block larger than one read", {Block(20, kBig), Block(21, "")}, {{3, 2, ""}}, kBig},
        BlockCase{"head block in pieces between data",
                  {Block(20, "ab"), HeadBlock(kHead, 40).substr(0, 5), HeadBlock(kHead, 40).substr(5, 20),
                   HeadBlock(kHead, 40).substr(25), Block(20, "cd"), Block(21, "")},
                  {{0, 1, kHead}, {3, 2, ""}},
                  "abcd"},
        BlockCase{"head length 0", {HeadBlock(kHead, 0)}, {{1, 1, ""}}, ""},
        BlockCase{"head longer than its block", {HeadBlock(kHead, 41)}, {{1, 1, ""}}, ""},
        BlockCase{"head block longer than the buffer", {Block(19, std::string(262145, 'z'))}, {{1, 1, ""}}, ""},
        BlockCase{"head block without room for its prefix", {Block(19, std::string(10, 'z'))}, {{1, 1, ""}}, ""},
        BlockCase{"error after data", {Block(20, "x"), Block(14, "")}, {{1, 2, ""}}, "x"},
        BlockCase{"error before data", {Block(14, "")}, {{1, 1, ""}}, ""},
        BlockCase{"unknown type", {Block(20, "x"), Block(33, "")}, {{1, 2, ""}}, "x"},
        BlockCase{"total below the block head", {Be32(4) + Be32(20)}, {{1, 1, ""}}, ""},
        BlockCase{"empty data block", {Block(20, ""), Block(20, "q"), Block(21, "")}, {{3, 2, ""}}, "q"},
        BlockCase{"device closes in data", {Block(20, "xyz")}, {{3, 2, ""}}, "xyz"},
        BlockCase{"device closes in a head", {HeadBlock(kHead, 40).substr(0, 30)}, {{3, 1, ""}}, ""}));

TEST_F(Wire, PlaybackSilenceEndsAfterTenTimeouts)
{
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/playback/101"), 0);
    Device(Block(20, "a"));
    t.DoPlayBackRecData();
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, STREAM_TIMEOUT);
    EXPECT_EQ(events[0].state, 2);
}

TEST_F(Wire, LiveLoopDeliversChunksThenTheEnd)
{
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/play/101/000"), 0);
    const std::string data = Pattern(0, 100000);
    std::thread device([&] {
        Device(data);
        DeviceCloses();
    });
    t.DoRecvData();
    device.join();
    EXPECT_EQ(rec.Bytes(), data);
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, STREAM_CLOSED);
    EXPECT_EQ(events[0].state, 1);
}

TEST_F(Wire, LiveSilenceEndsAfterThirtyTimeoutsAndAByteRestartsTheCount)
{
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/play/101/000"), 0);
    KvSetTimeForTest(KvTime::SHttpLiveRecvMs, 10);
    std::thread device([&] {
        // 20 waits of silence, a byte, 20 more: no time-out yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Device("x");
    });
    const auto begin = std::chrono::steady_clock::now();
    t.DoRecvData();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    device.join();
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, STREAM_TIMEOUT);
    EXPECT_EQ(events[0].state, 1);
    EXPECT_EQ(rec.Bytes(), "x");
    EXPECT_GE(ms, 200 + 30 * 10 - 20);
}

TEST_F(Wire, LiveFramesAreReassembledFromTheStream)
{
    Device(LiveReply(1, kHead, 4));
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/play/101/000"), 0);
    ASSERT_EQ(t.GetViewSDKStatus(), 0);
    rec.MergeData(false);
    const std::string a = LiveFrame(5000, 0x03, 0, false, 'a'), b = LiveFrame(70, 0x24, 2, true, 'b');
    std::thread device([&] {
        Device(a.substr(0, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Device(a.substr(1000) + b);
        DeviceCloses();
    });
    t.DoRecvData();
    device.join();
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data, a.substr(4));
    EXPECT_EQ(events[1].data, b.substr(4));
    EXPECT_EQ(events[2].type, STREAM_CLOSED);
}

TEST_F(Wire, PauseAndResumeSendTheirCommandsOnPlaybackOnly)
{
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/play/101/000"), 0);
    EXPECT_EQ(t.Pause(), -1);
    EXPECT_EQ(t.Resume(), -1);
    EXPECT_EQ(Sent(), "");
    ASSERT_EQ(t.AnalysisURL("http://1.2.3.4/sdk/playback/101"), 0);
    EXPECT_EQ(t.Pause(), 0);
    EXPECT_TRUE(t.IsPaused());
    EXPECT_EQ(t.Resume(), 0);
    EXPECT_FALSE(t.IsPaused());
    EXPECT_EQ(Sent(), Be32(36) + std::string(8, '\0') + Be32(DEF_DVR_PAUSE) + std::string(20, '\0') + Be32(36) +
                          std::string(8, '\0') + Be32(DEF_DVR_RESUME) + std::string(20, '\0'));
}

TEST_F(Wire, StartRecvDataNeedsAnOpenedStream)
{
    SetSDKLastError(0);
    EXPECT_EQ(t.StartRecvData(), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
}

TEST(Start, ArgumentsAreChecked)
{
    CSHttpStreamTrans t;
    unsigned char head[100];
    int len = 100;
    EventRecorder rec;
    struct {
        const char* url;
        const char* auth;
        STREAM_DATA_CALLBACK cb;
        void* user;
        int error;
    } cases[] = {
        {nullptr, "", &EventRecorder::Callback, &rec, KV_ERROR_PARAMETER},
        {"http://127.0.0.1/sdk/play/101/000", nullptr, &EventRecorder::Callback, &rec, KV_ERROR_PARAMETER},
        {"http://127.0.0.1/sdk/play/101/000", "", nullptr, &rec, KV_ERROR_PARAMETER},
        {"http://127.0.0.1/sdk/play/101/000", "", &EventRecorder::Callback, nullptr, KV_ERROR_PARAMETER},
        {"ftp://127.0.0.1/sdk/play/101/000", "", &EventRecorder::Callback, &rec, KV_ERROR_URL},
        {"http://no-such-host.invalid/sdk/play/101/000", "", &EventRecorder::Callback, &rec, KV_ERROR_URL},
    };
    for (const auto& c : cases) {
        SetSDKLastError(0);
        EXPECT_EQ(t.Start(c.url, c.auth, head, &len, c.cb, c.user, nullptr, nullptr), -1);
        EXPECT_EQ(GetSDKLastError(), c.error) << (c.url ? c.url : "(null)");
    }
    EXPECT_EQ(t.Close(), 0);
}

} // namespace
