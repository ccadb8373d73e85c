// KV_InitLib and KV_FiniLib through libKorvantis.so with folders of stand-in libraries:
// which libraries load, in which order they load and unload, and the codes left behind.
#include "Korvantis.h"
#include "common/SiblingTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// ---- a record of the libraries that libKorvantis.so opens and closes -------------------------
// The test program defines dlopen and dlclose itself; the library's calls bind to these first,
// and they forward to the C library's own.
namespace {
std::mutex g_logLock;
bool g_logging = false;
std::vector<std::string> g_events; // "open libX.so" / "close libX.so", by file name

std::string BaseName(const char* path)
{
    if (path == nullptr)
        return "";
    std::string s(path);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

void Log(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    if (g_logging)
        g_events.push_back(event);
}
} // namespace

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) noexcept
{
    using Fn = void* (*)(const char*, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
    void* handle = real(file, mode);
    if (handle != nullptr && (mode & RTLD_NOLOAD) == 0)
        Log("open " + BaseName(file));
    return handle;
}

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) noexcept
{
    using Fn = int (*)(void*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlclose"));
    link_map* map = nullptr;
    std::string name;
    void* h = handle;
    if (h != nullptr && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr)
        name = BaseName(map->l_name);
    int result = real(handle);
    if (result == 0 && !name.empty())
        Log("close " + name);
    return result;
}

namespace {

const char* const kVidora = "libVidora.so";
const char* const kConduix = "libConduix.so";
const char* const kRemuxel = "libRemuxel.so";
const char* const kVoxlane = "libVoxlane.so";

using sibling_test::IsLoaded;

// A fresh folder holding copies of the named stand-ins; a source may be a variant build.
class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "kvcoreXXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made != nullptr)
            m_dir = made;
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void Add(const std::string& name, const fs::path& from = {})
    {
        fs::path source = from.empty() ? fs::path(KV_LIB_DIR) / name : from;
        ASSERT_TRUE(fs::exists(source)) << "stand-in not built: " << source;
        fs::copy_file(source, m_dir / name, fs::copy_options::overwrite_existing);
    }
    const fs::path& Dir() const { return m_dir; }
    fs::path operator/(const std::string& name) const { return m_dir / name; }

private:
    fs::path m_dir;
};

class InitLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        g_events.clear();
        g_logging = true;
    }
    void TearDown() override
    {
        KV_FiniLib();
        std::lock_guard<std::mutex> lock(g_logLock);
        g_logging = false;
    }
    static std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        return g_events;
    }
    // Leaves a known last error behind: a second start-up fails with 6.
    static void PresetLastError(const fs::path& dir)
    {
        ASSERT_EQ(KV_InitLib(dir.c_str()), 0);
        ASSERT_EQ(KV_InitLib(dir.c_str()), -1);
        ASSERT_EQ(KV_GetLastError(), 6);
        ASSERT_EQ(KV_FiniLib(), 0);
    }
};

struct MissingCase {
    const char* title;
    std::vector<const char*> present;
    int lastError; // -1: the preset 6 is left untouched
};

TEST_F(InitLib, MissingLibrariesNeverFailTheStartUp)
{
    const MissingCase cases[] = {
        {"none present", {}, 1},
        {"all present", {kVidora, kConduix, kVoxlane}, -1},
        {"stream transport missing", {kVidora, kVoxlane}, 1},
        {"decoder missing", {kConduix, kVoxlane}, 2},
        {"audio missing", {kVidora, kConduix}, 1},
        {"only audio", {kVoxlane}, 2},
    };
    Folder empty;
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.title);
        Folder folder;
        for (const char* name : c.present)
            folder.Add(name);
        folder.Add(kRemuxel);
        PresetLastError(empty.Dir());
        ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
        EXPECT_EQ(KV_GetLastError(), c.lastError == -1 ? 6 : c.lastError);
        for (const char* name : {kVidora, kConduix, kVoxlane}) {
            bool present = false;
            for (const char* p : c.present)
                present = present || std::string(p) == name;
            EXPECT_EQ(IsLoaded(folder / name), present) << name;
        }
        // The conversion library is loaded only around a recording or a conversion.
        EXPECT_FALSE(IsLoaded(folder / kRemuxel));
        ASSERT_EQ(KV_FiniLib(), 0);
        for (const char* name : c.present)
            EXPECT_FALSE(IsLoaded(folder / name)) << name << " still loaded after KV_FiniLib";
    }
}

// The stream-transport library's own start-up: missing (26, not kept loaded) or failing (50, kept).
TEST_F(InitLib, StreamTransportInitialisation)
{
    struct Case {
        const char* variant;
        int lastError;
        bool keptLoaded;
    } const cases[] = {
        {"conduix-no-initlib", 26, false},
        {"conduix-init-fails", 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Folder folder;
        folder.Add(kVidora);
        folder.Add(kVoxlane);
        folder.Add(kConduix, fs::path(KV_LIB_DIR) / "variants" / c.variant / kConduix);
        ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
        // The decoder and audio libraries load after it and leave its code standing.
        EXPECT_EQ(KV_GetLastError(), c.lastError);
        EXPECT_EQ(IsLoaded(folder / kConduix), c.keptLoaded);
        EXPECT_TRUE(IsLoaded(folder / kVidora));
        EXPECT_TRUE(IsLoaded(folder / kVoxlane));
        ASSERT_EQ(KV_FiniLib(), 0);
        EXPECT_FALSE(IsLoaded(folder / kConduix));
    }
}

// The stream-transport library is started once per start-up and finished once per shutdown.
// The test holds a reference of its own, so the library's counters can be read after the unload.
TEST_F(InitLib, StreamTransportStartedAndFinishedOncePerCycle)
{
    Folder folder;
    folder.Add(kConduix);
    void* held = dlopen((folder / kConduix).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr) << dlerror();
    auto calls = reinterpret_cast<int (*)(const char*)>(dlsym(held, "ConduixTest_CallCount"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(held, "ConduixTest_Reset"));
    ASSERT_NE(calls, nullptr);
    ASSERT_NE(reset, nullptr);
    reset();
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
        EXPECT_EQ(KV_InitLib(folder.Dir().c_str()), -1);
        EXPECT_EQ(calls("InitLib"), cycle);
        EXPECT_EQ(calls("FiniLib"), cycle - 1);
        ASSERT_EQ(KV_FiniLib(), 0);
        EXPECT_EQ(KV_FiniLib(), -1);
        EXPECT_EQ(calls("FiniLib"), cycle);
    }
    dlclose(held);
}

TEST_F(InitLib, LoadsAndUnloadsInOrder)
{
    Folder folder;
    for (const char* name : {kVidora, kConduix, kRemuxel, kVoxlane})
        folder.Add(name);
    ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
    ASSERT_EQ(KV_FiniLib(), 0);
    // init-fini-init: every start loads again from scratch.
    ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
    ASSERT_EQ(KV_FiniLib(), 0);
    const std::vector<std::string> cycle = {"open libConduix.so",  "open libVidora.so",  "open libVoxlane.so",
                                            "close libConduix.so", "close libVidora.so", "close libVoxlane.so"};
    std::vector<std::string> expected = cycle;
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(Events(), expected);
}

TEST_F(InitLib, SecondStartUpAndEarlyShutdown)
{
    Folder folder;
    folder.Add(kVidora);
    ASSERT_EQ(KV_InitLib(folder.Dir().c_str()), 0);
    // A second start changes nothing: no library is loaded again.
    size_t events = Events().size();
    EXPECT_EQ(KV_InitLib(folder.Dir().c_str()), -1);
    EXPECT_EQ(KV_GetLastError(), 6);
    EXPECT_EQ(Events().size(), events);
    ASSERT_EQ(KV_FiniLib(), 0);
    // Shutdown when not started fails and leaves the last error alone.
    EXPECT_EQ(KV_FiniLib(), -1);
    EXPECT_EQ(KV_GetLastError(), 6);
}

TEST_F(InitLib, OverlongFolderIsRefusedBeforeAnythingStarts)
{
    std::string folder = "/tmp/" + std::string(300, 'd');
    EXPECT_EQ(KV_InitLib(folder.c_str()), -1);
    EXPECT_EQ(KV_GetLastError(), 5);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(KV_FiniLib(), -1) << "the refused start must leave the library stopped";
    Folder ok;
    EXPECT_EQ(KV_InitLib(ok.Dir().c_str()), 0);
}

TEST_F(InitLib, NoFolderLoadsFromTheLibrarysOwnFolder)
{
    ASSERT_EQ(KV_InitLib(nullptr), 0);
    const fs::path lib(KV_LIB_DIR);
    for (const char* name : {kVidora, kConduix, kVoxlane})
        EXPECT_TRUE(IsLoaded(lib / name)) << name;
    ASSERT_EQ(KV_FiniLib(), 0);
    for (const char* name : {kVidora, kConduix, kVoxlane})
        EXPECT_FALSE(IsLoaded(lib / name)) << name;
}

// A copy of the library under another file name, in a folder of its own, finds the sibling
// libraries beside itself: the own module is found by address, not by name.
TEST_F(InitLib, RelocatedLibraryLoadsFromItsOwnFolder)
{
    Folder folder;
    for (const char* name : {kVidora, kConduix, kVoxlane})
        folder.Add(name);
    folder.Add("libKvHost.so", fs::path(KV_LIB_DIR) / "libKorvantis.so");
    void* copy = dlopen((folder / "libKvHost.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(copy, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(const char*)>(dlsym(copy, "KV_InitLib"));
    auto fini = reinterpret_cast<int (*)()>(dlsym(copy, "KV_FiniLib"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(fini, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(init), reinterpret_cast<void*>(&KV_InitLib));
    ASSERT_EQ(init(nullptr), 0);
    for (const char* name : {kVidora, kConduix, kVoxlane})
        EXPECT_TRUE(IsLoaded(folder / name)) << name;
    ASSERT_EQ(fini(), 0);
    for (const char* name : {kVidora, kConduix, kVoxlane})
        EXPECT_FALSE(IsLoaded(folder / name)) << name;
    dlclose(copy);
}

TEST(ErrorInfo, ExportChecksItsBuffer)
{
    char buffer[4];
    EXPECT_EQ(KV_GetHTTPErrorInfo(nullptr, 4), -1);
    EXPECT_EQ(KV_GetHTTPErrorInfo(buffer, 0), -1);
    // Nothing has failed against a device in this program: the text is empty.
    EXPECT_EQ(KV_GetHTTPErrorInfo(buffer, 4), -1);
    EXPECT_EQ(KV_SetMessageHandler(nullptr, nullptr), 0);
}

} // namespace
