// Paths of the sibling libraries: from a folder, from the module's own folder, refused when long.
#include "core/ModulePaths.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

std::string Paths()
{
    return std::string(GetVidoraPath()) + "|" + GetConduixPath() + "|" + GetRemuxelPath() + "|" + GetVoxlanePath();
}

std::string PathsIn(const std::string& folder)
{
    return folder + "/libVidora.so|" + folder + "/libConduix.so|" + folder + "/libRemuxel.so|" + folder +
           "/libVoxlane.so";
}

const std::string kBare = "libVidora.so|libConduix.so|libRemuxel.so|libVoxlane.so";

// This test program holds the module code itself, so its own folder stands for the library's.
std::string OwnFolder()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

TEST(ModulePaths, FolderForms)
{
    struct Case {
        const char* folder;
        std::string paths;
    } const cases[] = {
        {"/opt/kv", PathsIn("/opt/kv")},
        {"/opt/kv/", PathsIn("/opt/kv")},
        {"C:\\bin\\", PathsIn("C:/bin")},
        {"D:/bin/", PathsIn("D:/bin")},
        {"/srv//", PathsIn("/srv/")}, // one trailing separator dropped, only one
        {"/", PathsIn("")},           // the root folder
        {"rel\\dir", PathsIn("rel/dir")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckModuleFolder(c.folder), 0) << c.folder;
        EXPECT_EQ(InitModulePaths(c.folder), 0) << c.folder;
        EXPECT_EQ(Paths(), c.paths) << c.folder;
    }
}

TEST(ModulePaths, NoFolderUsesTheModulesOwnFolder)
{
    std::string own = OwnFolder();
    ASSERT_FALSE(own.empty());
    for (const char* folder : {static_cast<const char*>(nullptr), ""}) {
        InitModulePaths("/elsewhere");
        EXPECT_EQ(InitModulePaths(folder), 0);
        EXPECT_EQ(Paths(), PathsIn(own));
    }
}

TEST(ModulePaths, LongFoldersAreRefusedNeverCut)
{
    // folder + '/' + "libConduix.so" + terminator must fit 260 bytes: 245 characters at most.
    const std::string fits = "/" + std::string(244, 'f');
    const std::string tooLong = fits + "g";
    EXPECT_EQ(CheckModuleFolder(fits.c_str()), 0);
    EXPECT_EQ(InitModulePaths(fits.c_str()), 0);
    EXPECT_EQ(Paths(), PathsIn(fits));
    EXPECT_EQ(std::string(GetConduixPath()).size(), 259u);

    // A trailing separator is dropped before measuring.
    EXPECT_EQ(CheckModuleFolder((fits + "/").c_str()), 0);

    for (const std::string& folder : {tooLong, tooLong + "/", std::string(5000, 'z')}) {
        EXPECT_EQ(CheckModuleFolder(folder.c_str()), -1);
        EXPECT_EQ(InitModulePaths(folder.c_str()), -1);
        EXPECT_EQ(Paths(), kBare);
    }
}

TEST(ModulePaths, FileNameTable)
{
    EXPECT_STREQ(GetModuleFileName(KV_MODULE_VIDORA), "libVidora.so");
    EXPECT_STREQ(GetModuleFileName(KV_MODULE_VOXLANE), "libVoxlane.so");
    EXPECT_EQ(GetModuleFileName(KV_MODULE_COUNT), nullptr);
    EXPECT_EQ(GetModuleFileName(-1), nullptr);
}

} // namespace
