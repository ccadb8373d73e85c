// The stream-transport adapter through the real dlopen path, against our libConduix.so
// stand-in and its variants: reference-counted load and unload with the initialisation and
// finalisation calls, the wrappers' 0/-1 convention with the 26 and mapped error codes, the
// re-encoding of the authorisation text, and what the transport relies on of the library.
#include "AdapterFixture.h"

#include "codec/Base64.h"
#include "common/HexText.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "play/TransUnitMgr.h"
#include "siblings/include/ConduixTest.h"
#include "siblings/include/StreamHead.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <thread>
#include <functional>
#include <string>
#include <vector>

using namespace adapter_test;

namespace {

const std::string kFile = LibFile("libConduix.so");

// What a session's callbacks received.
struct Recorder {
    Gate gate;
    std::vector<int> codes;
    std::vector<std::string> texts; // describe: the head text; SSRC: its text
    std::vector<std::vector<unsigned char>> blocks;
    int afterStop = 0;
    bool stopped = false;

    static int Msg(int, int code, void* param, void*, void*, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (!r)
            return 0;
        std::string text;
        if (code == CONDUIX_MSG_DESCRIBE && param)
            text = static_cast<CONDUIX_DESCRIBE_INFO*>(param)->headText;
        else if (param)
            text = static_cast<const char*>(param);
        r->gate.Update([&] {
            r->afterStop += r->stopped ? 1 : 0;
            r->codes.push_back(code);
            r->texts.push_back(text);
        });
        return 0;
    }
    static int Data(int, int, void* user, unsigned char* data, int length)
    {
        auto* r = static_cast<Recorder*>(user);
        if (!r)
            return 0;
        r->gate.Update([&] {
            r->afterStop += r->stopped ? 1 : 0;
            r->blocks.emplace_back(data, data + length);
        });
        return 0;
    }
    size_t Blocks()
    {
        std::lock_guard<std::mutex> g(gate.m);
        return blocks.size();
    }
};

std::string B64(const std::string& text)
{
    char* e = Base64Encode(text.size(), text.data());
    std::string s = e ? e : "";
    std::free(e);
    return s;
}

class TransUnitMgrTest : public ::testing::Test {
protected:
    CTransUnitMgr* mgr = GetTransUnitMgr();
    // Owned by the fixture, so that they outlive every session (TearDown ends those).
    std::deque<Recorder> recorders;
    Recorder& NewRecorder() { return recorders.emplace_back(); }

    void SetUp() override
    {
        KvSetTimeForTest(KvTime::TransUnloadPauseMs, 1);
        SetSDKLastError(0);
    }
    void TearDown() override
    {
        if (auto reset = KV_BIND_TEST_FN(kFile, ConduixTest_Reset))
            reset();
        while (mgr->InitCount() > 0)
            mgr->UnloadTransUnitLib();
        KvResetTimesForTest();
        EXPECT_FALSE(IsLoaded(kFile));
    }
    void Load()
    {
        ASSERT_TRUE(mgr->LoadTransUnitLib(kFile.c_str()));
        auto reset = KV_BIND_TEST_FN(kFile, ConduixTest_Reset);
        ASSERT_NE(nullptr, reset);
        reset();
    }
};
#define TEST_FN(fn) KV_BIND_TEST_FN(kFile, fn)

TEST_F(TransUnitMgrTest, LoadsAreCountedAndTheLastUnloadFinalisesPausesAndFrees)
{
    ASSERT_TRUE(mgr->LoadTransUnitLib(kFile.c_str()));
    HeldLib held(kFile); // keeps the counters readable after the adapter's last unload
    ASSERT_TRUE(held.ok());
    auto count = held.Sym<decltype(&ConduixTest_CallCount)>("ConduixTest_CallCount");
    auto finiTime = held.Sym<decltype(&ConduixTest_GetFiniTimeUs)>("ConduixTest_GetFiniTimeUs");
    EXPECT_EQ(1, count("InitLib"));
    ASSERT_TRUE(mgr->LoadTransUnitLib(kFile.c_str()));
    EXPECT_EQ(2, mgr->InitCount());
    EXPECT_EQ(1, count("InitLib")) << "a second load only counts";

    EXPECT_TRUE(mgr->UnloadTransUnitLib());
    EXPECT_EQ(1, mgr->InitCount());
    EXPECT_EQ(0, count("FiniLib"));

    KvSetTimeForTest(KvTime::TransUnloadPauseMs, 40);
    EXPECT_TRUE(mgr->UnloadTransUnitLib());
    const long long returned = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    EXPECT_EQ(0, mgr->InitCount());
    EXPECT_EQ(1, count("FiniLib"));
    EXPECT_GE(returned - finiTime(), 40 * 1000) << "the pause comes between finalisation and unload";

    EXPECT_TRUE(mgr->UnloadTransUnitLib()) << "an unload of nothing is harmless";
    EXPECT_EQ(0, mgr->InitCount());
}

TEST_F(TransUnitMgrTest, UnloadFreesTheLibrary)
{
    Load();
    EXPECT_TRUE(IsLoaded(kFile));
    mgr->UnloadTransUnitLib();
    EXPECT_FALSE(IsLoaded(kFile));
    SetSDKLastError(0);
    EXPECT_EQ(-1, mgr->PauseEx(0)) << "no call into a freed library";
    EXPECT_EQ(KV_ERROR_TRANS_FUNC_MISSING, GetSDKLastError());
}

TEST_F(TransUnitMgrTest, LoadOutcomesOfTheVariants)
{
    struct Case {
        std::string file;
        bool result;
        int error;
        bool loaded;
    } cases[] = {
        {LibFile("no-such-folder/libConduix.so"), false, KV_ERROR_LOAD_LIB_FAILED, false},
        {VariantFile("conduix-no-initlib", "libConduix.so"), false, KV_ERROR_TRANS_FUNC_MISSING, false},
        {VariantFile("conduix-init-fails", "libConduix.so"), true, KV_ERROR_TRANS_INIT, true},
        {kFile, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SetSDKLastError(0);
        EXPECT_EQ(c.result, mgr->LoadTransUnitLib(c.file.c_str()));
        EXPECT_EQ(c.error, GetSDKLastError());
        EXPECT_EQ(c.loaded ? 1 : 0, mgr->InitCount());
        EXPECT_EQ(c.loaded, IsLoaded(c.file));
        if (c.loaded) {
            // The library works although its initialisation complained.
            int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
            EXPECT_GE(s, 0);
            EXPECT_EQ(0, mgr->DestroySession(s));
        }
        mgr->UnloadTransUnitLib();
        EXPECT_FALSE(IsLoaded(c.file));
    }
    EXPECT_FALSE(mgr->LoadTransUnitLib(nullptr));
    EXPECT_EQ(KV_ERROR_LOAD_LIB_FAILED, GetSDKLastError());
}

TEST_F(TransUnitMgrTest, MissingFinalisationIsReportedAndTheUnloadGoesOn)
{
    const std::string file = VariantFile("conduix-no-finilib", "libConduix.so");
    ASSERT_TRUE(mgr->LoadTransUnitLib(file.c_str()));
    SetSDKLastError(0);
    EXPECT_TRUE(mgr->UnloadTransUnitLib());
    EXPECT_EQ(KV_ERROR_TRANS_FUNC_MISSING, GetSDKLastError());
    EXPECT_FALSE(IsLoaded(file));
}

// Every wrapper, called on session `s`.
struct Wrapper {
    const char* name; // the library function without its prefix
    std::function<int(CTransUnitMgr*, int)> call;
};

std::vector<Wrapper> Wrappers()
{
    static unsigned char params[CONDUIX_PARAMS_SIZE] = {};
    return {
        {"DestroySession", [](CTransUnitMgr* m, int s) { return m->DestroySession(s); }},
        {"Stop", [](CTransUnitMgr* m, int s) { return m->Stop(s); }},
        {"SetParams", [](CTransUnitMgr* m, int s) { return m->SetParams(s, params); }},
        {"StartEx", [](CTransUnitMgr* m, int s) { return m->StartEx(s, "rtsp://127.0.0.1/a", "ua", 2, nullptr); }},
        {"PlayEx", [](CTransUnitMgr* m, int s) { return m->PlayEx(s, nullptr, nullptr, 1.0f, 1); }},
        {"PauseEx", [](CTransUnitMgr* m, int s) { return m->PauseEx(s); }},
        {"ResumeEx", [](CTransUnitMgr* m, int s) { return m->ResumeEx(s); }},
        {"RandomPlayEx", [](CTransUnitMgr* m, int s) { return m->RandomPlayEx(s, "a", "b"); }},
        {"ChangeRateEx", [](CTransUnitMgr* m, int s) { return m->ChangeRateEx(s, 2.0f); }},
        {"CreateSessionEx", [](CTransUnitMgr* m, int) { return m->CreateSessionEx(nullptr, nullptr, nullptr); }},
    };
}

TEST_F(TransUnitMgrTest, EveryWrapperFailsWith26WhileNothingIsLoaded)
{
    for (const auto& w : Wrappers()) {
        SCOPED_TRACE(w.name);
        SetSDKLastError(0);
        EXPECT_EQ(-1, w.call(mgr, 0));
        EXPECT_EQ(KV_ERROR_TRANS_FUNC_MISSING, GetSDKLastError());
    }
}

TEST_F(TransUnitMgrTest, AFailedCallLeavesTheLibraryCodeMapped)
{
    Load();
    auto fail = TEST_FN(ConduixTest_FailCall);
    struct Code {
        int library;
        int sdk;
    } codes[] = {{7, 54}, {13, 51}, {30, 30}, {5, 52}, {12, 59}, {4, 4}, {14, 14}, {0, 0}};
    for (const auto& w : Wrappers()) {
        for (const auto& c : codes) {
            SCOPED_TRACE(std::string(w.name) + " code " + std::to_string(c.library));
            int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
            ASSERT_GE(s, 0);
            fail(w.name, c.library, 1);
            SetSDKLastError(-7);
            EXPECT_EQ(-1, w.call(mgr, s));
            EXPECT_EQ(c.sdk, GetSDKLastError());
            mgr->DestroySession(s);
        }
    }
}

TEST_F(TransUnitMgrTest, AFailedCallWithoutTheLibrarysErrorQueryGives26)
{
    const std::string file = VariantFile("conduix-no-getlasterror", "libConduix.so");
    ASSERT_TRUE(mgr->LoadTransUnitLib(file.c_str()));
    SetSDKLastError(0);
    EXPECT_EQ(-1, mgr->PauseEx(99)) << "session 99 is not in use";
    EXPECT_EQ(KV_ERROR_TRANS_FUNC_MISSING, GetSDKLastError());
    int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
    EXPECT_GE(s, 0);
    EXPECT_EQ(0, mgr->DestroySession(s));
    mgr->UnloadTransUnitLib();
}

TEST_F(TransUnitMgrTest, SessionsAreNumberedFromZeroAndTheirArgumentsPassUnchanged)
{
    Load();
    int a = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
    int b = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);

    Recorder& r = NewRecorder();
    int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, &r);
    ASSERT_EQ(2, s);
    ASSERT_EQ(0, mgr->StartEx(s, "rtsp://127.0.0.1:554/live", "Agent-1", 3, nullptr));
    char url[64], agent[64], auth[64];
    int mode = -1;
    EXPECT_EQ(s, TEST_FN(ConduixTest_GetLastStart)(url, 64, agent, 64, &mode, auth, 64));
    EXPECT_STREQ("rtsp://127.0.0.1:554/live", url);
    EXPECT_STREQ("Agent-1", agent);
    EXPECT_EQ(3, mode);
    EXPECT_STREQ("(null)", auth);

    ASSERT_EQ(0, mgr->PlayEx(s, "20240101T000000Z", "20240101T010000Z", 2.5f, 1));
    char st[32], en[32];
    float speed = 0;
    int flag = 0;
    EXPECT_EQ(s, TEST_FN(ConduixTest_GetLastPlay)(st, 32, en, 32, &speed, &flag));
    EXPECT_STREQ("20240101T000000Z", st);
    EXPECT_STREQ("20240101T010000Z", en);
    EXPECT_FLOAT_EQ(2.5f, speed);
    EXPECT_EQ(1, flag);

    EXPECT_EQ(0, mgr->ChangeRateEx(s, 0.25f));
    EXPECT_FLOAT_EQ(0.25f, TEST_FN(ConduixTest_GetLastRate)());

    unsigned char block[CONDUIX_PARAMS_SIZE] = {};
    block[4] = 1;
    EXPECT_EQ(0, mgr->SetParams(s, block));
    unsigned char got[CONDUIX_PARAMS_SIZE];
    EXPECT_EQ(s, TEST_FN(ConduixTest_GetLastParams)(got));
    EXPECT_EQ(0, std::memcmp(block, got, sizeof block));

    EXPECT_EQ(0, mgr->Stop(s));
    EXPECT_EQ(0, mgr->DestroySession(s));
    EXPECT_EQ(0, mgr->DestroySession(a));
    EXPECT_EQ(0, mgr->DestroySession(b));
    EXPECT_EQ(0, TEST_FN(ConduixTest_LiveSessions)());

    // Any answer but -1 is a session number, handed on as it is.
    TEST_FN(ConduixTest_SetCreateAnswer)(600);
    EXPECT_EQ(600, mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr));

    // A failed creation reads the code of session -1.
    TEST_FN(ConduixTest_FailCall)("CreateSessionEx", 8, 1);
    EXPECT_EQ(-1, mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr));
    EXPECT_EQ(55, GetSDKLastError());
}

TEST_F(TransUnitMgrTest, TheAuthorisationTextLosesItsColonMarkerOnTheWayToTheLibrary)
{
    Load();
    struct Case {
        const char* name;
        const char* given; // nullptr: no text
        std::string passed;
    };
    const std::string colonForm = B64(":admin:12345");
    const std::string plainForm = B64("admin:12345");
    const std::string digestForm = B64("Digest admin:12345");
    const std::string onlyColon = B64(":");
    const Case cases[] = {
        {"absent", nullptr, "(null)"},
        {"empty", "", ""},
        {"colon marker", colonForm.c_str(), plainForm},
        {"letter first", plainForm.c_str(), plainForm},
        {"other scheme", digestForm.c_str(), digestForm},
        {"colon alone", onlyColon.c_str(), ""},
        {"nothing decodes", "!!!!", "!!!!"},
    };
    auto lastStart = TEST_FN(ConduixTest_GetLastStart);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, nullptr);
        ASSERT_GE(s, 0);
        ASSERT_EQ(0, mgr->StartEx(s, "rtsp://127.0.0.1/a", "ua", 0, c.given));
        char auth[256];
        lastStart(nullptr, 0, nullptr, 0, nullptr, auth, sizeof auth);
        EXPECT_EQ(c.passed, auth);
        mgr->Stop(s);
        mgr->DestroySession(s);
    }
}

TEST_F(TransUnitMgrTest, DescribeComesAfterStartAndDataOnlyAfterPlay)
{
    Load();
    KV_STREAM_HEAD_INFO info = {KV_CODEC_H265, 640, 480, 30, 0, 0, 0, KV_FORM_FRAMES, 0, 0};
    unsigned char head[KV_STREAM_HEAD_SIZE];
    KvMakeStreamHead(head, &info);
    TEST_FN(ConduixTest_SetDescribe)(1, head, nullptr);
    const char* ssrcs[] = {"1a2b3c4d", "55667788"};
    TEST_FN(ConduixTest_SetSsrcs)(ssrcs, 2);
    TEST_FN(ConduixTest_SetAutoStream)(5, 100, 1, CONDUIX_MSG_END);

    Recorder& r = NewRecorder();
    int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, &r);
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, mgr->StartEx(s, "rtsp://127.0.0.1/a", "ua", 2, nullptr));
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.codes.size() >= 3; }));
    EXPECT_EQ(CONDUIX_MSG_DESCRIBE, r.codes[0]);
    EXPECT_EQ(HexText(head, KV_STREAM_HEAD_SIZE, true), r.texts[0]);
    EXPECT_EQ(CONDUIX_MSG_SSRC, r.codes[1]);
    EXPECT_EQ("1a2b3c4d", r.texts[1]);
    EXPECT_EQ("55667788", r.texts[2]);
    EXPECT_EQ(0u, r.Blocks()) << "no data before the play request";

    ASSERT_EQ(0, mgr->PlayEx(s, nullptr, nullptr, 1.0f, 1));
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.codes.size() >= 4; }));
    {
        std::lock_guard<std::mutex> g(r.gate.m);
        EXPECT_EQ(CONDUIX_MSG_END, r.codes[3]) << "the end follows the recording's data";
        ASSERT_EQ(5u, r.blocks.size());
        for (const auto& b : r.blocks) {
            ASSERT_EQ(static_cast<size_t>(KV_FRAME_HEAD_SIZE + 100), b.size());
            EXPECT_EQ(0, std::memcmp(b.data(), KV_FRAME_MAGIC, 4));
            EXPECT_EQ(100u, KvGetLe32(b.data() + 4));
        }
    }

    // Queued blocks and posted messages arrive as given, in order.
    const unsigned char raw[] = {0x24, 0, 0, 3, 9, 9, 9};
    ASSERT_EQ(0, TEST_FN(ConduixTest_QueueData)(s, raw, sizeof raw));
    ASSERT_EQ(0, TEST_FN(ConduixTest_PostMessage)(s, CONDUIX_MSG_TIMEOUT, nullptr));
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.codes.size() >= 5 && r.blocks.size() >= 6; }));
    EXPECT_EQ(0, mgr->DestroySession(s)) << "ends the session's thread before the recorder goes";
    EXPECT_EQ(CONDUIX_MSG_TIMEOUT, r.codes[4]);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + sizeof raw), r.blocks[5]);
}

TEST_F(TransUnitMgrTest, TheDescribeTextCanBeScriptedAsItIs)
{
    Load();
    TEST_FN(ConduixTest_SetDescribe)(1, nullptr, "abcdef0123");
    Recorder& r = NewRecorder();
    int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, &r);
    ASSERT_EQ(0, mgr->StartEx(s, "rtsp://127.0.0.1/a", "ua", 2, nullptr));
    ASSERT_TRUE(r.gate.WaitFor([&] { return !r.codes.empty(); }));
    EXPECT_EQ(0, mgr->DestroySession(s));
    EXPECT_EQ("abcdef0123", r.texts[0]);
}

TEST_F(TransUnitMgrTest, StopAndDestroyJoinTheSessionThreadSoNoCallbackFollows)
{
    Load();
    TEST_FN(ConduixTest_SetAutoStream)(-1, 64, 1, 0);
    auto liveThreads = TEST_FN(ConduixTest_LiveThreads);
    Recorder* r[3] = {&NewRecorder(), &NewRecorder(), &NewRecorder()};
    int s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, r[i]);
        ASSERT_EQ(0, mgr->StartEx(s[i], "rtsp://127.0.0.1/a", "ua", 0, nullptr));
        ASSERT_EQ(0, mgr->PlayEx(s[i], nullptr, nullptr, 1.0f, 1));
    }
    for (auto* x : r)
        ASSERT_TRUE(x->gate.WaitFor([&] { return x->blocks.size() >= 3; }));
    EXPECT_EQ(3, liveThreads());

    EXPECT_EQ(0, mgr->Stop(s[0]));
    r[0]->gate.Update([&] { r[0]->stopped = true; });
    EXPECT_EQ(2, liveThreads());
    EXPECT_EQ(0, mgr->DestroySession(s[1]));
    r[1]->gate.Update([&] { r[1]->stopped = true; });
    EXPECT_EQ(1, liveThreads());

    // The last unload's finalisation ends the remaining session too.
    HeldLib held(kFile);
    mgr->UnloadTransUnitLib();
    r[2]->gate.Update([&] { r[2]->stopped = true; });
    EXPECT_EQ(0, held.Sym<decltype(&ConduixTest_LiveThreads)>("ConduixTest_LiveThreads")());
    EXPECT_EQ(0, held.Sym<decltype(&ConduixTest_LiveSessions)>("ConduixTest_LiveSessions")());
    for (auto* x : r) {
        std::lock_guard<std::mutex> g(x->gate.m);
        EXPECT_EQ(0, x->afterStop);
    }
    held.Sym<decltype(&ConduixTest_Reset)>("ConduixTest_Reset")();
}

TEST_F(TransUnitMgrTest, PauseHoldsTheDataAndResumeLetsItGoOn)
{
    Load();
    TEST_FN(ConduixTest_SetAutoStream)(-1, 16, 1, 0);
    auto blocks = TEST_FN(ConduixTest_DataBlocks);
    Recorder& r = NewRecorder();
    int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, &r);
    ASSERT_EQ(0, mgr->StartEx(s, "rtsp://127.0.0.1/a", "ua", 0, nullptr));
    EXPECT_EQ(-1, mgr->ChangeRateEx(s, 0.0f)) << "a rate of 0 is refused";
    EXPECT_EQ(CONDUIX_ERR_PARAMETER + 47, GetSDKLastError());
    ASSERT_EQ(0, mgr->PlayEx(s, nullptr, nullptr, 1.0f, 1));
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.blocks.size() >= 2; }));
    ASSERT_EQ(0, mgr->PauseEx(s));
    const int atPause = blocks();
    // At most the block already on its way follows the pause.
    ASSERT_EQ(0, TEST_FN(ConduixTest_PostMessage)(s, 41, nullptr));
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.codes.size() >= 2; }));
    EXPECT_LE(blocks(), atPause + 1);
    ASSERT_EQ(0, mgr->ResumeEx(s));
    const size_t before = r.Blocks();
    ASSERT_TRUE(r.gate.WaitFor([&] { return r.blocks.size() >= before + 2; }));
    mgr->Stop(s);
    mgr->DestroySession(s);
}

} // namespace

namespace {

TEST_F(TransUnitMgrTest, SessionsOnManyThreadsStartAndStopIndependently)
{
    Load();
    TEST_FN(ConduixTest_SetAutoStream)(-1, 32, 1, 0);
    constexpr int kThreads = 8, kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<Recorder*> rs;
    for (int i = 0; i < kThreads * kRounds; ++i)
        rs.push_back(&NewRecorder());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Recorder& r = *rs[static_cast<size_t>(t * kRounds + round)];
                int s = mgr->CreateSessionEx(&Recorder::Msg, &Recorder::Data, &r);
                if (s < 0 || mgr->StartEx(s, "rtsp://127.0.0.1/a", "ua", 0, nullptr) != 0 ||
                    !r.gate.WaitFor([&] { return !r.codes.empty(); }) ||
                    mgr->PlayEx(s, nullptr, nullptr, 1.0f, 1) != 0 ||
                    !r.gate.WaitFor([&] { return r.blocks.size() >= 2; })) {
                    failures.fetch_add(1);
                }
                if (s >= 0) {
                    mgr->Stop(s);
                    r.gate.Update([&] { r.stopped = true; });
                    mgr->DestroySession(s);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, TEST_FN(ConduixTest_LiveThreads)());
    EXPECT_EQ(0, TEST_FN(ConduixTest_LiveSessions)());
    for (auto* r : rs) {
        std::lock_guard<std::mutex> g(r->gate.m);
        EXPECT_EQ(0, r->afterStop);
        EXPECT_EQ(CONDUIX_MSG_DESCRIBE, r->codes.empty() ? 0 : r->codes[0]);
    }
}

} // namespace
