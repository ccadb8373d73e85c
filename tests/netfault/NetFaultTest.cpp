// Streams and sessions over an impaired network, inside a network namespace of the test's own
// (see NetFaultSupport.h): random loss on RTSP over UDP, a cut of a few seconds on a live
// stream of each transport, a cut for good during each long-lived session, and a device that
// accepts connections and never answers. Every case keeps the library's own time-outs and
// checks the outcome that they promise; each prints the time it took. Each ends with nothing
// of it left: no thread, no descriptor, and no file in its own temporary (TMPDIR) and output
// folders but those the library keeps by design (a recording, a broken download's file).
#include "netfault/NetFaultFixture.h"
#include "session/FirmTestSupport.h"

#include <gtest/gtest.h>

namespace netfault {
namespace {

// ---- Random loss on RTSP over UDP ----------------------------------------------------------

struct LossCase {
    int mode, percent;
};

class UdpLoss : public NetFault, public ::testing::WithParamInterface<LossCase> {};

TEST_P(UdpLoss, PicturesKeepComingAndTheRecordingStaysReadable)
{
    const LossCase c = GetParam();
    RtspServerPeer gst;
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    Pictures pics;
    const int h = PlayLive(gst.Url("/live"), c.mode);
    ASSERT_GE(h, 0) << KV_GetLastError();
    ASSERT_EQ(KV_SetDisplayCallBack(h, &Pictures::Display, &pics), 0);
    ASSERT_TRUE(pics.Wait(25, 15000));
    const std::string file = Out("loss.mp4");
    ASSERT_EQ(KV_StartSave(h, file.c_str(), RMXL_TARGET_MP4), 0) << KV_GetLastError();

    const auto lossFrom = Clock::now();
    ASSERT_TRUE(Filter::LoseUdp(c.percent));
    std::string perSecond;
    size_t fewest = 1000;
    for (int s = 0; s < 6; ++s) {
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const size_t n = pics.Between(from, Clock::now());
        fewest = std::min(fewest, n);
        perSecond += std::to_string(n) + " ";
    }
    ASSERT_TRUE(Filter::Clear());
    const auto lossTo = Clock::now();
    // Back at the source's rate: 25 pictures within 1.2 s, found within two key intervals.
    long long recovered = -1;
    for (int waited = 0; waited < 3000 && recovered < 0; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(pics.lock);
        for (size_t i = 0; i + 24 < pics.at.size(); ++i)
            if (pics.at[i] >= lossTo && Ms(pics.at[i], pics.at[i + 24]) < 1200) {
                recovered = Ms(lossTo, pics.at[i + 24]);
                break;
            }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(KV_StopSave(h), 0);
    EXPECT_EQ(KV_Stop(h), 0);

    EXPECT_GT(fewest, 0u) << "a second of loss without a picture: " << perSecond;
    EXPECT_GE(recovered, 0) << "no full-rate second after the loss ended";
    EXPECT_LT(recovered, 2500);
    // ffprobe reads the recording to its end: it begins at a whole key picture with its
    // parameter sets, never at a damaged one.
    const std::string probe = kvclips::Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                               "stream=codec_name,nb_read_frames -of csv=p=0 " +
                                               kvpeers::ShellQuote(file) + " 2>/dev/null");
    EXPECT_EQ(probe.compare(0, 5, "h264,"), 0)
        << probe << " " << file << ": "
        << kvclips::Capture("ffprobe -v error -show_streams " + kvpeers::ShellQuote(file) + " 2>&1").substr(0, 2000);
    const int frames = probe.size() > 5 ? std::atoi(probe.c_str() + 5) : 0;
    // A unit that lost packets is not recorded: the file goes on at the next whole key picture
    // (a second away at most), and at 10 % loss most key pictures lose a packet. So the file
    // holds what came whole, at the least the seconds after the loss.
    EXPECT_GE(frames, 25 * 2) << probe;
    Report("udp loss mode " + std::to_string(c.mode) + " " + std::to_string(c.percent) + "% for " +
           std::to_string(Ms(lossFrom, lossTo)) + " ms: pictures per second " + perSecond + "(source 25); full rate " +
           std::to_string(recovered) + " ms after the loss ended; recording " + std::to_string(frames) +
           " pictures by ffprobe");
    ExpectNothingLeft(0, {file}); // the recording
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpLoss,
                         ::testing::Values(LossCase{2, 2}, LossCase{2, 10}, LossCase{3, 2}, LossCase{3, 10}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.mode) + "Loss" +
                                    std::to_string(info.param.percent);
                         });

// ---- A cut of 3 s on a live stream ------------------------------------------------------------

class CutAndBack : public NetFault, public ::testing::WithParamInterface<bool> {};

TEST_P(CutAndBack, Message1ThenPicturesWithinTheReconnectPeriod)
{
    const bool rtsp = GetParam();
    RtspServerPeer gst;
    std::string url = SimUrl("/SDK/play/101/100");
    int port = SimPort();
    if (rtsp) {
        KV_PEER_START_OR_SKIP(gst, gst.Start());
        url = gst.Url("/live");
        port = gst.Port();
    } else {
        ServeClip(60);
    }
    Pictures pics;
    const int h = PlayLive(url, rtsp ? 0 : KV_PRT_SHTTP);
    ASSERT_GE(h, 0) << KV_GetLastError();
    ASSERT_EQ(KV_SetDisplayCallBack(h, &Pictures::Display, &pics), 0);
    ASSERT_TRUE(pics.Wait(25, 15000));

    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::ResetTcp(port));
    const auto lost = s_msgs.Wait(h, KV_MSG_PREVIEW_RECONNECT, 3000);
    std::this_thread::sleep_until(cut + std::chrono::seconds(3));
    ASSERT_TRUE(Filter::Clear());
    ASSERT_NE(lost, Clock::time_point{}) << "no message 1 within 3 s of the cut";
    const auto back = pics.FirstAfter(lost + std::chrono::milliseconds(500), 15000 + 10000);
    ASSERT_NE(back, Clock::time_point{}) << "no picture after the cut";
    EXPECT_GE(Ms(lost, back), 14500);
    EXPECT_LE(Ms(lost, back), 15000 + 3000);
    long long stopMs = 0;
    {
        const auto t0 = Clock::now();
        EXPECT_EQ(KV_Stop(h), 0);
        stopMs = MsSince(t0);
    }
    Report(std::string(rtsp ? "rtsp (tcp)" : "private protocol") + " live, cut 3 s: message 1 " +
           std::to_string(Ms(cut, lost)) + " ms after the cut, pictures again " + std::to_string(Ms(lost, back)) +
           " ms after message 1 (reconnect period 15000 ms); stop " + std::to_string(stopMs) + " ms");
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Transports, CutAndBack, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Rtsp") : std::string("Shttp"); });

// ---- A cut for good during a session -----------------------------------------------------------

TEST_F(NetFault, PlaybackSilencedPostsMessage0AfterTenEmptyReads)
{
    ServeClip(120);
    Pictures pics;
    const int h = KV_Play(SimUrl("/SDK/playback/101").c_str(), "", KV_PRT_SHTTP, nullptr, "20200101T000000Z",
                          "20200101T010000Z", 0, nullptr, nullptr, -1);
    ASSERT_GE(h, 0) << KV_GetLastError();
    ASSERT_EQ(KV_SetDisplayCallBack(h, &Pictures::Display, &pics), 0);
    ASSERT_TRUE(pics.Wait(10, 15000));
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::DropTcp(SimPort()));
    const auto lost = s_msgs.Wait(h, KV_MSG_PLAYBACK_EXCEPTION, 10 * 3000 + 8000);
    ASSERT_NE(lost, Clock::time_point{}) << "no message 0";
    // Ten reads of 3000 ms without data; the decoder's buffer may still show pictures first.
    EXPECT_GE(Ms(cut, lost), 10 * 3000 - 3000);
    EXPECT_LE(Ms(cut, lost), 10 * 3000 + 4000);
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_Stop(h), 0);
    const long long stopMs = MsSince(t0);
    EXPECT_LT(stopMs, 100);
    Report("private protocol playback, cut for good: message 0 " + std::to_string(Ms(cut, lost)) +
           " ms after the cut (10 reads of 3000 ms); stop " + std::to_string(stopMs) + " ms");
    ASSERT_TRUE(Filter::Clear());
    ExpectNothingLeft();
}

TEST_F(NetFault, DownloadResetFailsAtOnce)
{
    SimCommand(R"({"cmd":"transfer","path":"/dl","spec":{"kind":"download","size":100000000,"rate":2000000}})");
    const std::string file = Out("cut.bin");
    const int h = KV_StartDownload(SimUrl("/dl").c_str(), "", file.c_str(), nullptr);
    ASSERT_GE(h, 0) << KV_GetLastError();
    int state = -1, percent = -1;
    for (int i = 0; i < 100 && (KV_GetDownloadStatus(h, &state, &percent), percent < 1); ++i)
        usleep(20000);
    ASSERT_GE(percent, 1);
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::ResetTcp(SimPort()));
    long long failedMs = -1;
    while (MsSince(cut) < 5000 && failedMs < 0) {
        ASSERT_EQ(KV_GetDownloadStatus(h, &state, &percent), 0);
        if (state == 1)
            failedMs = MsSince(cut);
        usleep(5000);
    }
    EXPECT_GE(failedMs, 0) << "the download did not fail after the reset";
    EXPECT_LT(failedMs, 500);
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_StopDownload(h), 0);
    const long long stopMs = MsSince(t0);
    EXPECT_LT(stopMs, 100);
    Report("download, connection reset: failed state " + std::to_string(failedMs) + " ms after the cut at " +
           std::to_string(percent) + "%; stop " + std::to_string(stopMs) + " ms");
    ASSERT_TRUE(Filter::Clear());
    ExpectNothingLeft(0, {file}); // a broken download keeps what it wrote, as one file
}

TEST_F(NetFault, UploadSilencedFailsWithError19AfterOneSendStep)
{
    SimCommand(R"({"cmd":"transfer","path":"/up","spec":{"kind":"upload","status":200}})");
    const std::string file = Out("upload.bin");
    ASSERT_TRUE(MakeFile(file, 12u << 20)); // the simulator takes bodies up to 16 MiB
    InputsMade();
    // A slow link first, so that the cut comes in the middle of the body.
    ASSERT_TRUE(Filter::Throttle(SimPort(), 500));
    std::atomic<int> result{0};
    std::atomic<int> error{0};
    Clock::time_point done{};
    const int before = s_sim->ConnectionCount();
    std::thread upload([&] {
        result = KV_Upload(SimUrl("/up").c_str(), "", file.c_str(), "application/octet-stream", 0);
        error = KV_GetLastError();
        done = Clock::now();
    });
    for (int i = 0; i < 200 && s_sim->ConnectionCount() <= before; ++i)
        usleep(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::DropTcp(SimPort()));
    upload.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, KV_ERROR_NETWORK_SEND_TIMEOUT)
        << s_sim->Log().substr(s_sim->Log().size() > 3000 ? s_sim->Log().size() - 3000 : 0);
    EXPECT_LE(Ms(cut, done), 15000 + 2000);
    EXPECT_GE(Ms(cut, done), 15000 - 1000);
    Report("upload, cut for good: -1 with error " + std::to_string(error.load()) + " " + std::to_string(Ms(cut, done)) +
           " ms after the cut (one send step of 15000 ms)");
    ASSERT_TRUE(Filter::Clear());
    ExpectNothingLeft();
}

std::atomic<int> g_alarmLost{-1};
Clock::time_point g_alarmLostAt;
int KV_CALLBACK OnDvr(int command, int handle, char*, int)
{
    if (command == KV_ALARM_CHAN_EXCEPTION && g_alarmLost < 0) {
        g_alarmLostAt = Clock::now();
        g_alarmLost = handle;
    }
    return 0;
}

TEST_F(NetFault, AlarmChannelSilencedSendsMessage4AfterSixEmptyReads)
{
    ASSERT_TRUE(s_sim->SetRoutes("[" + chantest::StreamRoute("/alarm") + "]"));
    KV_SetDVRMessageCallBack(OnDvr);
    g_alarmLost = -1;
    const int h = KV_StartAlarmChan(SimUrl("/alarm").c_str(), "", "<A/>");
    ASSERT_GE(h, 0) << KV_GetLastError();
    ASSERT_TRUE(chantest::WaitChannels(*s_sim, 1));
    // Keep-alives every second: the channel is healthy until the cut.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(chantest::Push(*s_sim, R"([{"kind":"keepalive"}])"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(g_alarmLost, -1);
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::DropTcp(SimPort()));
    std::atomic<bool> cutDone{false};
    std::thread keepAlives([&] { // the device goes on sending into the cut
        while (!cutDone) {
            std::string p;
            s_sim->Command(R"({"cmd":"push","frames":[{"kind":"keepalive"}]})", &p);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    for (int i = 0; i < 4000 && g_alarmLost < 0; ++i)
        usleep(10000);
    cutDone = true;
    keepAlives.join();
    ASSERT_EQ(g_alarmLost, h) << "no message 4";
    // Six length reads of 5000 ms, the first one already running at the cut.
    EXPECT_GE(Ms(cut, g_alarmLostAt), 5 * 5000);
    EXPECT_LE(Ms(cut, g_alarmLostAt), 6 * 5000 + 1000);
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
    const long long stopMs = MsSince(t0);
    EXPECT_LT(stopMs, 100);
    KV_SetDVRMessageCallBack(nullptr);
    Report("alarm channel, cut for good: message 4 " + std::to_string(Ms(cut, g_alarmLostAt)) +
           " ms after the cut (6 reads of 5000 ms); stop while reconnecting " + std::to_string(stopMs) + " ms");
    ASSERT_TRUE(Filter::Clear());
    ExpectNothingLeft();
}

TEST_F(NetFault, VoiceTalkSilencedPostsMessage3AfterFifteenSeconds)
{
    SimCommand(R"({"cmd":"voice_reset"})");
    SimCommand(R"({"cmd":"voice_config","idle_rate":8000,"end":"hold"})");
    const int h = KV_StartVoiceTalk(SimUrl("/voice/open").c_str(), SimUrl("/voice/close").c_str(),
                                    SimUrl("/voice/audio").c_str(), nullptr, 2, -1, -1, -1, -1);
    ASSERT_GE(h, 0) << KV_GetLastError();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::DropTcp(SimPort()));
    const auto lost = s_msgs.Wait(h, KV_MSG_VOICETALK_EXCEPTION, 15000 + 5000);
    ASSERT_NE(lost, Clock::time_point{}) << "no message 3";
    EXPECT_GE(Ms(cut, lost), 15000 - 500);
    EXPECT_LE(Ms(cut, lost), 15200 + 1500);
    ASSERT_TRUE(Filter::Clear());
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_StopVoiceTalk(h), 0);
    const long long stopMs = MsSince(t0);
    Report("voice talk, cut for good: message 3 " + std::to_string(Ms(cut, lost)) +
           " ms after the cut (76 reads of 200 ms); stop with its close request " + std::to_string(stopMs) + " ms");
    ExpectNothingLeft();
}

// The sending goes on retrying its steps; the status requests fail to connect (10000 ms
// each, 1000 ms apart) and the fourth failure in a row ends the upgrade as failed. The firm
// pack comes in a zip, so the upgrade sends it from a temporary file of its own beside the zip,
// which the stop deletes.
TEST_F(NetFault, UpgradeSilencedFailsAfterFourStatusRequests)
{
    const std::string pack = Out("firm.bin"), zip = Out("firm.zip");
    firmtest::BuildPack(pack, "\"kind\": \"single\", \"name\": \"\", \"body\": 3000000");
    firmtest::Shell(firmtest::Python() + " -c " +
                    firmtest::Quote("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                                    "z.write(sys.argv[2], 'firm.bin'); z.close()") +
                    " " + firmtest::Quote(zip) + " " + firmtest::Quote(pack));
    InputsMade();
    ASSERT_TRUE(s_sim->SetRoutes(
        R"([{"method":"PUT","path":"/upgrade","body":"<ok/>","read_rate":200000},)"
        R"({"method":"GET","path":"/status","body":"<upgradeStatus><upgrading>true</upgrading><percent>1</percent></upgradeStatus>"}])"));
    const int h = KV_StartUpgrade(SimUrl("/upgrade").c_str(), SimUrl("/status").c_str(), nullptr, zip.c_str(), "any",
                                  0);
    ASSERT_GE(h, 0) << KV_GetLastError();
    const std::vector<std::string> staged = m_files.New();
    ASSERT_EQ(staged.size(), 1u) << CaseFiles::Join(staged);
    EXPECT_EQ(staged[0].compare(0, 14, "out/tmpUpgrade"), 0) << staged[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int state = -1, progress = -1;
    ASSERT_EQ(KV_UpgradeStatus(h, &state, &progress), 0);
    ASSERT_EQ(state, 0);
    const auto cut = Clock::now();
    ASSERT_TRUE(Filter::DropTcp(SimPort()));
    while (MsSince(cut) < 60000 && KV_UpgradeStatus(h, &state, &progress) == 0 && state == 0)
        usleep(20000);
    const long long failedMs = MsSince(cut);
    EXPECT_EQ(state, 1);
    // Four failed connects; the first failure may be a request already waiting for its head.
    EXPECT_GE(failedMs, 4 * 10000 + 2 * 1000);
    EXPECT_LE(failedMs, 15000 + 3 * (1000 + 10000) + 3000);
    const auto t0 = Clock::now();
    EXPECT_EQ(KV_StopUpgrade(h), 0);
    const long long stopMs = MsSince(t0);
    EXPECT_LT(stopMs, 1000 + 200); // one send step
    Report("upgrade, cut for good: failed state " + std::to_string(failedMs) +
           " ms after the cut (4 status requests, 10000 ms connects 1000 ms apart); stop " + std::to_string(stopMs) +
           " ms");
    ASSERT_TRUE(Filter::Clear());
    ASSERT_TRUE(s_sim->SetRoutes("[]"));
    ExpectNothingLeft();
}

// ---- A device that accepts and never answers ------------------------------------------------

TEST_F(NetFault, BlackholeEveryStartGivesUpWithinItsTimeOut)
{
    Blackhole hole;
    const std::string file = Out("small.bin");
    ASSERT_TRUE(MakeFile(file, 1000));
    InputsMade();
    const std::string dl = Out("hole.bin"); // never created: the start fails before the file
    struct Case {
        const char* name;
        int timeoutMs; // the time-out after which the start gives up
        std::function<int()> start;
        std::function<void(int)> stop; // for a start that succeeds by design
    };
    static char result[KV_HTTP_RESULT_SIZE];
    const auto url = [&](const char* path) { return hole.Url("http", path); };
    std::vector<Case> cases = {
        {"http request (3000 ms given)", 3000,
         [&] { return KV_SendHttpSynRequest(KV_HTTP_GET, url("/x").c_str(), "", nullptr, 3000, result); },
         KV_StopHttpRequest},
        {"live stream, private protocol", 15000, [&] { return PlayLive(url("/SDK/play/101/100"), 0); }, KV_Stop},
        {"live stream, rtsp", 10000, [&] { return PlayLive(hole.Url("rtsp", "/live"), 0); }, KV_Stop},
        {"download", 15000, [&] { return KV_StartDownload(url("/dl").c_str(), "", dl.c_str(), nullptr); },
         KV_StopDownload},
        {"upload", 1000 + 15000,
         [&] { return KV_Upload(url("/up").c_str(), "", file.c_str(), "application/octet-stream", 0); }, nullptr},
        {"alarm channel", 15000, [&] { return KV_StartAlarmChan(url("/alarm").c_str(), "", nullptr); },
         KV_StopAlarmChan},
        {"fisheye listener", 15000, [&] { return KV_StartFishListener(url("/fish").c_str(), "", nullptr); },
         KV_StopFishListener},
        {"alarm stream", 15000,
         [&] { return KV_StartAlarmTrans(url("/stream").c_str(), "", nullptr, nullptr, nullptr); }, KV_StopAlarmTrans},
        {"voice talk", 15000,
         [&] {
             return KV_StartVoiceTalk(url("/voice/open").c_str(), url("/voice/close").c_str(),
                                      url("/voice/audio").c_str(), nullptr, 2, -1, -1, -1, -1);
         },
         KV_StopVoiceTalk},
    };
    std::vector<long long> ms(cases.size(), -1);
    std::vector<int> got(cases.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
            const auto t0 = Clock::now();
            got[i] = cases[i].start();
            ms[i] = MsSince(t0);
        });
    for (auto& t : threads)
        t.join();
    std::string line = "blackhole starts:";
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i], -1);
        if (got[i] >= 0 && cases[i].stop)
            cases[i].stop(got[i]);
        EXPECT_GE(ms[i], cases[i].timeoutMs - 200);
        EXPECT_LE(ms[i], cases[i].timeoutMs + 1500);
        line += std::string(" ") + cases[i].name + " " + std::to_string(ms[i]) + " ms (" +
                std::to_string(cases[i].timeoutMs) + ");";
    }
    Report(line);
    ExpectNothingLeft(1); // the blackhole's own socket
}

} // namespace
} // namespace netfault
