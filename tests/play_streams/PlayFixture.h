// Shared fixture of the play-stream tests: the library started on the build's stand-ins
// (libVidora.so, libConduix.so through their adapters' dlopen path), the message handler
// recording what the streams post, the test controls of both stand-ins, and the device
// simulator for the private streaming protocol (one run for each suite).
#pragma once

#include "Korvantis.h"
#include "common/SimFixture.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "play/KorvantisStream.h"
#include "play/PlayMgr.h"
#include "siblings/include/ConduixTest.h"
#include "siblings_vidora/VidoraFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace playtest {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, so 1.9 ms gives 1. The clock is steady, so changes to the
// system time don't affect the result.
inline long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Messages posted through the message pool, in arrival order.
struct Messages {
    struct Msg {
        int handle;
        int code;
        // Taken when the handler runs, not when a test looks, so a test can measure from the event
        // itself.
        Clock::time_point at;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Msg> got;

    // Static to fit a plain callback; `user` is the Messages object given at registration, which
    // must outlive it. The lock is needed because messages can arrive while the test thread reads
    // the list.
    static void KV_CALLBACK Handler(int handle, int code, void* user)
    {
        auto* self = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->got.push_back({handle, code, Clock::now()});
        self->changed.notify_all();
    }
    int Count(int code)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const auto& m : got)
            n += m.code == code;
        return n;
    }
    // Counts from the last Clear, or from the start, not from this call. With one matching message
    // already stored, Wait(code, 1, ms) returns at once; a second one needs a count of 2. False
    // means the time ran out first.
    bool Wait(int code, int count, int ms)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (const auto& m : got)
                n += m.code == code;
            return n >= count;
        });
    }
    // The first arrival of the code. Without one the result is the clock's zero point, which means
    // nothing in a subtraction, so wait for the message first.
    Clock::time_point At(int code)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& m : got)
            if (m.code == code)
                return m.at;
        return Clock::time_point{};
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        got.clear();
    }
};

// What the display callback saw.
struct Pictures {
    std::mutex lock;
    std::condition_variable changed;
    long long frames = 0;
    int width = 0, height = 0, handle = -1;

    // Other picture types are dropped before the lock and don't count. The buffer is never read;
    // only the latest size and handle are kept.
    static void KV_CALLBACK Display(int handle, char*, int, int width, int height, int, int type, void* user)
    {
        auto* self = static_cast<Pictures*>(user);
        if (type != KINET_DISPLAY_I420)
            return;
        std::lock_guard<std::mutex> g(self->lock);
        ++self->frames;
        self->width = width;
        self->height = height;
        self->handle = handle;
        self->changed.notify_all();
    }
    // `n` is the total since this object was made, not the number of new pictures: after 5
    // pictures, Wait(5, ms) returns at once.
    bool Wait(long long n, int ms)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames >= n; });
    }
};

// The stand-in RTSP library's test control.
struct ConduixApi {
    // decltype doesn't evaluate its operand, so these take their signatures from the header
    // without linking to the functions; Bind fills them in at run time.
    decltype(&ConduixTest_Reset) Reset = nullptr;
    decltype(&ConduixTest_SetScripted) SetScripted = nullptr;
    decltype(&ConduixTest_FailCall) FailCall = nullptr;
    decltype(&ConduixTest_SetAutoStream) SetAutoStream = nullptr;
    decltype(&ConduixTest_QueueData) QueueData = nullptr;
    decltype(&ConduixTest_PostMessage) PostMessage = nullptr;
    decltype(&ConduixTest_CallCount) CallCount = nullptr;
    decltype(&ConduixTest_LiveSessions) LiveSessions = nullptr;
    decltype(&ConduixTest_GetLastRate) GetLastRate = nullptr;
    decltype(&ConduixTest_GetLastStart) GetLastStart = nullptr;

    bool Bind(const std::string& file)
    {
        sibling_test::HeldLib lib(file);
        if (!lib.ok())
            return false;
// The member's name gives both the pointer type and the symbol: Reset is looked up as
// "ConduixTest_Reset". A new member needs a line here and a place in the check below.
#define CONDUIX_BIND(name) name = lib.Sym<decltype(name)>("ConduixTest_" #name)
        CONDUIX_BIND(Reset);
        CONDUIX_BIND(SetScripted);
        CONDUIX_BIND(FailCall);
        CONDUIX_BIND(SetAutoStream);
        CONDUIX_BIND(QueueData);
        CONDUIX_BIND(PostMessage);
        CONDUIX_BIND(CallCount);
        CONDUIX_BIND(LiveSessions);
        CONDUIX_BIND(GetLastRate);
        CONDUIX_BIND(GetLastStart);
#undef CONDUIX_BIND
        return Reset && SetScripted && FailCall && SetAutoStream && QueueData && PostMessage && CallCount &&
               LiveSessions && GetLastRate && GetLastStart;
    }
};

class PlayFixture : public SimFixture {
protected:
    static void SetUpTestSuite()
    {
        // The library comes up before the controls are bound and the simulator starts; the
        // teardown runs in the opposite order.
        ASSERT_EQ(KV_InitLib(KV_LIB_DIR), 0);
        ASSERT_TRUE(s_vidora.Bind(std::string(KV_LIB_DIR) + "/libVidora.so"));
        ASSERT_TRUE(s_conduix.Bind(std::string(KV_LIB_DIR) + "/libConduix.so"));
        SimFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        SimFixture::TearDownTestSuite();
        KV_SetMessageHandler(nullptr, nullptr);
        KV_FiniLib();
    }
    void SetUp() override
    {
        // An ASSERT in the base SetUp leaves only that function; this wrapper makes its failure
        // end this one too.
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        s_vidora.Reset();
        s_conduix.Reset(); // scripted RTSP backend
        s_conduix.SetAutoStream(0, 0, 40, 0);
        KV_SetMessageHandler(&Messages::Handler, &msgs);
        // The heartbeat interval is set to a minute and the reconnect wait cut to 300 ms. A test
        // of real timing must call KvResetTimesForTest first, as TearDown does for the next test.
        KvSetTimeForTest(KvTime::SHttpHeartBeatMs, 60000);
        KvSetTimeForTest(KvTime::HttpErrorBodyWaitMs, 50);
        KvSetTimeForTest(KvTime::StreamReconnectMs, 300);
    }
    void TearDown() override
    {
        // Streams are stopped while the handler is still registered, and it is cleared before
        // `msgs` is destroyed with the fixture.
        for (int h : handles)
            KV_Stop(h);
        handles.clear();
        KV_SetMessageHandler(nullptr, nullptr);
        KvResetTimesForTest();
        KV_SetSecretKey(0, "");
        // No stream may be left in the table or a port left handed out.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(g_PlayMgr.GetStream(i), nullptr) << i;
            EXPECT_EQ(s_vidora.State(i).handedOut, 0) << i;
        }
    }

    int SimCommands(uint32_t command)
    {
        std::string p;
        sim->Command(R"({"cmd":"sdkplay_log"})", &p);
        int n = 0;
        // The log is searched as text, so both spacings after the colon are tried; at one position
        // at most one of them can match.
        const std::string key = "\"command\": " + std::to_string(command);
        const std::string key2 = "\"command\":" + std::to_string(command);
        for (size_t at = 0; (at = p.find("\"command\"", at)) != std::string::npos; ++at)
            n += p.compare(at, key.size(), key) == 0 || p.compare(at, key2.size(), key2) == 0;
        return n;
    }

    // Opens a stream and keeps its handle for TearDown.
    int Open(const std::string& url, int transType = 0, const char* start = nullptr, const char* end = nullptr)
    {
        const int h = KV_Play(url.c_str(), "", transType, nullptr, start, end, 0, nullptr, nullptr, -1);
        // A failed open returns its negative result and isn't stored, so TearDown stops only
        // handles that were really opened.
        if (h >= 0)
            handles.push_back(h);
        return h;
    }
    void Close(int h)
    {
        KV_Stop(h);
        // Forgetting the handle keeps TearDown from stopping it a second time.
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    }
    // The decoder port of a stream (-1 when none).
    static int PortOf(int h)
    {
        // A paused live stream is still in the table but has no port, so it also gives -1.
        CKorvantis* s = g_PlayMgr.GetStream(h);
        return s ? s->PlayPort() : -1;
    }
    static bool WaitFor(const std::function<bool()>& cond, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last check after the deadline catches a condition that came true during the final 5
        // ms sleep, and means `cond` runs at least once even with `ms` at 0.
        return cond();
    }

    // Static because the suite's static setup binds them once; SetUp resets their state for each
    // test.
    static vidora_test::TestApi s_vidora;
    static ConduixApi s_conduix;
    // GoogleTest builds a new fixture object for each test, so messages and handles start empty.
    Messages msgs;
    std::vector<int> handles;
};

// Inline lets several test sources include this header without defining the variables twice.
inline vidora_test::TestApi PlayFixture::s_vidora;
inline ConduixApi PlayFixture::s_conduix;

} // namespace playtest
