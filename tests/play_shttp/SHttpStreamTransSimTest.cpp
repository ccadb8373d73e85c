// The private streaming transport against the device simulator: the open request on the wire,
// live and playback streams of both device styles, heartbeats, commands, losses and closes.
#include "SHttpTestSupport.h"

#include "common/SimFixture.h"
#include "common/MediaClips.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "runtime/OsaThread.h"
#include "siblings/include/StreamHead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct LogEntry {
    int conn;
    double tMs;
    uint32_t length;
    uint32_t command;
    std::string bytes;
};

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

class SHttpSim : public SimFixture {
protected:
    static void SetUpTestSuite()
    {
        OSA_Init();
        SimFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        SimFixture::TearDownTestSuite();
        OSA_Fini();
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        // Heartbeats only where a test asks for them; short waits for the silent cases.
        KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 60000);
        KvSetTimeForTest(KvTime::HttpErrorBodyWaitMs, 50);
        KvSetTimeForTest(KvTime::SHttpReplyWaitMs, 1000);
        KvSetTimeForTest(KvTime::SHttpCmdReplyWaitMs, 1000);
    }
    void TearDown() override
    {
        t.Close();
        KvResetTimesForTest();
    }

    std::vector<LogEntry> Log()
    {
        std::string p;
        EXPECT_TRUE(sim->Command(R"({"cmd":"sdkplay_log"})", &p));
        std::vector<LogEntry> out;
        // Entries are flat JSON objects: read the fields by name.
        size_t pos = 0;
        while ((pos = p.find('{', pos)) != std::string::npos) {
            const size_t end = p.find('}', pos);
            const std::string e = p.substr(pos, end - pos);
            auto num = [&](const char* key) {
                const size_t k = e.find(key);
                return k == std::string::npos ? 0.0 : std::atof(e.c_str() + e.find(':', k) + 1);
            };
            const size_t h = e.find("\"hex\"");
            const size_t q1 = e.find('"', e.find(':', h) + 1);
            const size_t q2 = e.find('"', q1 + 1);
            out.push_back({static_cast<int>(num("\"conn\"")), num("\"t_ms\""), static_cast<uint32_t>(num("\"length\"")),
                           static_cast<uint32_t>(num("\"command\"")), Unhex(e.substr(q1 + 1, q2 - q1 - 1))});
            pos = end;
        }
        return out;
    }
    bool WaitCommand(uint32_t command, int count, int ms)
    {
        std::string p;
        return sim->Command(R"({"cmd":"sdkplay_wait","command":)" + std::to_string(command) + R"(,"count":)" +
                                std::to_string(count) + R"(,"timeout_ms":)" + std::to_string(ms) + "}",
                            &p);
    }
    int Open(const std::string& path, const char* start = nullptr, const char* end = nullptr, const char* auth = "")
    {
        return OpenOn(t, rec, path, start, end, auth);
    }
    // The same on a transport and recorder of the caller's.
    int OpenOn(CSHttpStreamTrans& tr, EventRecorder& r, const std::string& path, const char* start = nullptr,
               const char* end = nullptr, const char* auth = "")
    {
        headLen = static_cast<int>(head.size());
        return tr.Start(sim->Url(path).c_str(), auth, head.data(), &headLen, &EventRecorder::Callback, &r, start, end);
    }
    std::string Head() const
    {
        return std::string(reinterpret_cast<const char*>(head.data()), static_cast<size_t>(headLen));
    }

    CSHttpStreamTrans t;
    EventRecorder rec;
    std::vector<unsigned char> head = std::vector<unsigned char>(CSHttpStreamTrans::kMaxPlayHead);
    int headLen = 0;
};

TEST_F(SHttpSim, LiveOpenRequestHeadAndData)
{
    PlayConfig(R"({"head_size":120,"script":[{"data":100000},{"sleep_ms":20},{"data":50000}],"end":"close"})");
    ASSERT_EQ(Open("/SDK/play/3302/100"), 0) << GetSDKLastError();
    EXPECT_EQ(headLen, 120);
    EXPECT_EQ(Head().substr(0, 4), "KVSH");

    const std::string req = sim->Request();
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /SDK/play HTTP/1.1");
    EXPECT_NE(req.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Length: 44\r\n"), std::string::npos);
    EXPECT_NE(req.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 44), Be32(44) + std::string(8, '\0') + Be32(DEF_DVR_PREVIEW) +
                                               std::string(16, '\0') + Be32(33) + Be32(2) +
                                               std::string("\x01\0\0\0", 4));

    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(1, 10000));
    EXPECT_EQ(rec.Bytes(), Pattern(0, 150000));
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, STREAM_CLOSED);
    EXPECT_EQ(events[0].state, 1);
    EXPECT_TRUE(t.IsStopped());
    // A second receive thread cannot be started on the same opening.
    SetSDKLastError(0);
    EXPECT_EQ(t.StartRecvData(), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
    EXPECT_EQ(t.Close(), 0);
}

TEST_F(SHttpSim, LiveFramesOfPackagingFour)
{
    PlayConfig(R"({"pack_type":4,"reply_piece":7,"script":[{"frames":[1000,60000,16],"garbage":50}],"end":"close"})");
    ASSERT_EQ(Open("/sdk/play/101/000"), 0) << GetSDKLastError();
    EXPECT_EQ(t.GetPackType(), 4);
    rec.MergeData(false);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(4, 10000));
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].data.size(), 996u);
    EXPECT_EQ(events[1].data.size(), 59996u);
    EXPECT_EQ(events[2].data.size(), 12u);
    EXPECT_EQ(events[1].data.substr(8, 4), "\x55\x66\x77\x88");
    EXPECT_EQ(events[3].type, STREAM_CLOSED);
}

TEST_F(SHttpSim, NewStylePlaybackBlocksAndCommands)
{
    PlayConfig(
        R"({"head_size":64,"script":[{"data":5000},{"head_block":48},{"data":3000},{"finish":true}],"end":"close"})");
    ASSERT_EQ(Open("/sdk/playback/101", "20170920T083000Z", "20170920T093000Z"), 0) << GetSDKLastError();
    EXPECT_EQ(headLen, 64);
    EXPECT_TRUE(t.IsNewStyleDevice());
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(2, 10000));
    EXPECT_EQ(rec.Bytes(), Pattern(0, 8000));
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, STREAM_DATA);
    EXPECT_EQ(events[0].state, 1);
    EXPECT_EQ(events[0].data.size(), 48u);
    EXPECT_EQ(events[1].type, STREAM_CLOSED);
    EXPECT_EQ(events[1].state, 2);

    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].command, DEF_DVR_PLAYBACK);
    std::string times;
    for (int v : {2017, 9, 20, 8, 30, 0, 2017, 9, 20, 9, 30, 0})
        times += Be32(static_cast<uint32_t>(v));
    EXPECT_EQ(log[0].bytes.substr(36, 48), times);
    EXPECT_EQ(log[1].bytes, Be32(36) + std::string(8, '\0') + Be32(DEF_DVR_STARTPLAY) + std::string(20, '\0'));

    // A reopening without times sends those of the previous opening.
    ASSERT_EQ(t.Close(), 0);
    PlayConfig(R"({"end":"close"})");
    ASSERT_EQ(Open("/sdk/playback/101/reverseplay"), 0);
    const auto again = Log();
    ASSERT_GE(again.size(), 1u);
    EXPECT_EQ(again[0].command, DEF_DVR_REVERSE_PLAYBACK);
    EXPECT_EQ(again[0].bytes.substr(36, 48), times);
}

TEST_F(SHttpSim, PlaybackEndingsAndDeviceErrors)
{
    struct {
        const char* script;
        int type, state;
        size_t bytes;
    } cases[] = {
        {R"([{"finish":true}])", STREAM_CLOSED, 2, 0},
        {R"([{"data":10},{"exception":true}])", STREAM_EXCEPTION, 2, 10},
        {R"([{"exception":true}])", STREAM_EXCEPTION, 1, 0},
        {R"([{"data":10},{"head_block":40,"h":0}])", STREAM_EXCEPTION, 1, 10},
        {R"([{"data":10},{"block":77,"size":4}])", STREAM_EXCEPTION, 2, 10},
        {R"([{"data":10},{"close":true}])", STREAM_CLOSED, 2, 10},
    };
    for (const auto& c : cases) {
        EventRecorder r;
        CSHttpStreamTrans tr;
        PlayConfig(std::string(R"({"script":)") + c.script + "}");
        ASSERT_EQ(OpenOn(tr, r, "/sdk/playback/101"), 0);
        ASSERT_EQ(tr.StartRecvData(), 0);
        ASSERT_TRUE(r.WaitEvents(1, 5000)) << c.script;
        const auto events = r.Events();
        ASSERT_EQ(events.size(), 1u) << c.script;
        EXPECT_EQ(events[0].type, c.type) << c.script;
        EXPECT_EQ(events[0].state, c.state) << c.script;
        EXPECT_EQ(r.Bytes().size(), c.bytes) << c.script;
        EXPECT_TRUE(tr.IsStopped());
        EXPECT_EQ(tr.Close(), 0);
    }
}

TEST_F(SHttpSim, OldStylePlaybackNeverSeesTheStartOrConversionCommand)
{
    PlayConfig(R"({"style":"old","script":[{"data":100},{"finish":true}],"end":"close"})");
    char url[256];
    std::snprintf(url, sizeof url, "%s", sim->Url("/sdk/playback/101/transcoding").c_str());
    TRANSCODE_PARAM block = {{1, 2, 3, 4, 5, 6, 7}};
    t.SetTranscodeParam(url, &block);
    headLen = static_cast<int>(head.size());
    ASSERT_EQ(t.Start(url, "", head.data(), &headLen, &EventRecorder::Callback, &rec, nullptr, nullptr), 0);
    EXPECT_FALSE(t.IsNewStyleDevice());
    EXPECT_EQ(headLen, 40);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(1, 10000));
    EXPECT_EQ(rec.Bytes(), Pattern(0, 100));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, DEF_DVR_PLAYBACK);
}

TEST_F(SHttpSim, NewStyleDeviceGetsTheConversionBlockBeforeStartPlay)
{
    PlayConfig(R"({"end":"close"})");
    char url[256];
    std::snprintf(url, sizeof url, "%s", sim->Url("/sdk/playback/101/transcoding").c_str());
    TRANSCODE_PARAM block = {{1, 2, 3, 4, 5, 6, 7}};
    t.SetTranscodeParam(url, &block);
    EXPECT_EQ(std::string(url), sim->Url("/sdk/playback/101"));
    headLen = static_cast<int>(head.size());
    ASSERT_EQ(t.Start(url, "", head.data(), &headLen, &EventRecorder::Callback, &rec, nullptr, nullptr), 0);
    const auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].command, DEF_DVR_CONVERT_PLAYBACK_CFG);
    EXPECT_EQ(log[1].bytes.substr(32), std::string("\x01\0\0\0", 4) + Be32(2) + Be32(3) +
                                           std::string("\x04\0\0\0\x05\0\0\0\x06\0\0\0\x07\0\0\0", 16));
    EXPECT_EQ(log[2].command, DEF_DVR_STARTPLAY);
}

TEST_F(SHttpSim, OpeningFailuresSetTheirCodes)
{
    struct {
        const char* name;
        const char* config;
        const char* path;
        int error;
    } cases[] = {
        {"live refused", R"({"status":4})", "/sdk/play/101/000", 403},
        {"live status 7", R"({"status":7})", "/sdk/play/101/000", 7},
        {"playback status 9", R"({"status":9})", "/sdk/playback/101", 9},
        {"start-play state 23", R"({"startplay_state":23})", "/sdk/playback/101", 23},
        {"HTTP 500", R"({"http_status":500})", "/sdk/play/101/000", 500},
        {"head over the capacity", R"({"head_size":262144})", "/sdk/play/101/000", KV_ERROR_PARAMETER},
    };
    for (const auto& c : cases) {
        PlayConfig(c.config);
        SetSDKLastError(0);
        headLen = 100;
        EXPECT_EQ(t.Start(sim->Url(c.path).c_str(), "", head.data(), &headLen, &EventRecorder::Callback, &rec, nullptr,
                          nullptr),
                  -1)
            << c.name;
        EXPECT_EQ(GetSDKLastError(), c.error) << c.name;
        EXPECT_EQ(headLen, 100) << c.name;
        EXPECT_TRUE(rec.Events().empty()) << c.name;
    }
    // The object is reusable, and the largest head fits the full capacity.
    PlayConfig(R"({"head_size":262144})");
    ASSERT_EQ(Open("/sdk/play/101/000"), 0);
    EXPECT_EQ(headLen, 262144);
}

TEST_F(SHttpSim, DigestChallengeIsAnsweredOnANewConnection)
{
    PlayConfig(R"({"digest":{"realm":"kv","user":"user","password":"secret"},"end":"close"})");
    const int before = sim->ConnectionCount();
    // ":user:secret" selects Digest.
    ASSERT_EQ(Open("/sdk/play/101/000", nullptr, nullptr, "OnVzZXI6c2VjcmV0"), 0) << GetSDKLastError();
    EXPECT_EQ(sim->ConnectionCount(), before + 2);
    const std::string req = sim->Request();
    EXPECT_NE(req.find("Authorization: Digest username=\"user\""), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 44, 4), Be32(44));
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u); // the open message on both connections
    EXPECT_EQ(log[0].bytes, log[1].bytes);
}

TEST_F(SHttpSim, HeartbeatsNeverInterleaveWithTheDigestReopening)
{
    // Heartbeats every 5 ms while the device is slow to answer both requests.
    KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 5);
    const std::string dg = R"("digest":{"realm":"kv","user":"user","password":"secret"},"head_delay_ms":100)";
    PlayConfig(R"({"end":"hold"})", "[{" + dg + "},{" + dg + R"(,"end":"hold"}])");
    ASSERT_EQ(Open("/sdk/playback/101", nullptr, nullptr, "OnVzZXI6c2VjcmV0"), 0) << GetSDKLastError();
    ASSERT_TRUE(WaitCommand(DEF_DVR_PLAYBACK_HEARTBEAT, 3, 2000));
    const auto log = Log();
    int first = log.front().conn, second = -1;
    for (const auto& e : log)
        if (e.conn != first)
            second = e.conn;
    ASSERT_NE(second, -1);
    bool seenSecond = false;
    for (const auto& e : log) {
        // The challenged connection carries the open message only; the new one starts with it,
        // then the start command, then heartbeats.
        if (e.conn == first) {
            EXPECT_EQ(e.command, DEF_DVR_PLAYBACK);
        }
        if (e.conn == second && !seenSecond) {
            EXPECT_EQ(e.command, DEF_DVR_PLAYBACK);
            seenSecond = true;
        }
    }
}

TEST_F(SHttpSim, HeartbeatsEveryThreeSecondsUnanswered)
{
    KvResetTimesForTest(); // the real interval
    PlayConfig(R"({"script":[{"data":10}],"end":"hold"})");
    const auto begin = Clock::now();
    ASSERT_EQ(Open("/sdk/play/101/000"), 0);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(WaitCommand(DEF_DVR_PREVIEW_HEARTBEAT, 2, 8000));
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].bytes, Be32(32) + std::string(8, '\0') + Be32(DEF_DVR_PREVIEW_HEARTBEAT) + std::string(16, '\0'));
    EXPECT_NEAR(log[1].tMs - log[0].tMs, 3000, 300);
    EXPECT_NEAR(log[2].tMs - log[1].tMs, 3000, 300);
    EXPECT_GE(elapsed, 5900);
    // No answer came, and the stream is still up.
    EXPECT_TRUE(rec.Events().empty());
}

TEST_F(SHttpSim, PauseAndResumeOnPlaybackWithHeartbeatsWhilePaused)
{
    KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 100);
    PlayConfig(R"({"stream":{"bytes":0,"chunk":4096,"rate_bps":8000000}})");
    ASSERT_EQ(Open("/sdk/playback/101"), 0);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitBytes(50000, 5000));
    ASSERT_EQ(t.Pause(), 0);
    ASSERT_TRUE(WaitCommand(DEF_DVR_PAUSE, 1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t paused = rec.Bytes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(rec.Bytes().size(), paused);
    ASSERT_EQ(t.Resume(), 0);
    ASSERT_TRUE(WaitCommand(DEF_DVR_RESUME, 1, 2000));
    ASSERT_TRUE(rec.WaitBytes(paused + 50000, 5000));
    const std::string bytes = rec.Bytes();
    EXPECT_EQ(bytes, Pattern(0, bytes.size()));

    const auto log = Log();
    int heartbeatsWhilePaused = 0;
    double pauseAt = 0, resumeAt = 0;
    for (const auto& e : log) {
        if (e.command == DEF_DVR_PAUSE) {
            pauseAt = e.tMs;
            EXPECT_EQ(e.bytes, Be32(36) + std::string(8, '\0') + Be32(DEF_DVR_PAUSE) + std::string(20, '\0'));
        }
        if (e.command == DEF_DVR_RESUME)
            resumeAt = e.tMs;
        if (e.command == DEF_DVR_PLAYBACK_HEARTBEAT) {
            EXPECT_EQ(e.length, 36u);
            if (pauseAt > 0 && resumeAt == 0)
                ++heartbeatsWhilePaused;
        }
    }
    EXPECT_GE(heartbeatsWhilePaused, 3);
    EXPECT_TRUE(rec.Events().empty());
}

TEST_F(SHttpSim, LivePauseSendsNothing)
{
    PlayConfig(R"({"end":"hold"})");
    ASSERT_EQ(Open("/sdk/play/101/000"), 0);
    EXPECT_EQ(t.Pause(), -1);
    EXPECT_EQ(t.Resume(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(SHttpSim, LossMidStreamGivesTheExceptionEvent)
{
    struct {
        const char* path;
        int state;
    } cases[] = {{"/sdk/play/101/000", 1}, {"/sdk/playback/101", 2}};
    for (const auto& c : cases) {
        EventRecorder r;
        CSHttpStreamTrans tr;
        PlayConfig(R"({"script":[{"data":20000},{"sleep_ms":50},{"reset":true}]})");
        ASSERT_EQ(OpenOn(tr, r, c.path), 0);
        ASSERT_EQ(tr.StartRecvData(), 0);
        ASSERT_TRUE(r.WaitEvents(1, 5000)) << c.path;
        EXPECT_EQ(r.Bytes(), Pattern(0, 20000));
        const auto events = r.Events();
        EXPECT_EQ(events[0].type, STREAM_EXCEPTION) << c.path;
        EXPECT_EQ(events[0].state, c.state) << c.path;
        EXPECT_EQ(tr.Close(), 0);
    }
}

TEST_F(SHttpSim, CloseDuringABlockedReadReturnsAtOnce)
{
    KvResetTimesForTest(); // real 2000 ms and 3000 ms reads
    for (const char* path : {"/sdk/play/101/000", "/sdk/playback/101"}) {
        PlayConfig(R"({"end":"hold"})");
        ASSERT_EQ(Open(path), 0);
        ASSERT_EQ(t.StartRecvData(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto begin = Clock::now();
        EXPECT_EQ(t.Close(), 0);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        EXPECT_LT(ms, 100) << path;
        EXPECT_TRUE(rec.Events().empty()) << path;
    }
    // Paused playback, too.
    PlayConfig(R"({"end":"hold"})");
    ASSERT_EQ(Open("/sdk/playback/101"), 0);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_EQ(t.Pause(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = Clock::now();
    EXPECT_EQ(t.Close(), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(), 100);
}

TEST_F(SHttpSim, CloseRacesStartAndReceiveWithoutLeaks)
{
    KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 5);
    PlayConfig(R"({"stream":{"bytes":0,"chunk":16384}})");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Open(i % 2 ? "/sdk/play/101/000" : "/sdk/playback/101"), 0);
        ASSERT_EQ(t.StartRecvData(), 0);
        std::thread closer([&] { t.Close(); });
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 4)));
        t.Close();
        closer.join();
    }
    EXPECT_TRUE(rec.Events().empty());
}

TEST_F(SHttpSim, RealClipFramedAtItsRate)
{
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string clip = sim->Dir() + "/clip.h264";
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 1 -c:v libx264 "
                            "-b:v 400k -pix_fmt yuv420p -f h264 " +
                            clip;
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string file = kvpeers::ReadText(clip);
    ASSERT_GT(file.size(), 1000u);
    PlayConfig(R"({"clip":{"path":")" + clip + R"(","fps":100},"end":"close"})");
    ASSERT_EQ(Open("/sdk/play/101/000"), 0);
    KV_STREAM_HEAD_INFO info{};
    ASSERT_EQ(KvParseStreamHead(head.data(), headLen, &info), 1);
    EXPECT_EQ(info.codec, KV_CODEC_H264);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(1, 10000));
    // The frames carry the whole clip, one access unit each, time-stamped at the rate given.
    const std::string bytes = rec.Bytes();
    std::string payloads;
    int frames = 0;
    uint32_t lastTs = 0;
    for (size_t at = 0; at + KV_FRAME_HEAD_SIZE <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        ASSERT_EQ(std::string(bytes, at, 4), "KVFR");
        const uint32_t len = KvGetLe32(p + 4);
        lastTs = KvGetLe32(p + 8);
        payloads.append(bytes, at + KV_FRAME_HEAD_SIZE, len);
        at += KV_FRAME_HEAD_SIZE + len;
        ++frames;
    }
    EXPECT_EQ(payloads, file);
    EXPECT_EQ(frames, 25);
    EXPECT_EQ(lastTs, 240u);
}

// Clips as cameras send them: every frame carries the stamps ffprobe reads from the MP4 the clip
// came from (moved so that no decode stamp is negative), the frames go out in decode order and
// never before their decode time, and the head names the codec and the size given (0 here).
class SHttpCameraClip : public SHttpSim, public ::testing::WithParamInterface<std::pair<kvclips::Codec, int>> {};

TEST_P(SHttpCameraClip, FramesCarryTheirStamps)
{
    const kvclips::Codec codec = GetParam().first;
    if (!kvclips::HaveEncoder(codec))
        GTEST_SKIP() << "no " << kvclips::Name(codec) << " encoder";
    kvclips::ClipSpec spec;
    spec.codec = codec;
    spec.frames = 20;
    spec.bframes = GetParam().second;
    spec.delimiters = false;
    const kvclips::TimedClip clip = kvclips::MakeTimedClip(spec, std::string("sim-") + kvclips::Name(codec));
    ASSERT_TRUE(clip.Ok());
    std::string drop;
    sim->Command(R"({"cmd":"sdkplay_sends"})", &drop);
    PlayConfig(R"({"clip":{"path":")" + clip.file + R"(","times":")" + clip.times + R"(","codec":")" +
               (codec == kvclips::Codec::H264 ? "h264" : "h265") +
               R"(","fps":25,"width":0,"height":0,"rate":0,"log_sends":true},"end":"close"})");
    ASSERT_EQ(Open("/sdk/play/101/000"), 0);
    KV_STREAM_HEAD_INFO info{};
    ASSERT_EQ(KvParseStreamHead(head.data(), headLen, &info), 1);
    EXPECT_EQ(info.codec, kvclips::HeadCodec(codec));
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.frameRate, 0);
    ASSERT_EQ(t.StartRecvData(), 0);
    ASSERT_TRUE(rec.WaitEvents(1, 10000)); // the device closed after the clip
    long shift = 0;
    for (size_t k = 0; k < clip.stamps.size(); ++k)
        shift = std::max(shift, -clip.Mp4DtsMs(k));
    const std::string bytes = rec.Bytes();
    std::string payloads;
    size_t i = 0;
    bool reordered = false;
    for (size_t at = 0; at + KV_FRAME_HEAD_SIZE <= bytes.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        ASSERT_EQ(std::string(bytes, at, 4), "KVFR");
        ASSERT_LT(i, clip.stamps.size());
        EXPECT_EQ(KvGetLe32(p + 8), static_cast<uint32_t>(clip.Mp4PtsMs(i) + shift)) << "pts of " << i;
        EXPECT_EQ(KvGetLe32(p + 16), static_cast<uint32_t>(clip.Mp4DtsMs(i) + shift)) << "dts of " << i;
        reordered = reordered || KvGetLe32(p + 8) != KvGetLe32(p + 16);
        const uint32_t len = KvGetLe32(p + 4);
        payloads.append(bytes, at + KV_FRAME_HEAD_SIZE, len);
        at += KV_FRAME_HEAD_SIZE + len;
    }
    EXPECT_EQ(i, clip.stamps.size());
    EXPECT_TRUE(reordered);
    EXPECT_EQ(payloads, kvpeers::ReadText(clip.file));
    // Sent at the decode stamps' pace: no frame before its time.
    std::string sends;
    ASSERT_TRUE(sim->Command(R"({"cmd":"sdkplay_sends"})", &sends));
    std::vector<double> v;
    for (const char* q = sends.c_str(); *q;) {
        char* end = nullptr;
        const double d = std::strtod(q, &end);
        if (end != q) {
            v.push_back(d);
            q = end;
        } else {
            ++q;
        }
    }
    ASSERT_EQ(v.size(), clip.stamps.size() * 5);
    for (size_t k = 1; k < clip.stamps.size(); ++k)
        EXPECT_GE(v[k * 5 + 2] - v[2], (clip.Mp4DtsMs(k) - clip.Mp4DtsMs(0)) / 1000.0 - 0.002) << k;
}

// A clip that cannot be served as configured is refused at once, not at the first connection.
TEST_F(SHttpSim, ClipsThatDoNotAgreeWithTheirTimesAreRefused)
{
    const std::string clip = sim->Dir() + "/two.h264", times = sim->Dir() + "/two.times";
    // Two access units: each a slice NAL unit that starts a picture.
    ASSERT_TRUE(kvpeers::WriteText(clip, std::string("\0\0\0\1\x65\x88\0\0\0\1\x41\x9a", 12)));
    struct Case {
        const char* name;
        const char* times;
        const char* codec;
        bool ok;
    };
    const Case cases[] = {
        {"as many times as units", "0 0\n40 40\n", "h264", true},
        {"one time short", "0 0\n", "h264", false},
        {"decode after presentation", "0 0\n40 80\n", "h264", false},
        {"unknown codec", "0 0\n40 40\n", "h266", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kvpeers::WriteText(times, c.times));
        std::string p;
        EXPECT_EQ(sim->Command(R"({"cmd":"sdkplay","config":{"clip":{"path":")" + clip + R"(","times":")" + times +
                                   R"(","codec":")" + c.codec + R"("}}})",
                               &p),
                  c.ok)
            << c.name << ": " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SHttpCameraClip,
                         ::testing::Values(std::make_pair(kvclips::Codec::H264, 3),
                                           std::make_pair(kvclips::Codec::H265, 2)),
                         [](const ::testing::TestParamInfo<std::pair<kvclips::Codec, int>>& i) {
                             return std::string(i.param.first == kvclips::Codec::H264 ? "H264" : "H265") + "_B" +
                                    std::to_string(i.param.second);
                         });

} // namespace

namespace {

// TLS to a URL whose host is replaced by its address: the certificate names only "localhost",
// so the opening succeeds only when the name, not the address, is verified (and sent as SNI).
TEST(SHttpTls, CertificateIsVerifiedAgainstTheUrlsHostName)
{
    kvpeers::TestPki pki;
    DevSim scratch; // a temp folder for the PKI
    const std::string dir = scratch.Dir() + "/pki";
    ASSERT_TRUE(pki.Create(dir));
    const std::string ext = dir + "/nameonly.ext";
    ASSERT_TRUE(kvpeers::WriteText(
        ext, "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"));
    ASSERT_TRUE(kvpeers::RunShell("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + dir +
                                      "/nameonly.key -out " + dir + "/nameonly.csr && openssl x509 -req -in " + dir +
                                      "/nameonly.csr -CA " + pki.caCert + " -CAkey " + pki.caKey +
                                      " -CAcreateserial -days 2 -extfile " + ext + " -out " + dir + "/nameonly.pem",
                                  dir + "/openssl.log"));
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    OSA_Init();

    struct {
        std::string cert, key;
        int result;
    } cases[] = {{dir + "/nameonly.pem", dir + "/nameonly.key", 0}, {pki.otherNameCert, pki.otherNameKey, -1}};
    for (const auto& c : cases) {
        DevSim sim;
        ASSERT_TRUE(sim.Start({"--tls-cert", c.cert, "--tls-key", c.key})) << sim.Error();
        std::string p;
        ASSERT_TRUE(sim.Command(R"({"cmd":"sdkplay","config":{"script":[{"data":1000}],"end":"close"}})", &p));
        CSHttpStreamTrans t;
        EventRecorder rec;
        std::vector<unsigned char> head(100);
        int len = 100;
        const std::string url = "https://localhost:" + std::to_string(sim.HttpsPort()) + "/sdk/play/101/000";
        ASSERT_EQ(t.Start(url.c_str(), "", head.data(), &len, &EventRecorder::Callback, &rec, nullptr, nullptr),
                  c.result)
            << c.cert;
        if (c.result == 0) {
            ASSERT_EQ(t.StartRecvData(), 0);
            ASSERT_TRUE(rec.WaitEvents(1, 5000));
            EXPECT_EQ(rec.Bytes(), Pattern(0, 1000));
        }
        t.Close();
    }
    OSA_Fini();
}

} // namespace
