// The RTSP transport over the stand-in's scripted backend: the start with its arguments, head
// and failures, the transfer modes (reassembly of mode 1, SSRC filter of mode 3, parameter
// block of modes 2 and 3), messages, control calls and stop.
#include "RtspFixture.h"

#include "common/HexText.h"
#include "siblings/include/StreamHead.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace rtsp_test;

namespace {

// An RTP-like packet of n bytes with the SSRC at bytes 8-11.
std::vector<unsigned char> Packet(uint32_t ssrc, int n = 40, unsigned char fill = 0xAB)
{
    std::vector<unsigned char> p(static_cast<size_t>(n), fill);
    if (n >= 12) {
        p[0] = 0x80;
        p[8] = static_cast<unsigned char>(ssrc >> 24);
        p[9] = static_cast<unsigned char>(ssrc >> 16);
        p[10] = static_cast<unsigned char>(ssrc >> 8);
        p[11] = static_cast<unsigned char>(ssrc);
    }
    return p;
}

// A frame of the mode 1 byte stream around a packet of n bytes with the given mark.
std::vector<unsigned char> Frame(unsigned char b0, unsigned char b1, const unsigned char mark[4], int n,
                                 unsigned char fill)
{
    std::vector<unsigned char> f(static_cast<size_t>(n + 4), fill);
    f[0] = b0;
    f[1] = b1;
    f[2] = static_cast<unsigned char>((n + 4) & 0xFF);
    f[3] = static_cast<unsigned char>((n + 4) >> 8);
    std::memcpy(&f[12], mark, 4);
    return f;
}
const unsigned char kMarkA[4] = {0x55, 0x66, 0x77, 0x88};
const unsigned char kMarkB[4] = {0x11, 0x22, 0x33, 0x44};

class RtspTransTest : public ConduixFixture {
protected:
    int Start(CRtspStreamTrans& t, int mode, const char* url = "rtsp://127.0.0.1:554/live")
    {
        headLen = sizeof head;
        return t.Start(url, nullptr, mode, head, &headLen, &Sink::Call, &sink);
    }
    int LastStartSession() { return CONDUIX_FN(ConduixTest_GetLastStart)(nullptr, 0, nullptr, 0, nullptr, nullptr, 0); }
    void Queue(const std::vector<unsigned char>& b)
    {
        ASSERT_EQ(0, CONDUIX_FN(ConduixTest_QueueData)(LastStartSession(), b.data(), static_cast<int>(b.size())));
    }
    void NoAutoStream() { CONDUIX_FN(ConduixTest_SetAutoStream)(0, 0, 0, 0); }
};

TEST_F(RtspTransTest, StartHandsTheLibraryTheResolvedUrlAgentModeAndTheHeadOfTheDescribe)
{
    NoAutoStream();
    ASSERT_EQ(0, Start(trans[0], 7, "RTSP://localhost:554/Streaming/101?t=10:00"));
    EXPECT_EQ(40, headLen);
    char url[256], agent[64], auth[64];
    int mode = -1;
    ASSERT_GE(CONDUIX_FN(ConduixTest_GetLastStart)(url, sizeof url, agent, sizeof agent, &mode, auth, sizeof auth), 0);
    EXPECT_STREQ("RTSP://127.0.0.1:554/Streaming/101?t=10:00", url);
    EXPECT_STREQ("Travox-1.00.00.081112", agent);
    EXPECT_EQ(2, mode);
    EXPECT_EQ(2, trans[0].TransMode());
    auto expected = sibling_test::MakeHead(352, 288, 25);
    EXPECT_EQ(0, std::memcmp(expected.data(), head, 40));
    // Nothing flows before Play.
    Queue(Packet(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, sink.Count(STREAM_DATA));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    EXPECT_TRUE(trans[0].IsPlaying());
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 1));
    auto ev = sink.Take()[0];
    EXPECT_EQ(2, ev.state);
    EXPECT_EQ(Packet(1), ev.data);
}

TEST_F(RtspTransTest, TransferModesKeepZeroOneThreeFourAndOnlyModeOneHasTheReassemblyBuffer)
{
    struct Case {
        int given, kept;
        bool buffer;
    } cases[] = {{0, 0, false}, {1, 1, true},  {2, 2, false}, {3, 3, false},
                 {4, 4, false}, {7, 2, false}, {-1, 2, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, Start(trans[0], c.given)) << c.given;
        EXPECT_EQ(c.kept, trans[0].TransMode()) << c.given;
        EXPECT_EQ(c.buffer, trans[0].HasTcpBuf()) << c.given;
        EXPECT_EQ(0, trans[0].Stop());
        EXPECT_FALSE(trans[0].HasTcpBuf());
    }
}

TEST_F(RtspTransTest, BadStartsFailWithTheirCodeAndLeaveNoSession)
{
    struct Case {
        const char* url;
        int code;
    } cases[] = {{"http://127.0.0.1/a", KV_ERROR_URL},
                 {"rtsp://127.0.0.1", KV_ERROR_URL},
                 {"rtsp://no-such-host.invalid/a", KV_ERROR_URL},
                 {"rtsp://[::1/a", KV_ERROR_URL}};
    for (const auto& c : cases) {
        SetSDKLastError(0);
        EXPECT_EQ(-1, Start(trans[0], 0, c.url)) << c.url;
        EXPECT_EQ(c.code, GetSDKLastError()) << c.url;
    }
    EXPECT_EQ(-1, trans[0].Start(nullptr, nullptr, 0, head, &headLen, &Sink::Call, &sink));
    EXPECT_EQ(KV_ERROR_PARAMETER, GetSDKLastError());
    EXPECT_EQ(-1, trans[0].Start("rtsp://127.0.0.1/a", nullptr, 0, nullptr, &headLen, &Sink::Call, &sink));
    EXPECT_EQ(KV_ERROR_PARAMETER, GetSDKLastError());
    EXPECT_EQ(0, CONDUIX_FN(ConduixTest_LiveSessions)());

    // A capacity below 40: 40 is stored, error 5, the session is gone.
    headLen = 20;
    EXPECT_EQ(-1, trans[0].Start("rtsp://127.0.0.1/a", nullptr, 0, head, &headLen, &Sink::Call, &sink));
    EXPECT_EQ(KV_ERROR_PARAMETER, GetSDKLastError());
    EXPECT_EQ(40, headLen);
    EXPECT_EQ(0, CONDUIX_FN(ConduixTest_LiveSessions)());

    // The library refuses the start: its code, mapped, and no session.
    CONDUIX_FN(ConduixTest_FailCall)("StartEx", 9, 1);
    EXPECT_EQ(-1, Start(trans[0], 1));
    EXPECT_EQ(56, GetSDKLastError());
    EXPECT_EQ(0, CONDUIX_FN(ConduixTest_LiveSessions)());
    EXPECT_FALSE(trans[0].HasTcpBuf());

    // A session number the table cannot hold: the session is destroyed, nothing is written.
    const int destroys = CONDUIX_FN(ConduixTest_CallCount)("DestroySession");
    CONDUIX_FN(ConduixTest_SetCreateAnswer)(600);
    EXPECT_EQ(-1, Start(trans[0], 0));
    EXPECT_EQ(KV_ERROR_RESOURCE, GetSDKLastError());
    EXPECT_EQ(destroys + 1, CONDUIX_FN(ConduixTest_CallCount)("DestroySession"));

    // Started twice.
    ASSERT_EQ(0, Start(trans[0], 0));
    EXPECT_EQ(-1, Start(trans[0], 0));
    EXPECT_EQ(KV_ERROR_ORDER, GetSDKLastError());
}

TEST_F(RtspTransTest, NoDescribeFailsWithEighteenAndALateOrRepeatedDescribeNeverFeedsTheNextStart)
{
    KvSetTimeForTest(KvTime::RtspDescribeWaitMs, 200);
    CONDUIX_FN(ConduixTest_SetDescribe)(0, nullptr, nullptr);
    EXPECT_EQ(-1, Start(trans[0], 0));
    EXPECT_EQ(KV_ERROR_NETWORK_RECV_ERROR, GetSDKLastError());
    EXPECT_EQ(0, CONDUIX_FN(ConduixTest_LiveSessions)());

    // A second describe after a good start leaves a post behind; the next start must not take it.
    CONDUIX_FN(ConduixTest_SetDescribe)(1, nullptr, nullptr);
    ASSERT_EQ(0, Start(trans[0], 0));
    unsigned char other[40] = {1, 2, 3};
    ASSERT_EQ(0, CONDUIX_FN(ConduixTest_PostMessage)(LastStartSession(), 1, HexText(other, 40, true).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, trans[0].Stop());
    CONDUIX_FN(ConduixTest_SetDescribe)(0, nullptr, nullptr);
    EXPECT_EQ(-1, Start(trans[0], 0));
    EXPECT_EQ(KV_ERROR_NETWORK_RECV_ERROR, GetSDKLastError());
}

TEST_F(RtspTransTest, HeadTextDigitsOtherThanUpperCaseHexCountZero)
{
    struct Case {
        const char* text;
        unsigned char b0, b1;
        int result;
    } cases[] = {
        {"A1FF", 0xA1, 0xFF, 0}, {"a1ff", 0x01, 0x00, 0}, {"G9", 0x09, 0, 0}, {"F", 0xF0, 0, 0}, {"", 0, 0, -1}};
    for (const auto& c : cases) {
        unsigned char out[40];
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(c.result, CRtspStreamTrans::ConvertStrToStreamHeader(c.text, out)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.b0, out[0]) << c.text;
            EXPECT_EQ(c.b1, out[1]) << c.text;
            EXPECT_EQ(0, out[39]) << c.text;
        }
    }
    EXPECT_EQ(-1, CRtspStreamTrans::ConvertStrToStreamHeader(nullptr, head));
    // Through the library: a lower-case describe text.
    CONDUIX_FN(ConduixTest_SetDescribe)(1, nullptr, "4b5653480100ab");
    ASSERT_EQ(0, Start(trans[0], 0));
    EXPECT_EQ(0x40, head[0]); // "4b": 4, then 'b' counts 0
    EXPECT_EQ(0x48, head[3]);
    EXPECT_EQ(0x01, head[4]);
    EXPECT_EQ(0x00, head[6]); // "ab"
}

TEST_F(RtspTransTest, ParameterBlockGoesOnlyInModesTwoAndThreeForValueFourAtOffsetEight)
{
    struct Case {
        int mode;
        unsigned char b8, b9;
        bool sent;
    } cases[] = {{2, 4, 0, true},  {3, 4, 0, true},  {2, 0, 4, false},
                 {0, 4, 0, false}, {1, 4, 0, false}, {4, 4, 0, false}};
    for (const auto& c : cases) {
        unsigned char h[40] = {};
        h[8] = c.b8;
        h[9] = c.b9;
        CONDUIX_FN(ConduixTest_SetDescribe)(1, h, nullptr);
        const int before = CONDUIX_FN(ConduixTest_CallCount)("SetParams");
        ASSERT_EQ(0, Start(trans[0], c.mode));
        EXPECT_EQ(before + (c.sent ? 1 : 0), CONDUIX_FN(ConduixTest_CallCount)("SetParams")) << c.mode;
        if (c.sent) {
            unsigned char block[128];
            ASSERT_EQ(LastStartSession(), CONDUIX_FN(ConduixTest_GetLastParams)(block));
            unsigned char expected[128] = {};
            expected[4] = 1;
            EXPECT_EQ(0, std::memcmp(expected, block, 128));
        }
        trans[0].Stop();
    }
    // A refused block does not fail the start.
    unsigned char h[40] = {};
    h[8] = 4;
    CONDUIX_FN(ConduixTest_SetDescribe)(1, h, nullptr);
    CONDUIX_FN(ConduixTest_FailCall)("SetParams", 6, 1);
    EXPECT_EQ(0, Start(trans[0], 2));
}

TEST_F(RtspTransTest, ModeThreePassesOnlyTheFirstAndLastAnnouncedSsrcsOnceOneIsAnnounced)
{
    NoAutoStream();
    ASSERT_EQ(0, Start(trans[0], 3));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    Queue(Packet(0x11111111));
    Queue(Packet(0x99999999));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 2)); // no SSRC announced: everything passes
    trans[0].Stop();
    sink.Clear();

    const char* ssrcs[] = {"11111111", "22222222", "3333ABCD"};
    CONDUIX_FN(ConduixTest_SetSsrcs)(ssrcs, 3);
    ASSERT_EQ(0, Start(trans[0], 3));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    for (uint32_t s : {0x11111111u, 0x22222222u, 0x3333ABCDu, 0x44444444u})
        Queue(Packet(s));
    Queue(Packet(0x11111111, 11)); // too short to hold an SSRC
    Queue(Packet(0x3333ABCD, 12, 0x01));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ev = sink.Take();
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(Packet(0x11111111), ev[0].data);
    EXPECT_EQ(Packet(0x3333ABCD), ev[1].data);
    EXPECT_EQ(Packet(0x3333ABCD, 12, 0x01), ev[2].data);
}

TEST_F(RtspTransTest, ModeOneReassemblesFramesAcrossChunksAndSkipsWhatIsNoFrame)
{
    NoAutoStream();
    ASSERT_EQ(0, Start(trans[0], 1));
    ASSERT_EQ(0, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    auto f1 = Frame(0x03, 0, kMarkA, 100, 0x11);
    auto f2 = Frame(0x24, 4, kMarkB, 60, 0x22);
    auto f3 = Frame(0x24, 2, kMarkB, 30, 0x33);
    auto bad = Frame(0x24, 0, kMarkA, 30, 0x44); // mark A only after 0x03: no frame start
    std::vector<unsigned char> chunk1(f1.begin(), f1.begin() + 50);
    std::vector<unsigned char> chunk2(f1.begin() + 50, f1.end());
    chunk2.insert(chunk2.end(), 100, 0xEE); // garbage between frames
    chunk2.insert(chunk2.end(), f2.begin(), f2.end());
    chunk2.insert(chunk2.end(), bad.begin(), bad.end());
    // 40 bytes of garbage whose last 15 are the start of f3: only those may be kept.
    std::vector<unsigned char> chunk3(25, 0xEE);
    chunk3.insert(chunk3.end(), f3.begin(), f3.begin() + 15);
    std::vector<unsigned char> chunk4(f3.begin() + 15, f3.end());
    for (auto* c : {&chunk1, &chunk2, &chunk3, &chunk4})
        Queue(*c);
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ev = sink.Take();
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(std::vector<unsigned char>(f1.begin() + 4, f1.end()), ev[0].data);
    EXPECT_EQ(std::vector<unsigned char>(f2.begin() + 4, f2.end()), ev[1].data);
    EXPECT_EQ(std::vector<unsigned char>(f3.begin() + 4, f3.end()), ev[2].data);

    // A chunk that does not fit the 3 MiB buffer is lost; the bytes held stay.
    sink.Clear();
    auto f4 = Frame(0x03, 0, kMarkA, 200, 0x55);
    Queue(std::vector<unsigned char>(f4.begin(), f4.begin() + 20));
    Queue(std::vector<unsigned char>(CRtspStreamTrans::kTcpBufSize, 0xEE));
    Queue(std::vector<unsigned char>(f4.begin() + 20, f4.end()));
    ASSERT_TRUE(sink.WaitCount(STREAM_DATA, 1));
    EXPECT_EQ(std::vector<unsigned char>(f4.begin() + 4, f4.end()), sink.Take()[0].data);
}

TEST_F(RtspTransTest, MessagesGiveTimeOutAndEndEventsAndUnknownCodesAreRefused)
{
    NoAutoStream();
    ASSERT_EQ(0, Start(trans[0], 0));
    const int s = LastStartSession();
    sink.throwOnEvent = true; // an exception of the stream object stays out of the library
    ASSERT_EQ(0, CONDUIX_FN(ConduixTest_PostMessage)(s, 62, nullptr));
    ASSERT_EQ(0, CONDUIX_FN(ConduixTest_PostMessage)(s, 100, nullptr));
    ASSERT_TRUE(sink.WaitCount(STREAM_CLOSED, 1));
    auto ev = sink.Take();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(STREAM_TIMEOUT, ev[0].type);
    EXPECT_EQ(1, ev[0].state);
    EXPECT_TRUE(ev[0].data.empty());
    EXPECT_EQ(STREAM_CLOSED, ev[1].type);
    EXPECT_EQ(1, ev[1].state);

    for (int code : {21, 22, 23, 31, 41, 51, 61, 71, 91})
        EXPECT_EQ(0, CRtspStreamTrans::MsgCallBack(s, code, nullptr, nullptr, nullptr, nullptr)) << code;
    EXPECT_EQ(-1, CRtspStreamTrans::MsgCallBack(s, 42, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, CRtspStreamTrans::MsgCallBack(s, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, CRtspStreamTrans::MsgCallBack(511, 11, const_cast<char*>("1"), nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, CRtspStreamTrans::MsgCallBack(-5, 11, const_cast<char*>("1"), nullptr, nullptr, nullptr));
    EXPECT_EQ(0, CRtspStreamTrans::MsgCallBack(4096, 62, nullptr, nullptr, nullptr, nullptr));

    // After Stop the session's data finds no object.
    ASSERT_EQ(0, trans[0].Stop());
    unsigned char b[20] = {};
    EXPECT_EQ(-1, CRtspStreamTrans::DataCallBack(s, 0, nullptr, b, sizeof b));
    EXPECT_EQ(-1, trans[0].Stop());
    EXPECT_EQ(KV_ERROR_ORDER, GetSDKLastError());
}

TEST_F(RtspTransTest, ControlCallsForwardTheirArgumentsAndFollowThePlayingState)
{
    for (auto call : {+[](CRtspStreamTrans& t) { return t.Play(nullptr, nullptr, 1.0f, 1); },
                      +[](CRtspStreamTrans& t) { return t.Pause(); }, +[](CRtspStreamTrans& t) { return t.Resume(); },
                      +[](CRtspStreamTrans& t) { return t.RandomPlay("a", "b"); },
                      +[](CRtspStreamTrans& t) { return t.ChangeRate(2.0f, 1); }}) {
        SetSDKLastError(0);
        EXPECT_EQ(-1, call(trans[0]));
        EXPECT_EQ(KV_ERROR_ORDER, GetSDKLastError());
    }
    ASSERT_EQ(0, Start(trans[0], 0));
    ASSERT_EQ(0, trans[0].Play("20170920T083000Z", "20170920T090000Z", 2.0f, 1));
    char st[64], en[64];
    float speed = 0;
    int flag = 0;
    CONDUIX_FN(ConduixTest_GetLastPlay)(st, sizeof st, en, sizeof en, &speed, &flag);
    EXPECT_STREQ("20170920T083000Z", st);
    EXPECT_STREQ("20170920T090000Z", en);
    EXPECT_EQ(2.0f, speed);
    EXPECT_EQ(1, flag);
    EXPECT_EQ(1, trans[0].IsPlaying());
    EXPECT_EQ(0, trans[0].Pause());
    EXPECT_EQ(0, trans[0].IsPlaying());
    EXPECT_EQ(0, trans[0].Resume());
    EXPECT_EQ(1, trans[0].IsPlaying());
    EXPECT_EQ(0, trans[0].RandomPlay("20170920T084000Z", nullptr));
    CONDUIX_FN(ConduixTest_GetLastPlay)(st, sizeof st, en, sizeof en, nullptr, nullptr);
    EXPECT_STREQ("20170920T084000Z", st);
    EXPECT_STREQ("(null)", en);

    // Rate changes: a live stream (vod 0) that plays is paused first; a vod stream is not.
    int pauses = CONDUIX_FN(ConduixTest_CallCount)("PauseEx");
    EXPECT_EQ(0, trans[0].ChangeRate(4.0f, 0));
    EXPECT_EQ(pauses + 1, CONDUIX_FN(ConduixTest_CallCount)("PauseEx"));
    EXPECT_EQ(4.0f, CONDUIX_FN(ConduixTest_GetLastRate)());
    EXPECT_EQ(1, trans[0].IsPlaying());
    EXPECT_EQ(0, trans[0].ChangeRate(0.5f, 1));
    EXPECT_EQ(pauses + 1, CONDUIX_FN(ConduixTest_CallCount)("PauseEx"));

    // Failures keep the state and leave the library's code mapped.
    CONDUIX_FN(ConduixTest_FailCall)("PauseEx", 7, 1);
    EXPECT_EQ(-1, trans[0].ChangeRate(2.0f, 0));
    EXPECT_EQ(54, GetSDKLastError());
    EXPECT_EQ(1, trans[0].IsPlaying());
    CONDUIX_FN(ConduixTest_FailCall)("PlayEx", 13, 1);
    trans[0].Pause();
    EXPECT_EQ(-1, trans[0].Play(nullptr, nullptr, 1.0f, 1));
    EXPECT_EQ(51, GetSDKLastError());
    EXPECT_EQ(0, trans[0].IsPlaying());
    ASSERT_EQ(0, trans[0].Stop());
    EXPECT_EQ(0, trans[0].IsPlaying());
}

// Stops while the library delivers as fast as it can: after Stop returns no callback comes.
TEST_F(RtspTransTest, NoCallbackAfterStopWhileDataFlowsOnSeveralStreams)
{
    CONDUIX_FN(ConduixTest_SetAutoStream)(-1, 64, 0, 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    Sink sinks[4];
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 15; ++round) {
                unsigned char h[40];
                int len = sizeof h;
                sinks[i].stopped = false;
                if (trans[i].Start("rtsp://127.0.0.1/a", nullptr, i % 2 ? 2 : 0, h, &len, &Sink::Call, &sinks[i]) !=
                        0 ||
                    trans[i].Play(nullptr, nullptr, 1.0f, 1) != 0) {
                    ++failures;
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                trans[i].Stop();
                sinks[i].stopped = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    for (auto& s : sinks) {
        EXPECT_EQ(0, s.afterStop.load());
        EXPECT_GT(s.Count(STREAM_DATA), 0u);
    }
}

} // namespace
