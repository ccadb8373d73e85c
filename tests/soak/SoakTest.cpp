// The whole library under a long mixed load, against the device simulator and GStreamer's
// RTSP server at once: 64 live streams (half private protocol, half RTSP) with display
// callbacks, 8 of them recording and taking a JPEG picture every 10 s; 8 playbacks paused,
// sped up, slowed, stepped and stopped in a loop; 32 alarm channels receiving pictures; 8
// downloads and 4 uploads in a loop; 4 voice talks; a stream of HTTP requests. Every 10 s a
// sample of resident memory, descriptors, threads, pictures per stream and errors; the table
// is printed at the end. After the first minute (a fifth of the run when shorter) memory and
// descriptors must not grow by more than 2 %, and every live stream must have shown at least
// 0.95 of its source's pictures.
//
// KV_SOAK_SECONDS sets the length (default 180). KV_SOAK_SANITIZER=1 (the sanitizer builds)
// keeps every check but the picture rate, which an instrumented decoder need not hold, and
// the memory bound, which a sanitizer's quarantine of freed blocks defeats.
// KV_SOAK_WITHOUT leaves parts of the load out when hunting a growth: a list of live, rec,
// play, dl, ul, http, alarm, voice.
#include "Korvantis.h"
#include "common/DevSim.h"
#include "common/MediaClips.h"
#include "common/ProcStats.h"
#include "common/RtspPeer.h"
#include "session/ChannelSupport.h"
#include "siblings/include/RemuxelAbi.h"
#include "siblings/include/VidoraAbi.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSourceRate = 25; // pictures a second of both sources
constexpr int kShttpLive = 32, kRtspLive = 32;

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool Without(const char* part)
{
    const char* v = std::getenv("KV_SOAK_WITHOUT");
    return v != nullptr && std::strstr(v, part) != nullptr;
}

bool MakeFile(const std::string& path, size_t n)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<char> block(65536, 'k');
    for (size_t left = n; left > 0 && out;) {
        const size_t piece = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    return static_cast<bool>(out);
}

// Everything the load counts; errors by kind, so that the table can say which.
struct Tally {
    std::atomic<long long> frames[kShttpLive + kRtspLive] = {};
    std::atomic<long long> alarms{0}, downloads{0}, uploads{0}, requests{0}, playCycles{0}, jpegs{0};
    std::atomic<long long> errors{0};
    std::mutex lock;
    std::vector<std::string> errorTexts;

    void Error(const std::string& what)
    {
        ++errors;
        std::lock_guard<std::mutex> g(lock);
        if (errorTexts.size() < 50)
            errorTexts.push_back(what);
    }
};
Tally* g_tally = nullptr;

void KV_CALLBACK OnDisplay(int, char*, int, int, int, int, int type, void* user)
{
    if (type == KINET_DISPLAY_I420)
        ++*static_cast<std::atomic<long long>*>(user);
}

// Every message is unexplained by the load: no stream is lost, no playback reaches its end
// (each is stopped well before), no voice channel is lost.
void KV_CALLBACK OnMessage(int handle, int code, void*)
{
    g_tally->Error("message " + std::to_string(code) + " on handle " + std::to_string(handle));
}

int KV_CALLBACK OnDvr(int command, int handle, char*, int)
{
    if (command == KV_ALARM_INFO)
        ++g_tally->alarms;
    else if (command != KV_ALARM_CHAN_RECONNECTED)
        g_tally->Error("alarm channel " + std::to_string(handle) + " message " + std::to_string(command));
    return 0;
}

struct Sample {
    int second;
    long rssKiB;
    int fds, threads;
    long long minFrames, maxFrames, alarms, downloads, uploads, requests, playCycles, jpegs, errors;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kv-soak-XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    void TearDown() override { kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(m_dir)); }
    std::string m_dir;
};

TEST_F(Soak, WholeLibraryUnderMixedLoad)
{
    const int seconds = EnvInt("KV_SOAK_SECONDS", 180);
    const bool sanitizer = EnvInt("KV_SOAK_SANITIZER", 0) != 0;
    const int settleSeconds = std::min(60, std::max(10, seconds / 3 / 10 * 10));
    const int kLive = Without("live") ? 0 : kShttpLive + kRtspLive;
    const int kRecorders = Without("live") || Without("rec") ? 0 : 8, kPlaybacks = Without("play") ? 0 : 8;
    const int kAlarmChannels = Without("alarm") ? 0 : 32, kDownloads = Without("dl") ? 0 : 8;
    const int kUploads = Without("ul") ? 0 : 4, kVoiceTalks = Without("voice") ? 0 : 4;
    const bool kHttp = !Without("http");
    Tally tally;
    g_tally = &tally;

    // Two simulators share the device load: streams on one, sessions on the other.
    DevSim streams, sessions;
    ASSERT_TRUE(streams.Start()) << streams.Error();
    ASSERT_TRUE(sessions.Start()) << sessions.Error();
    RtspServerPeer gst;
    KV_PEER_START_OR_SKIP(gst, gst.Start());
    kvclips::ClipSpec spec;
    spec.frames = kSourceRate * (seconds + 60);
    spec.gop = kSourceRate;
    const std::string clip = kvclips::MakeClip(spec, "soak-" + std::to_string(seconds));
    ASSERT_FALSE(clip.empty());
    std::string p;
    ASSERT_TRUE(
        streams.Command(R"({"cmd":"sdkplay","config":{"clip":{"path":")" + clip + R"(","fps":25},"end":"hold"}})", &p));
    ASSERT_TRUE(sessions.SetRoutes("[" + chantest::StreamRoute("/alarm") +
                                   R"(,{"path":"/System/status","status":200,"body":"<ok/>"}])"));
    ASSERT_TRUE(sessions.Command(R"({"cmd":"transfer","path":"/dl","spec":{"kind":"download","size":2000000}})", &p));
    ASSERT_TRUE(sessions.Command(R"({"cmd":"transfer","path":"/up","spec":{"kind":"upload","status":200}})", &p));
    ASSERT_TRUE(sessions.Command(R"({"cmd":"voice_config","idle_rate":8000,"end":"hold"})", &p));
    const auto url = [](DevSim& sim, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + path;
    };

    ASSERT_EQ(KV_InitLib(KV_LIB_DIR), 0);
    KV_SetMessageHandler(OnMessage, nullptr);
    KV_SetDVRMessageCallBack(OnDvr);

    // Live streams, each with its display callback.
    std::vector<int> live;
    for (int i = 0; i < kLive; ++i) {
        const bool rtsp = i >= kShttpLive;
        const std::string u = rtsp ? gst.Url("/live") : url(streams, "/SDK/play/101/100");
        const int h = KV_Play(u.c_str(), "", rtsp ? 0 : KV_PRT_SHTTP, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              -1);
        ASSERT_GE(h, 0) << i << " " << KV_GetLastError();
        ASSERT_EQ(KV_SetDisplayCallBack(h, OnDisplay, &tally.frames[i]), 0);
        live.push_back(h);
    }
    // Half of the recorders on each transport.
    std::vector<int> recorders;
    for (int i = 0; i < kRecorders; ++i)
        recorders.push_back(live[i % 2 == 0 ? i / 2 : kShttpLive + i / 2]);
    // Recordings go into a new file every minute, as recorders keep their files: a file's index
    // grows with its length, a minute's does not grow the process without bound.
    auto segmentFile = [&](size_t i, int segment) {
        return m_dir + "/rec" + std::to_string(i) + "-" + std::to_string(segment) + ".mp4";
    };
    auto probeFrames = [](const std::string& file) {
        return std::atoi(kvclips::Capture("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 " +
                                          kvpeers::ShellQuote(file))
                             .c_str());
    };
    int segment = 0;
    for (size_t i = 0; i < recorders.size(); ++i)
        EXPECT_EQ(KV_StartSave(recorders[i], segmentFile(i, 0).c_str(), RMXL_TARGET_MP4), 0) << KV_GetLastError();
    std::vector<int> alarms;
    for (int i = 0; i < kAlarmChannels; ++i) {
        const int h = KV_StartAlarmChan(url(sessions, "/alarm").c_str(), "", "<A/>");
        ASSERT_GE(h, 0) << KV_GetLastError();
        alarms.push_back(h);
    }
    if (kAlarmChannels > 0) {
        ASSERT_TRUE(chantest::WaitChannels(sessions, kAlarmChannels, 15000));
    }
    std::vector<int> talks;
    for (int i = 0; i < kVoiceTalks; ++i) {
        const int h = KV_StartVoiceTalk(url(sessions, "/voice/open").c_str(), url(sessions, "/voice/close").c_str(),
                                        url(sessions, "/voice/audio").c_str(), nullptr, 2, -1, -1, -1, -1);
        ASSERT_GE(h, 0) << KV_GetLastError();
        talks.push_back(h);
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    const auto pause = [&](int ms) {
        for (int waited = 0; waited < ms && !done; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Playbacks: open, pause, resume, fast, slow, a single frame, stop, again.
    for (int i = 0; i < kPlaybacks; ++i)
        load.emplace_back([&] {
            while (!done) {
                const int h = KV_Play(url(streams, "/SDK/playback/101").c_str(), "", KV_PRT_SHTTP, nullptr,
                                      "20200101T000000Z", "20200101T010000Z", 0, nullptr, nullptr, -1);
                if (h < 0) {
                    tally.Error("playback open: error " + std::to_string(KV_GetLastError()));
                    pause(1000);
                    continue;
                }
                struct Step {
                    const char* name;
                    int (*call)(int);
                    int ms;
                } steps[] = {{"pause", KV_Pause, 500},
                             {"resume", KV_Resume, 500},
                             {"fast", KV_Fast, 500},
                             {"slow", KV_Slow, 500},
                             {"single frame", KV_FrameForward, 300}};
                pause(700);
                for (const auto& s : steps) {
                    if (s.call(h) != 0)
                        tally.Error(std::string("playback ") + s.name + ": error " + std::to_string(KV_GetLastError()));
                    pause(s.ms);
                }
                if (KV_Stop(h) != 0)
                    tally.Error("playback stop");
                ++tally.playCycles;
            }
        });
    // Recorders take a JPEG picture every 10 s and go on in a new file every 60 s; each finished
    // file is read to its end by ffprobe and removed.
    load.emplace_back([&] {
        for (int round = 0; !done; ++round) {
            pause(10000);
            for (size_t i = 0; i < recorders.size() && !done; ++i) {
                const std::string file = m_dir + "/shot" + std::to_string(i) + ".jpg";
                if (KV_JPEGCapture(recorders[i], file.c_str()) != 0)
                    tally.Error("jpeg capture: error " + std::to_string(KV_GetLastError()));
                else
                    ++tally.jpegs;
                unlink(file.c_str());
            }
            // No switch in the last half minute: the last file gets pictures of its own.
            if ((round + 1) % 6 != 0 || (round + 1) * 10 + 30 > seconds || done)
                continue;
            for (size_t i = 0; i < recorders.size(); ++i) {
                if (KV_SwitchFile(recorders[i], segmentFile(i, segment + 1).c_str()) != 0) {
                    tally.Error("record switch: error " + std::to_string(KV_GetLastError()));
                    continue;
                }
                const int frames = probeFrames(segmentFile(i, segment));
                if (frames < kSourceRate * 60 / 2)
                    tally.Error("a minute's recording holds " + std::to_string(frames) + " pictures");
                unlink(segmentFile(i, segment).c_str());
            }
            ++segment;
        }
    });
    // Alarm pictures to every channel, twice a second.
    load.emplace_back([&] {
        if (kAlarmChannels == 0)
            return;
        DevSim& sim = sessions;
        while (!done) {
            std::string answer;
            if (!sim.Command(R"({"cmd":"push","all":true,"frames":[{"kind":"alarm","seed":5,"pictures":[30000]}]})",
                             &answer))
                tally.Error("alarm push");
            pause(500);
        }
    });
    for (int i = 0; i < kDownloads; ++i)
        load.emplace_back([&, i] {
            const std::string file = m_dir + "/dl" + std::to_string(i) + ".bin";
            while (!done) {
                const int h = KV_StartDownload(url(sessions, "/dl").c_str(), "", file.c_str(), nullptr);
                if (h < 0) {
                    tally.Error("download start: error " + std::to_string(KV_GetLastError()));
                    pause(1000);
                    continue;
                }
                int state = 0, percent = 0;
                while (!done && KV_GetDownloadStatus(h, &state, &percent) == 0 && state == 0 && percent < 100)
                    pause(20);
                if (state != 0)
                    tally.Error("download failed");
                else if (percent == 100)
                    ++tally.downloads;
                KV_StopDownload(h);
                unlink(file.c_str());
                pause(200);
            }
        });
    for (int i = 0; i < kUploads; ++i)
        load.emplace_back([&, i] {
            const std::string file = m_dir + "/up" + std::to_string(i) + ".bin";
            MakeFile(file, 1000000);
            while (!done) {
                if (KV_Upload(url(sessions, "/up").c_str(), "", file.c_str(), "application/octet-stream", 0) != 0)
                    tally.Error("upload: error " + std::to_string(KV_GetLastError()));
                else
                    ++tally.uploads;
                pause(100);
            }
        });
    load.emplace_back([&] {
        std::vector<char> result(KV_HTTP_RESULT_SIZE);
        while (kHttp && !done) {
            const int h = KV_SendHttpSynRequest(KV_HTTP_GET, url(sessions, "/System/status").c_str(), "", nullptr, 5000,
                                                result.data());
            if (h < 0 || std::strncmp(result.data(), "200", 3) != 0)
                tally.Error("http request");
            else
                ++tally.requests;
            if (h >= 0)
                KV_StopHttpRequest(h);
            pause(50);
        }
    });

    // Samples every 10 s.
    std::vector<Sample> samples;
    std::vector<std::vector<long long>> framesAt; // pictures per stream at each sample
    const auto start = Clock::now();
    for (int s = 10; s <= seconds; s += 10) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        Sample x{};
        x.second = s;
        x.rssKiB = kvproc::ResidentKiB();
        x.fds = kvproc::Descriptors();
        x.threads = kvproc::Threads();
        std::vector<long long> f;
        for (auto& c : tally.frames)
            f.push_back(c.load());
        x.minFrames = *std::min_element(f.begin(), f.end());
        x.maxFrames = *std::max_element(f.begin(), f.end());
        x.alarms = tally.alarms;
        x.downloads = tally.downloads;
        x.uploads = tally.uploads;
        x.requests = tally.requests;
        x.playCycles = tally.playCycles;
        x.jpegs = tally.jpegs;
        x.errors = tally.errors;
        samples.push_back(x);
        framesAt.push_back(f);
    }
    done = true;
    for (auto& t : load)
        t.join();
    for (int h : recorders)
        EXPECT_EQ(KV_StopSave(h), 0);
    for (int h : live)
        EXPECT_EQ(KV_Stop(h), 0);
    for (int h : alarms)
        EXPECT_EQ(KV_StopAlarmChan(h), 0);
    for (int h : talks)
        EXPECT_EQ(KV_StopVoiceTalk(h), 0);
    KV_SetDVRMessageCallBack(nullptr);
    KV_SetMessageHandler(nullptr, nullptr);
    KV_FiniLib();

    std::printf("\nsoak %d s: %d live streams (%d private protocol, %d RTSP), %d recording, %d playbacks, %d alarm "
                "channels, %d downloads, %d uploads, %d voice talks, HTTP requests\n",
                seconds, kShttpLive + kRtspLive, kShttpLive, kRtspLive, kRecorders, kPlaybacks, kAlarmChannels,
                kDownloads, kUploads, kVoiceTalks);
    std::printf("%5s %9s %5s %7s %10s %10s %8s %6s %6s %8s %6s %5s %6s\n", "s", "rss KiB", "fds", "threads", "pics min",
                "pics max", "alarms", "dl", "ul", "http", "plays", "jpeg", "errors");
    for (const auto& x : samples)
        std::printf("%5d %9ld %5d %7d %10lld %10lld %8lld %6lld %6lld %8lld %6lld %5lld %6lld\n", x.second, x.rssKiB,
                    x.fds, x.threads, x.minFrames, x.maxFrames, x.alarms, x.downloads, x.uploads, x.requests,
                    x.playCycles, x.jpegs, x.errors);
    std::fflush(stdout);

    ASSERT_GE(samples.size(), 2u);
    // Growth after the settling time: the median of the last third of the later samples against
    // that of their first third. Medians, since one sample may catch a burst of buffers or the
    // descriptors of transfers in flight, which come and go.
    const size_t base = static_cast<size_t>(std::max(0, settleSeconds / 10 - 1));
    ASSERT_GE(samples.size(), base + 4);
    const size_t third = (samples.size() - base - 1) / 3;
    const auto mean = [&](size_t from, long (*field)(const Sample&)) {
        std::vector<double> v;
        for (size_t i = from; i < from + third; ++i)
            v.push_back(static_cast<double>(field(samples[i])));
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const auto rss = [](const Sample& x) { return x.rssKiB; };
    const auto fds = [](const Sample& x) { return static_cast<long>(x.fds); };
    const double rssEarly = mean(base + 1, rss), rssLate = mean(samples.size() - third, rss);
    const double fdsEarly = mean(base + 1, fds), fdsLate = mean(samples.size() - third, fds);
    std::printf("resident memory %.0f KiB -> %.0f KiB (%+.1f %%), descriptors %.1f -> %.1f (%+.1f %%) after %d s\n",
                rssEarly, rssLate, 100.0 * (rssLate / rssEarly - 1), fdsEarly, fdsLate,
                100.0 * (fdsLate / fdsEarly - 1), settleSeconds);
    // The sanitizer runs are too short for a trend: their windows are a sample or two, which a
    // transfer in flight moves by a descriptor; and a sanitizer's quarantine holds freed memory
    // for a while. The normal run judges both.
    if (!sanitizer) {
        EXPECT_LE(rssLate, rssEarly * 1.02);
        EXPECT_LE(fdsLate, fdsEarly * 1.02);
    }
    // Pictures of each live stream over the same span, against the source's rate.
    const double span = samples.back().second - samples[base].second;
    double worst = 1e9;
    int worstStream = -1;
    for (size_t k = 0; k < static_cast<size_t>(kShttpLive + kRtspLive); ++k) {
        const double ratio = (framesAt.back()[k] - framesAt[base][k]) / (span * kSourceRate);
        if (ratio < worst) {
            worst = ratio;
            worstStream = static_cast<int>(k);
        }
    }
    std::printf("lowest picture ratio %.3f (stream %d, %s) from %d s to %d s\n", worst, worstStream,
                worstStream < kShttpLive ? "private protocol" : "RTSP", samples[base].second, samples.back().second);
    if (!sanitizer) {
        EXPECT_GE(worst, 0.95);
    }
    EXPECT_GT(samples.back().alarms, 0);
    EXPECT_GT(samples.back().downloads, 0);
    EXPECT_GT(samples.back().uploads, 0);
    EXPECT_GT(samples.back().requests, 0);
    EXPECT_GT(samples.back().playCycles, 0);
    EXPECT_GT(samples.back().jpegs, 0);
    // The last files of the recordings are read to their end by ffprobe (the finished ones
    // were, as they were switched from).
    const int lastSeconds = seconds - 60 * segment;
    for (size_t i = 0; i < recorders.size(); ++i) {
        const std::string file = segmentFile(i, segment);
        EXPECT_GT(probeFrames(file), kSourceRate * lastSeconds / 2) << file;
    }
    std::lock_guard<std::mutex> g(tally.lock);
    EXPECT_EQ(tally.errors, 0);
    for (const auto& e : tally.errorTexts)
        ADD_FAILURE() << "unexplained: " << e;
    g_tally = nullptr;
}

} // namespace
