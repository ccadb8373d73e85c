// The sibling-library loader itself, on a real library file (the decoder stand-in): counting,
// binding by name, the refusal hook, the unload hook and the two pointer policies.
#include "core/KvErrors.h"
#include "core/SiblingLib.h"
#include "common/SiblingTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFile = std::string(KV_LIB_DIR) + "/libVidora.so";
const char* const kNames[] = {"Kinet_GetPort", "Kinet_NoSuchFunction"};

// Whether the stand-in file is loaded in this process now.
bool IsLoaded() { return sibling_test::IsLoaded(kFile); }

struct Policy {
    const char* name;
    bool clearOnUnload;
};

class SiblingLibPolicies : public ::testing::TestWithParam<Policy> {};

} // namespace

TEST_P(SiblingLibPolicies, CountsBindsAndUnloads)
{
    CSiblingLib<2> lib(kNames, SiblingLibPolicy{KV_ERROR_LOAD_DECODE_LIB_FAILED, GetParam().clearOnUnload});
    int binds = 0, frees = 0;
    auto afterBind = [&] {
        ++binds;
        return true;
    };
    auto beforeFree = [&] {
        ++frees;
        EXPECT_TRUE(IsLoaded()); // still loaded while the hook runs
    };
    ASSERT_TRUE(lib.Load(kFile.c_str(), afterBind));
    ASSERT_TRUE(lib.Load(kFile.c_str(), afterBind));
    EXPECT_EQ(1, binds); // a later load only counts
    EXPECT_EQ(2, lib.InitCount());
    EXPECT_TRUE(lib.IsLoaded());
    EXPECT_NE(nullptr, lib.Sym(0));
    EXPECT_EQ(nullptr, lib.Sym(1)); // a missing name does not fail the load
    EXPECT_STREQ("Kinet_GetPort", lib.Name(0));

    EXPECT_TRUE(lib.Unload(beforeFree));
    EXPECT_EQ(0, frees);
    EXPECT_TRUE(IsLoaded());
    EXPECT_TRUE(lib.Unload(beforeFree));
    EXPECT_EQ(1, frees);
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(IsLoaded());
    EXPECT_EQ(GetParam().clearOnUnload, lib.Sym(0) == nullptr);
    EXPECT_TRUE(lib.Unload(beforeFree)); // nothing loaded: no effect
    EXPECT_EQ(1, frees);
    EXPECT_EQ(0, lib.InitCount());
}

INSTANTIATE_TEST_SUITE_P(Policies, SiblingLibPolicies, ::testing::Values(Policy{"keep", false}, Policy{"clear", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SiblingLib, RefusedLibraryIsFreedAndCleared)
{
    CSiblingLib<2> lib(kNames, SiblingLibPolicy{0, false});
    EXPECT_FALSE(lib.Load(kFile.c_str(), [&] {
        EXPECT_NE(nullptr, lib.Sym(0)); // bound before the hook runs
        return false;
    }));
    EXPECT_EQ(0, lib.InitCount());
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_EQ(nullptr, lib.Sym(0));
    EXPECT_FALSE(IsLoaded());
    // A later load tries again.
    EXPECT_TRUE(lib.Load(kFile.c_str()));
    EXPECT_TRUE(lib.Unload());
}

TEST(SiblingLib, LoadFailureSetsThePolicyCodeOrNone)
{
    const std::string missing = std::string(KV_LIB_DIR) + "/no-such-library.so";
    CSiblingLib<2> coded(kNames, SiblingLibPolicy{KV_ERROR_LOAD_LIB_FAILED, true});
    SetSDKLastError(0);
    EXPECT_FALSE(coded.Load(missing.c_str()));
    EXPECT_EQ(KV_ERROR_LOAD_LIB_FAILED, GetSDKLastError());
    EXPECT_FALSE(coded.Load(nullptr));

    CSiblingLib<2> silent(kNames, SiblingLibPolicy{0, true});
    SetSDKLastError(1234);
    EXPECT_FALSE(silent.Load(missing.c_str()));
    EXPECT_EQ(1234, GetSDKLastError());
    // A path longer than the runtime takes is refused whole, never shortened: its first 259
    // characters name the real library ("///...///<lib>/libVidora.so"), the whole path does not.
    if (kFile.size() >= 259)
        GTEST_SKIP() << "build folder too long for this case";
    const std::string cutToReal = std::string(259 - kFile.size(), '/') + kFile;
    ASSERT_EQ(259u, cutToReal.size());
    ASSERT_TRUE(silent.Load(cutToReal.c_str())); // the 259-character form itself loads
    EXPECT_TRUE(silent.Unload());
    const std::string longPath = cutToReal + "x";
    EXPECT_FALSE(silent.Load(longPath.c_str()));
    EXPECT_EQ(0, silent.InitCount());
    EXPECT_FALSE(IsLoaded());
}
