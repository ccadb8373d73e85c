// The decoder adapter's load counting and the answer conventions of its wrapper family,
// through the real dlopen path into the stand-in.
#include "VidoraFixture.h"

#include <cstdint>
#include <functional>

using namespace vidora_test;

namespace {

constexpr int kSentinel = 4321; // a last error that no wrapper sets
constexpr int kPort = 5;
// Used where the test cannot know or does not compare the value: the out pointer that
// FEC_GetSubPort supplies itself, the path literal and the point pointers. The argument still
// counts towards the expected number.
constexpr long long kAny = -999; // argument not checked

// How a wrapper turns the library's answer into its own. Standard gives 0 on success, and -1 with
// a last error on failure. Quiet gives the same -1 but leaves the last error alone. Value hands
// the library's answer through unchanged. SubPort succeeds on 1 and treats another non-zero answer
// such as 2 as a failure, reported like Standard.
enum class Kind { Standard, Quiet, Value, SubPort };

// The buffers are globals so that the lambdas without captures can pass them and the table can
// list the same addresses as expected arguments.
int g_int;
int g_int2;
unsigned char g_buf[16];
KINET_FEC_PARAM g_param;
char g_key[16];
// An arbitrary non-null handle; this file only compares it as a number.
void* const kWnd = reinterpret_cast<void*>(0x1234);
const KINET_FEC_POINT kPoint{1, 2};

// The callbacks have empty bodies because only their addresses matter here: the table checks that
// the pointer handed to the wrapper reaches the library.
void DisplayCb(int, char*, int, int, int, int, int, void*) {}
void DrawCb(int, void*, void*) {}
void AdditionCb(int, const KINET_ADDITION_DATA*, void*) {}
void EncryptCb(int, KINET_ENCRYPT_INFO*, void*, int) {}
void FecDrawCb(int, void*, void*) {}

template <class T>
long long A(T* p)
{
    return static_cast<long long>(reinterpret_cast<intptr_t>(p));
}
// The same for function pointers. The return and parameter types are deduced, so one template
// takes all the callback signatures above.
template <class R, class... P>
long long F(R (*fn)(P...))
{
    return static_cast<long long>(reinterpret_cast<intptr_t>(fn));
}

// One row of the table that drives the three tests over all wrappers: which library function to
// script, how to call the wrapper, and what must arrive.
struct Case {
    // This is the library's name, which can differ from the wrapper's: EnableIVS reaches
    // RenderPrivateData, and FEC_GetSubPort reaches FEC_GetPort. Scripting, call counts and
    // recorded arguments are all looked up by it.
    const char* fn; // library function, without the prefix
    Kind kind;
    // It is -1 for GetPort and StopSound, which take no port, and kPort for the rest.
    int errPort; // port whose error code a failure reads
    std::function<long long(CVidoraUnitMgr*)> call;
    // Listed in the library's order, and it must not exceed eight entries, because TestApi::Args
    // reads at most eight. FEC_PTZ2WindowEx uses all eight.
    std::vector<long long> args; // what the library must receive
};

// Builds a new table on each call. A wrapper added to the adapter needs a row here and a higher
// count in EveryWrapperIsBoundAndPassesItsArguments.
std::vector<Case> Cases()
{
    // The lambdas capture this by value, since they run after this function has returned.
    void* user = reinterpret_cast<void*>(0x77);
    const long long u = A(user);
    const long long p = kPort;
    return {
        {"GetPort", Kind::Standard, -1, [](CVidoraUnitMgr* m) { return m->GetPort(&g_int); }, {A(&g_int)}},
        {"FreePort", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->FreePort(kPort); }, {p}},
        {"OpenStream",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->OpenStream(kPort, g_buf, 40, 4096); },
         {p, A(g_buf), 40, 4096}},
        {"CloseStream", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->CloseStream(kPort); }, {p}},
        {"SetStreamOpenMode",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetStreamOpenMode(kPort, 1); },
         {p, 1}},
        {"SetTimerType",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetTimerType(kPort, 2, 0); },
         {p, 2, 0}},
        {"SetSecretKey",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetSecreKey(kPort, 3, g_key, 128); },
         {p, 3, A(g_key), 128}},
        {"SetEncryptTypeCallBack",
         Kind::Standard,
         kPort,
         [user](CVidoraUnitMgr* m) { return m->SetEncryptTypeCallBack(kPort, 1, EncryptCb, user); },
         {p, 1, F(EncryptCb), u}},
        {"SetDecodeEngineEx",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetDecodeEngineEx(kPort, 4); },
         {p, 4}},
        {"SR_SetConfig",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SR_SetConfig(kPort, 1177, g_buf); },
         {p, 1177, A(g_buf)}},
        {"SR_Rotate", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->SR_Rotate(kPort, 90); }, {p, 90}},
        {"SetDisplayBuf", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->SetDisplayBuf(kPort, 6); }, {p, 6}},
        {"SetSycGroup", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->SetSycGroup(kPort, 3); }, {p, 3}},
        {"Play", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->Play(kPort, kWnd); }, {p, A(kWnd)}},
        {"InputData",
         Kind::Quiet,
         kPort,
         [](CVidoraUnitMgr* m) { return m->InputData(kPort, g_buf, 16); },
         {p, A(g_buf), 16}},
        {"Stop", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->Stop(kPort); }, {p}},
        {"Pause", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->Pause(kPort, 1); }, {p, 1}},
        {"Fast", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->Fast(kPort); }, {p}},
        {"Slow", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->Slow(kPort); }, {p}},
        {"OneByOne", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->OneByOne(kPort); }, {p}},
        {"ReversePlay", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->ReversePlay(kPort); }, {p}},
        {"RefreshPlay", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->RefreshPlay(kPort); }, {p}},
        {"ResetSourceBuffer",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->ResetSourceBuffer(kPort); },
         {p}},
        {"SetDecodeFrameType",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetDecodeFrameType(kPort, 3); },
         {p, 3}},
        {"GetSourceBufferRemain",
         Kind::Value,
         kPort,
         [](CVidoraUnitMgr* m) { return m->GetSourceBufferRemain(kPort); },
         {p}},
        {"GetBufferValue", Kind::Value, kPort, [](CVidoraUnitMgr* m) { return m->GetBufferValue(kPort, 6); }, {p, 6}},
        {"GetPlayedTime", Kind::Value, kPort, [](CVidoraUnitMgr* m) { return m->GetPlayedTime(kPort); }, {p}},
        {"GetSpecialData",
         Kind::Value,
         kPort,
         [](CVidoraUnitMgr* m) { return static_cast<long long>(m->GetSpecialData(kPort)); },
         {p}},
        {"PlaySound", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->PlaySound(kPort); }, {p}},
        {"StopSound", Kind::Standard, -1, [](CVidoraUnitMgr* m) { return m->StopSound(); }, {}},
        {"GetVolume",
         Kind::Value,
         kPort,
         [](CVidoraUnitMgr* m) { return static_cast<long long>(m->GetVolume(kPort)); },
         {p}},
        {"SetVolume",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetVolume(kPort, 0xFFFF); },
         {p, 0xFFFF}},
        {"GetJPEG",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->GetJPEG(kPort, g_buf, 16, &g_int); },
         {p, A(g_buf), 16, A(&g_int)}},
        {"GetBMP",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->GetBMP(kPort, g_buf, 16, &g_int); },
         {p, A(g_buf), 16, A(&g_int)}},
        {"GetPictureSize",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->GetPictureSize(kPort, &g_int, &g_int2); },
         {p, A(&g_int), A(&g_int2)}},
        {"SetVideoWindow",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetVideoWindow(kPort, 0, kWnd); },
         {p, 0, A(kWnd)}},
        {"SetDisplayRegion",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetDisplayRegion(kPort, 1, 2, 3, 4); },
         {p, 1, 2, 3, 4}},
        {"SetDisplayCallBack",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetDisplayCallBack(kPort, DisplayCb); },
         {p, F(DisplayCb)}},
        {"RigisterDrawFun",
         Kind::Standard,
         kPort,
         [user](CVidoraUnitMgr* m) { return m->RigisterDrawFun(kPort, DrawCb, user); },
         {p, F(DrawCb), u}},
        {"SetAdditionDataCallBack",
         Kind::Standard,
         kPort,
         [user](CVidoraUnitMgr* m) { return m->RegisterAdditionDataCB(kPort, 9, AdditionCb, user); },
         {p, 9, F(AdditionCb), u}},
        {"RenderPrivateData",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->EnableIVS(kPort, 4, 1); },
         {p, 4, 1}},
        {"RenderPrivateDataEx",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->RenderPrivateDataEx(kPort, 16, 2, 1); },
         {p, 16, 2, 1}},
        {"SetOverlayPriInfoFlag",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->SetOverlayPriInfoFlag(kPort, 32, 1); },
         {p, 32, 1}},
        {"GetLastError", Kind::Value, kPort, [](CVidoraUnitMgr* m) { return m->GetLastError(kPort); }, {p}},
        {"FEC_Enable", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->FEC_Enable(kPort); }, {p}},
        {"FEC_Disable", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->FEC_Disable(kPort); }, {p}},
        {"FEC_GetPort",
         Kind::SubPort,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_GetSubPort(kPort, 2, 3); },
         {p, kAny, 2, 3}},
        {"FEC_DelPort", Kind::Standard, kPort, [](CVidoraUnitMgr* m) { return m->FEC_DelSubPort(kPort, 1); }, {p, 1}},
        {"FEC_SetParam",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_SetParam(kPort, 1, &g_param); },
         {p, 1, A(&g_param)}},
        {"FEC_GetParam",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_GetParam(kPort, 1, &g_param); },
         {p, 1, A(&g_param)}},
        {"FEC_SetWnd",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_SetWnd(kPort, 1, kWnd); },
         {p, 1, A(kWnd)}},
        {"FEC_SetCallBack",
         Kind::Standard,
         kPort,
         [user](CVidoraUnitMgr* m) { return m->FECRigisterDrawFun(kPort, 1, FecDrawCb, user); },
         {p, 1, F(FecDrawCb), u}},
        {"FEC_GetCurrentPTZPort",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_GetCurrentPTZPort(kPort, 10, 20, &g_int); },
         {p, 10, 20, A(&g_int)}},
        {"FEC_SetCurrentPTZPort",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_SetCurrentPTZPort(kPort, 1); },
         {p, 1}},
        {"FEC_SetPTZOutLineShowMode",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_SetPTZOutLineShowMode(kPort, 2); },
         {p, 2}},
        {"FEC_Capture",
         Kind::Standard,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_Capture(kPort, 1, 1, "x.jpg"); },
         {p, 1, 1, kAny}},
        {"FEC_Scan",
         Kind::Quiet,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_Scan(kPort, 1, 5, 6, 7, 8); },
         {p, 1, 5, 6, 7, 8}},
        {"FEC_PTZ2WindowEx",
         Kind::Quiet,
         kPort,
         [](CVidoraUnitMgr* m) { return m->FEC_PTZ2WindowEx(kPort, 1, 2, &kPoint, &kPoint, &kPoint, 3, 4); },
         {p, 1, 2, kAny, kAny, kAny, 3, 4}},
    };
}

class VidoraAdapter : public VidoraTest {};

// Compares the arguments recorded for the last call with the row. The ASSERT leaves only this
// helper, not the calling test, so the loop over the cases goes on after a mismatch.
void ExpectArgs(const TestApi& api, const Case& c)
{
    const auto got = api.Args(c.fn);
    // Checked first because the loop below indexes both lists by the recorded size. A function
    // without a record gives an empty list, which fails here for rows that expect arguments.
    ASSERT_EQ(c.args.size(), got.size()) << c.fn;
    for (size_t i = 0; i < got.size(); ++i)
        if (c.args[i] != kAny) {
            EXPECT_EQ(c.args[i], got[i]) << c.fn << " argument " << i;
        }
}

} // namespace

TEST_F(VidoraAdapter, EveryWrapperIsBoundAndPassesItsArguments)
{
    const auto cases = Cases();
    // Guards against a row being dropped unnoticed, which would silently take a wrapper out of all
    // three table tests.
    EXPECT_EQ(58u, cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        // The counts and arguments checked below are meant per case, so the record of the previous
        // wrapper has to go first.
        api.Reset();
        // A value wrapper gets 4242, which a plain 0, 1 or -1 convention could not produce, so a
        // translated answer would show.
        const int answer = c.kind == Kind::Value ? 4242 : 1;
        ASSERT_EQ(0, api.ScriptResult(c.fn, answer, 0, 1));
        SetSDKLastError(kSentinel);
        const long long r = c.call(mgr);
        if (c.kind == Kind::Value) {
            // A sub-port answer falls through both branches unchecked; its row is still covered by
            // the last error, the call count and the arguments.
            EXPECT_EQ(4242, r);
        } else if (c.kind != Kind::SubPort) {
            EXPECT_EQ(0, r);
        }
        // A successful call must neither clear nor overwrite the caller's last error.
        EXPECT_EQ(kSentinel, GetSDKLastError());
        EXPECT_EQ(1, api.CallCount(c.fn));
        ExpectArgs(api, c);
    }
}

// Scripts a failure for each wrapper and checks both halves of its convention: the returned value
// and whether the last error changes.
TEST_F(VidoraAdapter, FailedCallsFollowTheirConvention)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.fn);
        api.Reset();
        // 2 is a non-zero failure for the sub-port convention; every other function fails with 0.
        ASSERT_EQ(0, api.ScriptResult(c.fn, c.kind == Kind::SubPort ? 2 : 0, 7, 1));
        SetSDKLastError(kSentinel);
        const long long r = c.call(mgr);
        switch (c.kind) {
        case Kind::Standard:
        case Kind::SubPort:
            EXPECT_EQ(-1, r);
            // The scripted library code 7 is added to the base of 100.
            EXPECT_EQ(107, GetSDKLastError());
            // The code must be fetched exactly once, and for the right port: 5 for most rows, -1
            // for the calls without a port.
            EXPECT_EQ(1, api.CallCount("GetLastError"));
            EXPECT_EQ(std::vector<long long>{c.errPort}, api.Args("GetLastError"));
            break;
        case Kind::Quiet:
            EXPECT_EQ(-1, r);
            // A quiet wrapper reports the failure by its answer alone.
            EXPECT_EQ(kSentinel, GetSDKLastError());
            break;
        case Kind::Value:
            EXPECT_EQ(0, r); // the answer as it is
            EXPECT_EQ(kSentinel, GetSDKLastError());
            break;
        }
    }
}

TEST_F(VidoraAdapter, LibraryCodeZeroGivesOneHundred)
{
    // A failure whose library code is 0 must still leave a non-zero last error: 100 + 0 = 100.
    ASSERT_EQ(0, api.ScriptResult("Play", 0, 0, 1));
    EXPECT_EQ(-1, mgr->Play(kPort, nullptr));
    EXPECT_EQ(KV_ERROR_DECODE_BASE, GetSDKLastError());
}

TEST_F(VidoraAdapter, RealFailureCarriesTheLibraryCode)
{
    // Play on a port that was never handed out: the stand-in's port error.
    EXPECT_EQ(-1, mgr->Play(kPort, nullptr));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_PORT, GetSDKLastError());
    // Play on a port without a stream: the order error.
    int port = -1;
    ASSERT_EQ(0, mgr->GetPort(&port));
    EXPECT_EQ(-1, mgr->Play(port, nullptr));
    EXPECT_EQ(KV_ERROR_DECODE_BASE + KINET_ERR_ORDER, GetSDKLastError());
    // The getter gives the raw library code without the base. Play's failure path has already read
    // this code once, so the check also shows that reading does not use it up.
    EXPECT_EQ(KINET_ERR_ORDER, mgr->GetLastError(port));
}

TEST_F(VidoraAdapter, WrappersWithoutTheLibraryAnswerWithoutCode)
{
    // Loads are counted, so the library only goes once the count is down to 0.
    while (mgr->InitCount() > 0)
        mgr->UnloadVidoraLib();
    // The answers below mean something only with the library really gone, hence an ASSERT.
    ASSERT_FALSE(IsLoaded(file));
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.fn);
        SetSDKLastError(kSentinel);
        const long long r = c.call(mgr);
        // Without the library the failing kinds give -1 and the value kind gives 0, as GetVolume
        // does. GetLastError is the exception among the values and gives -1.
        const long long expected = c.kind != Kind::Value ? -1 : std::string(c.fn) == "GetLastError" ? -1 : 0;
        EXPECT_EQ(expected, r);
        EXPECT_EQ(kSentinel, GetSDKLastError());
    }
}

TEST_F(VidoraAdapter, LoadsNestAndTheLastUnloadFrees)
{
    // The fixture's SetUp already made one load, so the count runs 1, 2, 1, 0, and the file must
    // stay mapped until the last step.
    EXPECT_EQ(1, mgr->InitCount());
    EXPECT_TRUE(mgr->LoadVidoraLib());
    EXPECT_EQ(2, mgr->InitCount());
    EXPECT_TRUE(mgr->UnloadVidoraLib());
    EXPECT_EQ(1, mgr->InitCount());
    EXPECT_TRUE(IsLoaded(file));
    EXPECT_TRUE(mgr->UnloadVidoraLib());
    EXPECT_EQ(0, mgr->InitCount());
    EXPECT_FALSE(IsLoaded(file));
    // Unload with nothing loaded: no effect, still true.
    EXPECT_TRUE(mgr->UnloadVidoraLib());
    EXPECT_EQ(0, mgr->InitCount());
}

TEST_F(VidoraAdapter, LoadFailureSetsErrorTwoAndLaterLoadsRetry)
{
    while (mgr->InitCount() > 0)
        mgr->UnloadVidoraLib();
    const std::string empty = ::testing::TempDir() + "vidora-none";
    // Setting the folder succeeds although no library can be loaded from it; the problem only
    // shows at the load.
    ASSERT_EQ(0, InitModulePaths(empty.c_str()));
    // Cleared first, so that the code read after the load can only come from the load.
    SetSDKLastError(0);
    EXPECT_FALSE(mgr->LoadVidoraLib());
    EXPECT_EQ(KV_ERROR_LOAD_DECODE_LIB_FAILED, GetSDKLastError());
    // A failed load must not count, or the later retry would merely raise the count instead of
    // opening the file.
    EXPECT_EQ(0, mgr->InitCount());
    // Failed load: wrappers answer without a code.
    SetSDKLastError(kSentinel);
    EXPECT_EQ(0, mgr->GetVolume(0));
    EXPECT_EQ(kSentinel, GetSDKLastError());
    // Pointing back to the real folder is enough for a retry in the same process. TearDown then
    // finds one load to undo.
    ASSERT_EQ(0, InitModulePaths(LibDir().c_str()));
    EXPECT_TRUE(mgr->LoadVidoraLib());
    EXPECT_EQ(1, mgr->InitCount());
}

TEST_F(VidoraAdapter, OverlongFolderIsRefusedNotCut)
{
    while (mgr->InitCount() > 0)
        mgr->UnloadVidoraLib();
    // A folder whose paths do not fit is refused: the loader gets the bare name, never a
    // shortened path that could name another file.
    const std::string longFolder = LibDir() + "/" + std::string(300, 'd');
    // With 300 extra characters the folder is refused, and the path falls back to the bare file
    // name. TearDown still checks the file that SetUp loaded, because the fixture keeps its own
    // copy of that path.
    EXPECT_EQ(-1, InitModulePaths(longFolder.c_str()));
    EXPECT_STREQ("libVidora.so", GetVidoraPath());
}

// Runs on a library variant built without FEC_Scan. SetUp replaces the base version, so the normal
// library is not loaded first; LoadFrom asserts success, so a missing function must not fail the
// load.
class VidoraMissingScan : public VidoraTest {
protected:
    void SetUp() override { LoadFrom(VariantDir("FEC_Scan")); }
};

TEST_F(VidoraMissingScan, OnlyTheMissingWrapperFailsWith27)
{
    SetSDKLastError(kSentinel);
    EXPECT_EQ(-1, mgr->FEC_Scan(0, 0, 1, 2, 3, 4));
    // FEC_Scan is otherwise a quiet wrapper, but a function that is missing from a loaded library
    // does set the last error.
    EXPECT_EQ(KV_ERROR_DECODE_FUNC_MISSING, GetSDKLastError());
    int port = -1;
    // The other functions of the same variant stay bound and work.
    EXPECT_EQ(0, mgr->GetPort(&port));
    EXPECT_EQ(0, mgr->FreePort(port));
}

// The variant lacks the very function from which the wrappers fetch their error codes.
class VidoraMissingLastError : public VidoraTest {
protected:
    void SetUp() override { LoadFrom(VariantDir("GetLastError")); }
};

TEST_F(VidoraMissingLastError, FailedCallGives99AndTheGetterGives27)
{
    EXPECT_EQ(-1, mgr->Play(kPort, nullptr));
    // Play itself is present and fails on the unopened port, but its code cannot be asked for, so
    // a fixed code takes its place.
    EXPECT_EQ(KV_ERROR_DECODE_UNKNOWN, GetSDKLastError());
    SetSDKLastError(kSentinel);
    // Called directly, the getter is itself the missing function. It gives -1 and the
    // missing-function code, not the unknown code that Play left.
    EXPECT_EQ(-1, mgr->GetLastError(kPort));
    EXPECT_EQ(KV_ERROR_DECODE_FUNC_MISSING, GetSDKLastError());
}
