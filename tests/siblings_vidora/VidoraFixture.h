// Test fixture for the decoder adapter and its stand-in: loads libVidora.so through the
// adapter's own path (InitModulePaths + LoadVidoraLib, the runtime's dlopen) and reaches the
// stand-in's test control through dlopen(RTLD_NOLOAD) on the loaded file.
#pragma once

#include "common/SiblingTestSupport.h"
#include "core/KvErrors.h"
#include "core/ModulePaths.h"
#include "play/VidoraUnitMgr.h"
#include "siblings/include/VidoraTest.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vidora_test {

inline std::string LibDir() { return KV_LIB_DIR; }
inline std::string VariantDir(const char* missing)
{
    return std::string(KV_LIB_DIR) + "/variants/vidora-missing-" + missing;
}

using sibling_test::IsLoaded;
using sibling_test::MakeHead;

// The stand-in's test control, bound from the loaded library.
struct TestApi {
    decltype(&VidoraTest_Reset) Reset = nullptr;
    decltype(&VidoraTest_ScriptResult) ScriptResult = nullptr;
    decltype(&VidoraTest_CallCount) CallCount = nullptr;
    decltype(&VidoraTest_LastArgs) LastArgs = nullptr;
    decltype(&VidoraTest_GetPortState) GetPortState = nullptr;
    decltype(&VidoraTest_RenderThreads) RenderThreads = nullptr;
    decltype(&VidoraTest_WaitRenderThreads) WaitRenderThreads = nullptr;
    decltype(&VidoraTest_UseManualClock) UseManualClock = nullptr;
    decltype(&VidoraTest_AdvanceClock) AdvanceClock = nullptr;
    decltype(&VidoraTest_WaitFrames) WaitFrames = nullptr;
    decltype(&VidoraTest_WaitIdle) WaitIdle = nullptr;
    decltype(&VidoraTest_CountOnly) CountOnly = nullptr;
    decltype(&VidoraTest_GetInputCounts) GetInputCounts = nullptr;
    decltype(&VidoraTest_TraceInput) TraceInput = nullptr;
    decltype(&VidoraTest_GetInputTrace) GetInputTrace = nullptr;

    // Binds from the library file, which must already be loaded (the extra reference taken
    // here is dropped again at once, so the adapter's load alone keeps it).
    bool Bind(const std::string& file)
    {
        sibling_test::HeldLib lib(file);
        if (!lib.ok())
            return false;
#define VIDORA_BIND(name) name = lib.Sym<decltype(name)>("VidoraTest_" #name)
        VIDORA_BIND(Reset);
        VIDORA_BIND(ScriptResult);
        VIDORA_BIND(CallCount);
        VIDORA_BIND(LastArgs);
        VIDORA_BIND(GetPortState);
        VIDORA_BIND(RenderThreads);
        VIDORA_BIND(WaitRenderThreads);
        VIDORA_BIND(UseManualClock);
        VIDORA_BIND(AdvanceClock);
        VIDORA_BIND(WaitFrames);
        VIDORA_BIND(WaitIdle);
        VIDORA_BIND(CountOnly);
        VIDORA_BIND(GetInputCounts);
        VIDORA_BIND(TraceInput);
        VIDORA_BIND(GetInputTrace);
#undef VIDORA_BIND
        return Reset && ScriptResult && CallCount && LastArgs && GetPortState && RenderThreads && WaitRenderThreads &&
               UseManualClock && AdvanceClock && WaitFrames && WaitIdle && CountOnly && GetInputCounts && TraceInput &&
               GetInputTrace;
    }

    std::vector<long long> Args(const char* name) const
    {
        long long a[8] = {};
        const int n = LastArgs(name, a, 8);
        return n < 0 ? std::vector<long long>{} : std::vector<long long>(a, a + std::min(n, 8));
    }
    VIDORA_TEST_INPUT_COUNTS Counts() const
    {
        VIDORA_TEST_INPUT_COUNTS c{};
        GetInputCounts(&c);
        return c;
    }
    VIDORA_TEST_PORT_STATE State(int port) const
    {
        VIDORA_TEST_PORT_STATE s{};
        GetPortState(port, &s);
        return s;
    }
};

// What make(key) gives, made once per key for the whole run (clips are slow to make). Each
// call site (its own lambda type) keeps its own values.
template <class T, class Key, class Make>
const T& MadeOnce(Key key, Make&& make)
{
    static std::map<Key, T> made;
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(key, make(key)).first;
    return it->second;
}

// One frame in the stand-ins' layout with `payload` bytes of a pattern.
inline std::vector<unsigned char> MakeFrame(int payload, uint32_t stamp, uint32_t osd = 0)
{
    std::vector<unsigned char> f(KV_FRAME_HEAD_SIZE + payload);
    KvMakeFrameHead(f.data(), static_cast<uint32_t>(payload), stamp, osd, stamp);
    for (int i = 0; i < payload; ++i)
        f[KV_FRAME_HEAD_SIZE + i] = static_cast<unsigned char>(i * 7 + stamp);
    return f;
}

// Loads the stand-in from the given folder for each test and leaves nothing loaded after it.
class VidoraTest : public ::testing::Test {
protected:
    CVidoraUnitMgr* mgr = GetVidoraUnitMgr();
    TestApi api;
    std::string file;

    void LoadFrom(const std::string& folder)
    {
        ASSERT_EQ(0, InitModulePaths(folder.c_str()));
        file = GetVidoraPath();
        ASSERT_TRUE(mgr->LoadVidoraLib()) << file;
        ASSERT_TRUE(api.Bind(file));
        api.Reset();
    }
    void SetUp() override { LoadFrom(LibDir()); }
    void TearDown() override
    {
        // Bound again: a test may have unloaded and reloaded the library at another address.
        if (mgr->InitCount() > 0 && api.Bind(GetVidoraPath()))
            api.Reset();
        while (mgr->InitCount() > 0)
            mgr->UnloadVidoraLib();
        EXPECT_FALSE(IsLoaded(file));
    }

    // A port with an open stream of the given picture size and frame rate.
    int OpenPort(int width = 64, int height = 48, int rate = 25, int bufSize = 1 << 20, int encrypt = 0)
    {
        int port = -1;
        EXPECT_EQ(0, mgr->GetPort(&port));
        const auto head = MakeHead(width, height, rate, encrypt);
        EXPECT_EQ(0, mgr->OpenStream(port, head.data(), static_cast<int>(head.size()), bufSize));
        return port;
    }
    void Feed(int port, const std::vector<unsigned char>& block)
    {
        ASSERT_EQ(0, mgr->InputData(port, block.data(), static_cast<int>(block.size())));
    }
};

} // namespace vidora_test
