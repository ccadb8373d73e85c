// The fixture of the network fault tests: the library on the build's stand-ins, the message
// handler, the device simulator, the namespace's packet filter cleared after every case, the
// process's threads and descriptors counted before each case, and each case's own temporary
// and output folders listed before it and after.
#pragma once

#include "Korvantis.h"
#include "core/KvErrors.h"
#include "common/DevSim.h"
#include "common/MediaClips.h"
#include "common/RtspPeer.h"
#include "netfault/NetFaultSupport.h"
#include "session/ChannelSupport.h"
#include "siblings/include/RemuxelAbi.h"
#include "siblings/include/VidoraAbi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace netfault {

// Every program that includes this runs in its own network namespace.
inline const EnterNamespace g_enterNamespace;

// Messages of the message handler, with their arrival times.
struct Messages {
    struct Msg {
        int handle, code;
        Clock::time_point at;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Msg> got;

    static void KV_CALLBACK Handler(int handle, int code, void* user)
    {
        s_any = true;
        auto* self = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->got.push_back({handle, code, Clock::now()});
        self->changed.notify_all();
    }
    // The arrival of the first message (handle, code), waiting up to ms; epoch when none came.
    Clock::time_point Wait(int handle, int code, int ms)
    {
        std::unique_lock<std::mutex> g(lock);
        Clock::time_point at{};
        changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const auto& m : got)
                if (m.handle == handle && m.code == code) {
                    at = m.at;
                    return true;
                }
            return false;
        });
        return at;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        got.clear();
    }
    // Whether any message came yet: the first one starts the message pool's worker, which
    // stays for the life of the library.
    static inline std::atomic<bool> s_any{false};
};

// A file of n zero bytes.
inline bool MakeFile(const std::string& path, size_t n)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<char> block(65536, 0);
    for (size_t left = n; left > 0 && out;) {
        const size_t piece = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    return static_cast<bool>(out);
}

// Arrival times of the decoded pictures of one stream.
struct Pictures {
    std::mutex lock;
    std::vector<Clock::time_point> at;

    static void KV_CALLBACK Display(int, char*, int, int, int, int, int type, void* user)
    {
        if (type != KINET_DISPLAY_I420)
            return;
        auto* self = static_cast<Pictures*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->at.push_back(Clock::now());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return at.size();
    }
    size_t Between(Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto t : at)
            n += t >= from && t < to;
        return n;
    }
    // The first picture at or after t, waiting up to ms; epoch when none came.
    Clock::time_point FirstAfter(Clock::time_point t, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            {
                std::lock_guard<std::mutex> g(lock);
                for (auto p : at)
                    if (p >= t)
                        return p;
            }
            usleep(10000);
        } while (Clock::now() < end);
        return Clock::time_point{};
    }
    bool Wait(size_t n, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Count() < n && Clock::now() < end)
            usleep(10000);
        return Count() >= n;
    }
};

inline long long Ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// One line of the measured times, gathered by ctest's output.
inline void Report(const std::string& text)
{
    std::printf("[netfault] %s\n", text.c_str());
    std::fflush(stdout);
}

class NetFault : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(Filter::Init()) << "nft or ip missing, or no network namespace";
        char tmpl[] = "/tmp/kv-netfault-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        // Set before any thread runs: each case then only replaces the value (see SetUp).
        setenv("TMPDIR", s_dir.c_str(), 1);
        ASSERT_EQ(KV_InitLib(KV_LIB_DIR), 0);
        KV_SetMessageHandler(&Messages::Handler, &s_msgs);
        s_sim = new DevSim();
        ASSERT_TRUE(s_sim->Start()) << s_sim->Error();
        std::string p;
        ASSERT_TRUE(s_sim->Command(R"({"cmd":"count"})", &p)); // the control connection stays open
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
        KV_SetMessageHandler(nullptr, nullptr);
        KV_FiniLib();
        if (std::getenv("KV_NETFAULT_KEEP") == nullptr)
            Shell("rm -rf " + kvpeers::ShellQuote(s_dir));
    }
    // Each case gets a folder of its own, named after it, with its temporary and output folders
    // (Out()); TMPDIR names the temporary one while the case runs.
    void SetUp() override
    {
        s_msgs.Clear();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        ASSERT_TRUE(m_files.Make(s_dir + "/" + name)) << name;
        setenv("TMPDIR", m_files.Tmp().c_str(), 1);
        m_files.Mark();
        m_poolBefore = Messages::s_any;
        m_threads = Threads();
        m_fds = Descriptors();
    }
    void TearDown() override
    {
        Filter::Clear();
        setenv("TMPDIR", s_dir.c_str(), 1);
    }

    static std::string SimUrl(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(s_sim->HttpPort()) + path;
    }
    static int SimPort() { return s_sim->HttpPort(); }
    static void SimCommand(const std::string& json)
    {
        std::string p;
        ASSERT_TRUE(s_sim->Command(json, &p)) << json << ": " << p;
    }
    // A live or playback clip of the simulator's private streaming service, 25 pictures a
    // second, one key picture a second.
    static void ServeClip(int seconds)
    {
        kvclips::ClipSpec spec;
        spec.frames = 25 * seconds;
        spec.gop = 25;
        const std::string clip = kvclips::MakeClip(spec, "netfault-" + std::to_string(seconds));
        ASSERT_FALSE(clip.empty());
        SimCommand(R"({"cmd":"sdkplay","config":{"clip":{"path":")" + clip + R"(","fps":25},"end":"hold"}})");
    }
    // A file of the case's output folder.
    std::string Out(const std::string& name) const { return m_files.Out(name); }
    // A case that makes its own input files marks them once made: they are not the library's.
    void InputsMade() { m_files.Mark(); }
    // Nothing of a finished case is left: threads back to the count before it, descriptors
    // exactly, and in the case's temporary and output folders nothing new but the files in
    // `kept` (full paths), which the library keeps by design and which must be there.
    void ExpectNothingLeft(int ownFds = 0, const std::vector<std::string>& kept = {})
    {
        const int threads = m_threads + (!m_poolBefore && Messages::s_any ? 1 : 0);
        EXPECT_LE(ThreadsSettle(threads), threads);
        EXPECT_EQ(Descriptors(), m_fds + ownFds);
        EXPECT_EQ(CaseFiles::Join(m_files.New(kept)), "(none)") << "new entries under " << m_files.Dir();
        for (const auto& path : kept)
            EXPECT_TRUE(m_files.Has(path)) << path << " is kept and should be there";
    }

    static Messages s_msgs;
    static DevSim* s_sim;
    static std::string s_dir;
    CaseFiles m_files;
    int m_threads = 0, m_fds = 0;
    bool m_poolBefore = false;
};

inline Messages NetFault::s_msgs;
inline DevSim* NetFault::s_sim = nullptr;
inline std::string NetFault::s_dir;

inline int PlayLive(const std::string& url, int transType)
{
    return KV_Play(url.c_str(), "", transType, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1);
}

} // namespace netfault
