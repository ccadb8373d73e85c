// Fisheye sub-views of play streams through the fisheye exports: the nine records and their
// refusals, the decoder calls they make (as the decoder stand-in records and keeps them), the
// release of a view whose window cannot be set, and the rebuilding of every view after a live
// stream from the device simulator loses its connection.
#include "play_streams/PlayFixture.h"

#include "runtime/OsaTestHooks.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

namespace playtest {
namespace {

const std::string kRtspLive = "rtsp://127.0.0.1:554/Streaming/Channels/101";

void* Window(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(0x7000 + 0x10 * n)); }
void* const kMainWindow = reinterpret_cast<void*>(static_cast<intptr_t>(0x6000));

// Windows that the library asked the runtime to repaint.
struct Repaints {
    static std::mutex lock;
    static std::multiset<void*> seen;
    static void Observe(void* wnd)
    {
        std::lock_guard<std::mutex> g(lock);
        seen.insert(wnd);
    }
    static size_t Count(void* wnd)
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.count(wnd);
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
    }
};
std::mutex Repaints::lock;
std::multiset<void*> Repaints::seen;

// Calls of the hosts' fisheye draw callbacks, by user value.
struct Draws {
    static std::mutex lock;
    static std::multiset<void*> users;
    static void KV_CALLBACK Draw(int, void*, void* user)
    {
        std::lock_guard<std::mutex> g(lock);
        users.insert(user);
    }
    static size_t Count(void* user)
    {
        std::lock_guard<std::mutex> g(lock);
        return users.count(user);
    }
};
std::mutex Draws::lock;
std::multiset<void*> Draws::users;

void KV_CALLBACK OtherDraw(int, void*, void*) {}

KV_FEC_PARAM View(unsigned int base, unsigned int colour)
{
    KV_FEC_PARAM p{};
    for (int w = 0; w < 26; ++w)
        p.dwWord[w] = base + w;
    p.dwWord[0] = 0xFFFF;
    p.dwWord[10] = colour;
    return p;
}

class FecViews : public PlayFixture {
protected:
    static void SetUpTestSuite()
    {
        PlayFixture::SetUpTestSuite();
        sibling_test::HeldLib lib(std::string(KV_LIB_DIR) + "/libVidora.so");
        s_fecState = lib.Sym<decltype(s_fecState)>("VidoraTest_GetFecState");
        ASSERT_NE(s_fecState, nullptr);
        OsaTestSetWindowObserver(&Repaints::Observe);
    }
    static void TearDownTestSuite()
    {
        OsaTestSetWindowObserver(nullptr);
        PlayFixture::TearDownTestSuite();
    }
    void SetUp() override
    {
        PlayFixture::SetUp();
        Repaints::Clear();
    }

    int OpenFec(const std::string& url)
    {
        const int h = KV_Play(url.c_str(), "", 0, kMainWindow, nullptr, nullptr, 1, nullptr, nullptr, -1);
        if (h >= 0)
            handles.push_back(h);
        return h;
    }
    // A fisheye RTSP live stream with one view, index 0 in Window(0); -1 when either fails.
    int OpenOneView()
    {
        const int h = OpenFec(kRtspLive);
        KV_FEC_PARAM view = View(1, 0);
        return h >= 0 && KV_FEC_Play(h, Window(0), &view, 0, 0) == 0 ? h : -1;
    }
    static VIDORA_TEST_FEC_STATE Fec(int port, int subPort)
    {
        VIDORA_TEST_FEC_STATE s{};
        s_fecState(port, subPort, &s);
        return s;
    }
    static FEC_WINDOW_INFO Record(int h, int index) { return g_PlayMgr.GetStream(h)->FecWindow(index); }
    bool Drop()
    {
        std::string p;
        return sim->Command(R"({"cmd":"sdkplay_drop"})", &p) && p.find("\"dropped\": 0") == std::string::npos;
    }
    bool WaitReopened(int h, int ms)
    {
        return WaitFor(
            [&] {
                CKorvantis* s = g_PlayMgr.GetStream(h);
                return s->IsStarted() && !s->IsReconnecting() && s->PlayPort() >= 0;
            },
            ms);
    }

    static decltype(&VidoraTest_GetFecState) s_fecState;
};
decltype(&VidoraTest_GetFecState) FecViews::s_fecState = nullptr;

TEST_F(FecViews, KvPlayWithModeOneDecodesWithFisheyeCorrection)
{
    const int h = OpenFec(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();
    const auto port = s_vidora.State(PortOf(h));
    EXPECT_EQ(port.fecEnabled, 1);
    EXPECT_EQ(port.playing, 1);
    EXPECT_EQ(port.window, kMainWindow);
    EXPECT_EQ(s_vidora.CallCount("FEC_Enable"), 1);
    Close(h);
    EXPECT_EQ(s_vidora.CallCount("FEC_Disable"), 1);

    // Mode 0 decodes without correction: the decoder refuses the sub-view with its own code.
    const int plain = Open(kRtspLive);
    ASSERT_GE(plain, 0);
    KV_FEC_PARAM view = View(1, 0);
    EXPECT_EQ(KV_FEC_Play(plain, Window(0), &view, 0, 0), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_BASE + KINET_ERR_ORDER);
    EXPECT_EQ(Record(plain, 0).hWnd, nullptr);
}

TEST_F(FecViews, NineViewsThenTheTenthFailsWithoutACode)
{
    const int h = OpenFec(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();
    KV_FEC_PARAM view = View(100, 0);
    for (int i = 0; i < CKorvantis::kFecWindows; ++i)
        ASSERT_EQ(KV_FEC_Play(h, Window(i), &view, 1, 2), i) << GetSDKLastError();
    EXPECT_EQ(s_vidora.State(PortOf(h)).subPorts, 9);
    SetSDKLastError(1234);
    EXPECT_EQ(KV_FEC_Play(h, Window(9), &view, 1, 2), -1);
    EXPECT_EQ(KV_FEC_Play(h, Window(9), nullptr, 1, 2), -1);
    EXPECT_EQ(GetSDKLastError(), 1234);
    EXPECT_EQ(s_vidora.CallCount("FEC_GetPort"), 9);
    // The records hold what the decoder has.
    for (int i = 0; i < CKorvantis::kFecWindows; ++i) {
        const FEC_WINDOW_INFO rec = Record(h, i);
        const auto sub = Fec(PortOf(h), rec.iSubPort);
        EXPECT_EQ(sub.used, 1) << i;
        EXPECT_EQ(sub.window, Window(i)) << i;
        EXPECT_EQ(sub.placement, 1);
        EXPECT_EQ(sub.correction, 2);
        EXPECT_EQ(std::memcmp(sub.param, view.dwWord, sizeof view), 0) << i;
    }
    // A bad handle is error 5 for every fisheye export.
    KV_FEC_POINT pt{1, 2};
    int idx = 0;
    const std::vector<std::function<int()>> bad = {
        [&] { return KV_FEC_Play(511, Window(0), &view, 1, 2); },
        [&] { return KV_FEC_IsInFinshDraw(-1, 0, 0, &idx); },
        [&] { return KV_FEC_SetFinshDraw(512, 0); },
        [&] { return KV_FEC_GetParam(511, 0, &view); },
        [&] { return KV_FEC_UpDateParam(511, 0, &view); },
        [&] { return KV_FEC_TestScan(511, 0, 1, 1, 1, 1); },
        [&] { return KV_FEC_PTZ2WindowEx(511, 0, 1, &pt, &pt, &pt, 1, 1); },
        [&] { return KV_FEC_CapturePIC(KINET_PICTURE_JPEG, 511, 0, "x.jpg"); },
        [&] { return KV_FEC_SetDrawType(511, 2); },
        [&] { return KV_FECRigisterDrawFun(511, 0, &OtherDraw, &idx); },
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SetSDKLastError(0);
        EXPECT_EQ(bad[i](), -1) << i;
        EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER) << i;
    }
    // Stop frees every view of the decoder.
    const int port = PortOf(h);
    Close(h);
    EXPECT_EQ(s_vidora.CallCount("FEC_DelPort"), 9);
    EXPECT_EQ(s_vidora.State(port).subPorts, 0);
}

TEST_F(FecViews, IndexesOutsideTheRecordsNeverReachTheDecoder)
{
    const int h = OpenOneView();
    ASSERT_GE(h, 0) << GetSDKLastError();
    KV_FEC_PARAM view = View(1, 0);
    KV_FEC_POINT pt{3, 4};
    int idx = -7;
    struct Call {
        const char* what;
        const char* decoderFn;
        std::function<int(int index)> call;
        int code; // 0: the last error stays as it was
    };
    const Call calls[] = {
        {"SetFinshDraw", "FEC_SetCurrentPTZPort", [&](int i) { return KV_FEC_SetFinshDraw(h, i); }, 0},
        {"TestScan", "FEC_Scan", [&](int i) { return KV_FEC_TestScan(h, i, 1, 2, 3, 4); }, 0},
        {"GetParam", "FEC_GetParam", [&](int i) { return KV_FEC_GetParam(h, i, &view); }, 0},
        {"UpDateParam", "FEC_SetParam", [&](int i) { return KV_FEC_UpDateParam(h, i, &view); }, 0},
        {"PTZ2WindowEx first", "FEC_PTZ2WindowEx",
         [&](int i) { return KV_FEC_PTZ2WindowEx(h, i, 0, &pt, &pt, &pt, 1, 0); }, 0},
        {"PTZ2WindowEx second", "FEC_PTZ2WindowEx",
         [&](int i) { return KV_FEC_PTZ2WindowEx(h, 0, i, &pt, &pt, &pt, 1, 0); }, 0},
        {"RigisterDrawFun", "FEC_SetCallBack", [&](int i) { return KV_FECRigisterDrawFun(h, i, &OtherDraw, &idx); }, 0},
        {"CapturePIC", "FEC_Capture", [&](int i) { return KV_FEC_CapturePIC(KINET_PICTURE_JPEG, h, i, "x.jpg"); },
         KV_ERROR_PARAMETER},
    };
    const int setParamBefore = s_vidora.CallCount("FEC_SetParam");
    for (const Call& c : calls) {
        for (int index : {9, -1, 100, INT_MIN, INT_MAX}) {
            SetSDKLastError(1234);
            EXPECT_EQ(c.call(index), -1) << c.what << " " << index;
            EXPECT_EQ(GetSDKLastError(), c.code ? c.code : 1234) << c.what << " " << index;
        }
        const int expected = std::strcmp(c.decoderFn, "FEC_SetParam") == 0 ? setParamBefore : 0;
        EXPECT_EQ(s_vidora.CallCount(c.decoderFn), expected) << c.what;
    }
    // Absent values: refused before the decoder too.
    SetSDKLastError(1234);
    EXPECT_EQ(KV_FEC_TestScan(h, 0, 1, 0, 3, 4), -1);
    EXPECT_EQ(KV_FEC_TestScan(h, 0, 1, 2, 0, 4), -1);
    EXPECT_EQ(KV_FEC_PTZ2WindowEx(h, 0, 0, nullptr, &pt, &pt, 1, 0), -1);
    EXPECT_EQ(KV_FEC_PTZ2WindowEx(h, 0, 0, &pt, &pt, nullptr, 1, 0), -1);
    EXPECT_EQ(KV_FEC_PTZ2WindowEx(h, 0, 0, &pt, &pt, &pt, 0, 0), -1);
    EXPECT_EQ(KV_FEC_GetParam(h, 0, nullptr), -1);
    EXPECT_EQ(KV_FEC_UpDateParam(h, 0, nullptr), -1);
    EXPECT_EQ(KV_FEC_IsInFinshDraw(h, 1, 1, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), 1234);
    EXPECT_EQ(s_vidora.CallCount("FEC_Scan"), 0);
    EXPECT_EQ(s_vidora.CallCount("FEC_PTZ2WindowEx"), 0);
    EXPECT_EQ(s_vidora.CallCount("FEC_GetCurrentPTZPort"), 0);
    EXPECT_EQ(KV_FEC_CapturePIC(KINET_PICTURE_JPEG, h, 0, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);

    // Valid indexes reach the decoder with the view's sub-port, the values unchanged.
    const int port = PortOf(h);
    const int sub = Record(h, 0).iSubPort;
    ASSERT_EQ(KV_FEC_TestScan(h, 0, 11, 12, 13, 14), 0);
    EXPECT_EQ(s_vidora.Args("FEC_Scan"), (std::vector<long long>{port, sub, 11, 12, 13, 14}));
    ASSERT_EQ(KV_FEC_SetFinshDraw(h, 0), 0);
    ASSERT_EQ(KV_FEC_IsInFinshDraw(h, 5, 6, &idx), 0);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(s_vidora.Args("FEC_GetCurrentPTZPort")[2], 6);
    const std::string file = ::testing::TempDir() + "fec_view.bmp";
    KV_FEC_CapturePIC(KINET_PICTURE_BMP, h, 0, file.c_str());
    std::remove(file.c_str());
    EXPECT_EQ(s_vidora.Args("FEC_Capture").at(1), sub);
    EXPECT_EQ(s_vidora.Args("FEC_Capture").at(2), KINET_PICTURE_BMP);
    ASSERT_EQ(KV_FEC_PTZ2WindowEx(h, 0, 0, &pt, &pt, &pt, 7, 8), 0);
    // What the decoder writes into the copies stays there.
    EXPECT_EQ(pt.x, 3);
    EXPECT_EQ(pt.y, 4);
    // A free record hands sub-port -1 to the decoder, which refuses it with its own code.
    SetSDKLastError(0);
    EXPECT_EQ(KV_FEC_SetFinshDraw(h, 3), -1);
    EXPECT_EQ(s_vidora.Args("FEC_SetCurrentPTZPort"), (std::vector<long long>{port, -1}));
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_BASE + KINET_ERR_SUBPORT);
    SetSDKLastError(1234);
    EXPECT_EQ(KV_FEC_TestScan(h, 3, 1, 2, 3, 4), -1); // the scan leaves no code
    EXPECT_EQ(GetSDKLastError(), 1234);
}

TEST_F(FecViews, DrawCallbackNeedsCallbackAndUserValue)
{
    const int h = OpenOneView();
    ASSERT_GE(h, 0) << GetSDKLastError();
    int user = 0;
    SetSDKLastError(0);
    EXPECT_EQ(KV_FECRigisterDrawFun(h, 0, &OtherDraw, nullptr), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_FECRigisterDrawFun(h, 0, nullptr, &user), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(s_vidora.CallCount("FEC_SetCallBack"), 0);
    EXPECT_EQ(Record(h, 0).pfnDraw, nullptr);
    ASSERT_EQ(KV_FECRigisterDrawFun(h, 0, &OtherDraw, &user), 0);
    const auto sub = Fec(PortOf(h), Record(h, 0).iSubPort);
    EXPECT_EQ(sub.callback, reinterpret_cast<void*>(&OtherDraw));
    EXPECT_EQ(sub.user, &user);
}

TEST_F(FecViews, FailedWindowBindingReleasesTheSubPortAndLeavesTheRecordFree)
{
    const int h = OpenFec(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();
    const int port = PortOf(h);
    KV_FEC_PARAM view = View(1, 0);
    ASSERT_EQ(s_vidora.ScriptResult("FEC_SetWnd", 0, 7, 1), 0);
    EXPECT_EQ(KV_FEC_Play(h, Window(0), &view, 0, 0), -1);
    // The window's code stays, the sub-port it had is given back, the record is free.
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_BASE + 7);
    EXPECT_EQ(s_vidora.CallCount("FEC_DelPort"), 1);
    const auto del = s_vidora.Args("FEC_DelPort");
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(del[0], port);
    EXPECT_EQ(s_vidora.State(port).subPorts, 0);
    EXPECT_EQ(Fec(port, static_cast<int>(del[1])).used, 0);
    EXPECT_EQ(Record(h, 0).iSubPort, -1);
    EXPECT_EQ(Record(h, 0).hWnd, nullptr);
    // A sub-port the decoder refuses (it must answer exactly 1) leaves the record free too.
    const int setParam = s_vidora.CallCount("FEC_SetParam");
    ASSERT_EQ(s_vidora.ScriptResult("FEC_GetPort", 2, 5, 1), 0);
    EXPECT_EQ(KV_FEC_Play(h, Window(0), &view, 0, 0), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_DECODE_BASE + 5);
    EXPECT_EQ(s_vidora.CallCount("FEC_DelPort"), 1);
    EXPECT_EQ(s_vidora.CallCount("FEC_SetParam"), setParam);
    // The free record is the next one taken.
    EXPECT_EQ(KV_FEC_Play(h, Window(1), &view, 0, 0), 0);
    EXPECT_EQ(Record(h, 0).hWnd, Window(1));
    EXPECT_EQ(s_vidora.State(port).subPorts, 1);
}

TEST_F(FecViews, PauseDropsTheViewsAndTheDrawTypeNeedsAPort)
{
    const int h = OpenOneView();
    ASSERT_GE(h, 0) << GetSDKLastError();
    KV_FEC_PARAM view = View(1, 0);
    ASSERT_EQ(KV_FEC_SetDrawType(h, 3), 0);
    EXPECT_EQ(Fec(PortOf(h), 0).outlineMode, 3);
    // A refused type is not kept.
    ASSERT_EQ(s_vidora.ScriptResult("FEC_SetPTZOutLineShowMode", 0, 1, 1), 0);
    EXPECT_EQ(KV_FEC_SetDrawType(h, 4), -1);
    EXPECT_EQ(g_PlayMgr.GetStream(h)->FecDrawType(), 3);

    // A paused live stream has no decoder port: its views are gone, no window is repainted.
    ASSERT_EQ(KV_Pause(h), 0);
    ASSERT_EQ(PortOf(h), -1);
    EXPECT_EQ(Record(h, 0).iSubPort, -1);
    EXPECT_EQ(Record(h, 0).hWnd, nullptr);
    EXPECT_EQ(Repaints::Count(Window(0)), 0u);
    const int calls = s_vidora.CallCount("FEC_SetPTZOutLineShowMode");
    SetSDKLastError(1234);
    EXPECT_EQ(KV_FEC_SetDrawType(h, 5), -1);
    EXPECT_EQ(GetSDKLastError(), 1234);
    EXPECT_EQ(s_vidora.CallCount("FEC_SetPTZOutLineShowMode"), calls);
    EXPECT_EQ(g_PlayMgr.GetStream(h)->FecDrawType(), 3);
    ASSERT_EQ(KV_Resume(h), 0);
    EXPECT_EQ(s_vidora.State(PortOf(h)).fecEnabled, 1);
    EXPECT_EQ(KV_FEC_Play(h, Window(2), &view, 0, 0), 0);

    // The kept type is the one a reconnect sets again.
    ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 3000));
    ASSERT_TRUE(WaitReopened(h, 5000));
    EXPECT_EQ(Fec(PortOf(h), 0).outlineMode, 3);
    EXPECT_EQ(Fec(PortOf(h), Record(h, 0).iSubPort).window, Window(2));
}

TEST_F(FecViews, ViewsFailWithCodeSixWhileReconnecting)
{
    KvSetTimeForTest(KvTime::StreamReconnectMs, 15000);
    const int h = OpenFec(kRtspLive);
    ASSERT_GE(h, 0) << GetSDKLastError();
    ASSERT_EQ(s_conduix.PostMessage(0, 62, nullptr), 0);
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 3000));
    ASSERT_TRUE(WaitFor([&] { return !g_PlayMgr.GetStream(h)->IsStarted(); }, 3000));
    KV_FEC_PARAM view = View(1, 0);
    SetSDKLastError(0);
    EXPECT_EQ(KV_FEC_Play(h, Window(0), &view, 0, 0), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_ORDER);
    EXPECT_EQ(KV_FEC_SetDrawType(h, 2), -1);
    EXPECT_EQ(s_vidora.CallCount("FEC_GetPort"), 0);
}

// Three views of a live stream from the simulator, with their own view values, colours and
// draw callbacks; returns them as the stand-in shows them.
struct ThreeViews {
    KV_FEC_PARAM params[3] = {View(1000, 0x00ABCDEF), View(2000, 0xFF00FF00), View(3000, 0x12000001)};
    int users[3] = {};
    void* drawUser(int i) { return &users[i]; }
};

class FecReconnect : public FecViews {
protected:
    void SetUp() override
    {
        FecViews::SetUp();
        PlayConfig(R"({"stream":{"bytes":0,"chunk":4096,"rate_bps":2000000}})");
    }
    // Opens the stream with three views: view 0 without a draw callback, views 1 and 2 with
    // one; view 2's values changed after its opening.
    void OpenThreeViews(ThreeViews& v, int* handle)
    {
        const int h = OpenFec(sim->Url("/SDK/play/101/100"));
        ASSERT_GE(h, 0) << GetSDKLastError();
        ASSERT_EQ(KV_FEC_SetDrawType(h, 4), 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(KV_FEC_Play(h, Window(i), &v.params[i], 10 + i, 20 + i), i) << GetSDKLastError();
        v.params[2].dwWord[2] = 0xAA02;
        v.params[2].dwWord[9] = 0xAA09;
        ASSERT_EQ(KV_FEC_UpDateParam(h, 2, &v.params[2]), 0);
        ASSERT_EQ(KV_FECRigisterDrawFun(h, 1, &Draws::Draw, v.drawUser(1)), 0);
        ASSERT_EQ(KV_FECRigisterDrawFun(h, 2, &Draws::Draw, v.drawUser(2)), 0);
        *handle = h;
    }
    // The stand-in holds each view as it was before the loss.
    void ExpectViewsBack(int h, ThreeViews& v)
    {
        const int port = PortOf(h);
        ASSERT_GE(port, 0);
        EXPECT_EQ(s_vidora.State(port).fecEnabled, 1);
        EXPECT_EQ(s_vidora.State(port).subPorts, 3);
        EXPECT_EQ(Fec(port, 0).outlineMode, 4);
        for (int i = 0; i < 3; ++i) {
            const FEC_WINDOW_INFO rec = Record(h, i);
            ASSERT_GE(rec.iSubPort, 0) << i;
            const auto sub = Fec(port, rec.iSubPort);
            EXPECT_EQ(sub.used, 1) << i;
            EXPECT_EQ(sub.window, Window(i)) << i;
            EXPECT_EQ(sub.placement, 10 + i) << i;
            EXPECT_EQ(sub.correction, 20 + i) << i;
            for (int w : {2, 3, 8, 9})
                EXPECT_EQ(sub.param[w], v.params[i].dwWord[w]) << i << " word " << w;
            const bool colour = (v.params[i].dwWord[10] >> 24) != 0;
            EXPECT_EQ(sub.param[0], colour ? 0x1Eu : 0x0Eu) << i;
            EXPECT_EQ(sub.param[10], colour ? v.params[i].dwWord[10] : 0u) << i;
            EXPECT_EQ(sub.param[4], 0u) << i; // the rest of the record is the decoder's
            EXPECT_EQ(sub.callback, i == 0 ? nullptr : reinterpret_cast<void*>(&Draws::Draw)) << i;
            EXPECT_EQ(sub.user, i == 0 ? nullptr : v.drawUser(i)) << i;
        }
        for (int i = 3; i < CKorvantis::kFecWindows; ++i)
            EXPECT_EQ(Record(h, i).hWnd, nullptr) << i;
    }
};

TEST_F(FecReconnect, LostLiveStreamRepaintsItsWindowsAndRebuildsEveryView)
{
    ThreeViews v;
    int h = -1;
    ASSERT_NO_FATAL_FAILURE(OpenThreeViews(v, &h));
    const int before = PortOf(h);
    ASSERT_TRUE(Drop());
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
    ASSERT_TRUE(WaitReopened(h, 10000));
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 1);
    // Every saved view's window was repainted once, the main window with each of them.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Repaints::Count(Window(i)), 1u) << i;
    EXPECT_EQ(Repaints::Count(kMainWindow), 3u);
    EXPECT_EQ(s_vidora.State(before).handedOut, before == PortOf(h) ? 1 : 0);
    ExpectViewsBack(h, v);
    // The decoder calls the hosts' callbacks itself once the new port shows pictures.
    EXPECT_TRUE(WaitFor([&] { return Draws::Count(v.drawUser(1)) > 0 && Draws::Count(v.drawUser(2)) > 0; }, 10000));
    // The views work on the new port.
    KV_FEC_PARAM now{};
    ASSERT_EQ(KV_FEC_GetParam(h, 2, &now), 0);
    EXPECT_EQ(now.dwWord[9], 0xAA09u);
}

TEST_F(FecReconnect, FailedRestorationFailsTheReopenAndALaterTrySucceeds)
{
    ThreeViews v;
    int h = -1;
    ASSERT_NO_FATAL_FAILURE(OpenThreeViews(v, &h));
    // The first reopen cannot bind the first view's window again.
    ASSERT_EQ(s_vidora.ScriptResult("FEC_SetWnd", 0, 9, 1), 0);
    const int setWnd = s_vidora.CallCount("FEC_SetWnd");
    const int ports = s_vidora.CallCount("GetPort");
    ASSERT_TRUE(Drop());
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
    ASSERT_TRUE(WaitReopened(h, 10000));
    // One failed reopen (its decoder port opened and closed again), then one that succeeded.
    EXPECT_EQ(s_vidora.CallCount("GetPort"), ports + 2);
    EXPECT_EQ(s_vidora.CallCount("FEC_SetWnd"), setWnd + 1 + 3);
    EXPECT_EQ(msgs.Count(KV_MSG_PREVIEW_RECONNECT), 1);
    EXPECT_EQ(SimCommands(0x30000), 3); // three live openings on the device
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(s_vidora.State(p).handedOut, p == PortOf(h) ? 1 : 0) << p;
    ExpectViewsBack(h, v);
}

TEST_F(FecReconnect, ViewsTheDecoderCannotReportComeBackAsOpenedOrUpdated)
{
    ThreeViews v;
    int h = -1;
    ASSERT_NO_FATAL_FAILURE(OpenThreeViews(v, &h));
    ASSERT_EQ(s_vidora.ScriptResult("FEC_GetParam", 0, 1, 3), 0);
    ASSERT_TRUE(Drop());
    ASSERT_TRUE(msgs.Wait(KV_MSG_PREVIEW_RECONNECT, 1, 5000));
    ASSERT_TRUE(WaitReopened(h, 10000));
    EXPECT_EQ(s_vidora.CallCount("FEC_GetParam"), 3);
    ExpectViewsBack(h, v);
}

} // namespace
} // namespace playtest
