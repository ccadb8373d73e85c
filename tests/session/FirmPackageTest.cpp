// Firm packs, zip packages and folders of packages, checked and chosen without any HTTP. The
// packs come from an independent Python builder, the zips from Python's zipfile and the zip tool.
#include "session/FirmPackage.h"
#include "session/FirmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace firmtest;

class FirmPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvSetFirmScrambleKeyForTest(kTestKey);
        char tmpl[] = "/tmp/kv-firm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        KvSetFirmScrambleKeyForTest(nullptr);
        Shell("rm -rf " + Quote(dir));
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // Files in the test folder whose names start with "tmpUpgrade".
    std::vector<std::string> TempFiles(const std::string& folder) const
    {
        std::vector<std::string> names;
        std::istringstream list(Shell("ls -A " + Quote(folder)));
        for (std::string name; std::getline(list, name);)
            if (name.rfind("tmpUpgrade", 0) == 0)
                names.push_back(name);
        return names;
    }
    // A zip made by Python's zipfile from (name, content) pairs; a name ending in '/' is a folder.
    void MakeZip(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& files,
                 bool stored = false)
    {
        std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                             std::string(stored ? "ZIP_STORED" : "ZIP_DEFLATED") + ")\n";
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].first.back() == '/')
                script += "z.mkdir('" + files[i].first + "')\n";
            else
                script += "z.write(sys.argv[" + std::to_string(i + 2) + "], '" + files[i].first + "')\n";
        }
        script += "z.close()\n";
        std::string args;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string src = Path("src" + std::to_string(i));
            std::ofstream(src, std::ios::binary) << files[i].second;
            args += " " + Quote(src);
        }
        std::ofstream(Path("mkzip.py")) << script;
        Shell(Python() + " " + Quote(Path("mkzip.py")) + " " + Quote(zip) + args);
    }
    std::string dir;
};

TEST_F(FirmPackage, ScramblingIsItsOwnInverseWithTheTurningKey)
{
    unsigned char plain[40], once[40], twice[40];
    for (int i = 0; i < 40; ++i)
        plain[i] = static_cast<unsigned char>(i * 5);
    ASSERT_EQ(DecodeFirmHead(plain, once, 40), 0);
    ASSERT_EQ(DecodeFirmHead(once, twice, 40), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 40), std::string(reinterpret_cast<char*>(twice), 40));
    EXPECT_EQ(once[0], plain[0] ^ kTestKey[0]);
    EXPECT_EQ(once[15], plain[15] ^ kTestKey[15]);
    EXPECT_EQ(once[16], plain[16] ^ kTestKey[1]); // the key turns by one place every 16 bytes
    EXPECT_EQ(once[31], plain[31] ^ kTestKey[0]);
    EXPECT_EQ(once[32], plain[32] ^ kTestKey[2]);
    EXPECT_EQ(DecodeFirmHead(nullptr, once, 1), -1);
    EXPECT_EQ(DecodeFirmHead(plain, nullptr, 1), -1);
}

TEST_F(FirmPackage, DeviceTypeAndDoubleBackFlag)
{
    const struct {
        const char* given;
        const char* type;
        bool doubleBack;
    } cases[] = {
        {nullptr, "", false},
        {"", "", false},
        {"DS-9000", "DS-9000", false},
        {"ABC_sptDoubleBack", "ABC", true},
        {"ABC_sptDoubleBack_sptDoubleBack", "ABC", true},
        {"ABC_SPTDOUBLEBACK", "ABC_SPTDOUBLEBACK", false},
    };
    for (const auto& c : cases) {
        CFirmPackage p;
        EXPECT_EQ(p.ParseDoubleBackFlag(c.given), c.type) << (c.given ? c.given : "NULL");
        EXPECT_EQ(p.m_bDoubleBack, c.doubleBack) << (c.given ? c.given : "NULL");
    }
}

// Which sub-packages a multi-package gives each device type, in table order.
TEST_F(FirmPackage, MultiPackageChoosesMatchingEntriesInTableOrder)
{
    const std::string pack = Path("multi.bin");
    const Built built = BuildPack(pack, Entries({{"A", 300}, {"", 200}, {"B", 100}, {"ABCD", 50}}));
    ASSERT_EQ(built.parts.size(), 4u);
    const struct {
        const char* type;
        std::vector<int> chosen;
    } cases[] = {
        {"A", {0, 1, 3}}, {"", {1}},       {nullptr, {1}},
        {"B", {1, 2}},    {"ABC", {1, 3}}, // a device type is a prefix of the name
        {"ABCD", {1, 3}}, {"ABCDE", {1}},
    };
    for (const auto& c : cases) {
        CFirmPackage p;
        p.Reset("given");
        ASSERT_EQ(p.UnPackEntry(pack.c_str(), c.type), 0) << (c.type ? c.type : "NULL");
        EXPECT_EQ(p.m_iPackageKind, 1);
        EXPECT_EQ(p.m_strPackagePath, pack);
        ASSERT_EQ(p.m_nPackageNum, int(c.chosen.size())) << (c.type ? c.type : "NULL");
        for (size_t i = 0; i < c.chosen.size(); ++i) {
            EXPECT_EQ(p.m_aOffset[i], built.parts[size_t(c.chosen[i])].first);
            EXPECT_EQ(p.m_aLength[i], built.parts[size_t(c.chosen[i])].second);
        }
    }
}

TEST_F(FirmPackage, SinglePackageGoesWholeWhenItsNameMatches)
{
    const struct {
        const char* name;
        const char* type;
        int result;
    } cases[] = {
        {"IPC-X1", "IPC-X1", 0},  {"IPC-X1", "IPC", 0}, {"", "anything", 0},     {"", nullptr, 0},
        {"IPC-X1", "NVR-Y2", -1}, {"IPC-X1", "", -1},   {"IPC-X1", nullptr, -1},
    };
    for (const auto& c : cases) {
        const std::string pack = Path("single.bin");
        const Built built = BuildPack(pack, "\"kind\": \"single\", \"name\": \"" + std::string(c.name) + "\"");
        CFirmPackage p;
        p.Reset("given");
        EXPECT_EQ(p.UnPackEntry(pack.c_str(), c.type), c.result) << c.name << " / " << (c.type ? c.type : "NULL");
        if (c.result == 0) {
            EXPECT_EQ(p.m_iPackageKind, 0);
            EXPECT_EQ(p.m_nPackageNum, 1);
            EXPECT_EQ(p.m_aOffset[0], 0u);
            EXPECT_EQ(p.m_aLength[0], built.length);
        } else {
            EXPECT_EQ(p.m_iPackageKind, -1);
            EXPECT_EQ(p.m_strPackagePath, "given");
        }
    }
}

TEST_F(FirmPackage, DoubleBackSendsAMatchingMultiPackageWhole)
{
    const std::string pack = Path("multi.bin");
    BuildPack(pack, Entries({{"ABC", 100}, {"XYZ", 100}}));
    CFirmPackage p;
    const std::string type = p.ParseDoubleBackFlag("ABC_sptDoubleBack");
    ASSERT_EQ(p.UnPackEntry(pack.c_str(), type.c_str()), 0);
    EXPECT_EQ(p.m_iPackageKind, 0);
    EXPECT_EQ(p.m_nPackageNum, 1);
}

// Every malformed pack is refused without reading past its head or its file, and never leaves
// the kind that would send sub-packages.
TEST_F(FirmPackage, MalformedPacksAreRefused)
{
    const std::string two = Entries({{"A", 100}, {"A", 100}});
    const struct {
        const char* what;
        std::string spec;
    } cases[] = {
        {"checksum one too high", two + ", \"checksum_delta\": 1"},
        {"checksum one too low", two + ", \"checksum_delta\": -1"},
        {"head size 16", two + ", \"head_size\": 16"},
        {"head size 65537", two + ", \"head_size\": 65537"},
        {"head shorter than its table", two + ", \"head_size\": 100"},
        {"head shorter than the fixed fields", two + ", \"head_size\": 40"},
        {"single head shorter than its name", "\"kind\": \"single\", \"name\": \"A\", \"head_size\": 50"},
        {"total length off", two + ", \"total_length\": 12345"},
        {"count 0", two + ", \"count\": 0"},
        {"count 65", two + ", \"count\": 65"},
        {"count negative", two + ", \"count\": -1"},
        {"unknown magic", two + ", \"magic\": 1234"},
        {"matching entry at offset 0",
         "\"kind\": \"multi\", \"entries\": [{\"name\": \"A\", \"size\": 100, \"offset\": 0}]"},
        {"entry of length 0", "\"kind\": \"multi\", \"entries\": [{\"name\": \"A\", \"size\": 100, \"length\": 0}]"},
        {"entry past the end", "\"kind\": \"multi\", \"entries\": [{\"name\": \"A\", \"size\": 100, \"length\": 101}]"},
        {"entry far past the end",
         "\"kind\": \"multi\", \"entries\": [{\"name\": \"A\", \"size\": 100, \"offset\": 4294967200, \"length\": 200}]"},
        {"no entry for the type", Entries({{"B", 100}})},
    };
    for (const auto& c : cases) {
        const std::string pack = Path("bad.bin");
        BuildPack(pack, c.spec);
        CFirmPackage p;
        p.Reset("given");
        EXPECT_EQ(p.UnPackEntry(pack.c_str(), "A"), -1) << c.what;
        EXPECT_NE(p.m_iPackageKind, 1) << c.what;
        EXPECT_EQ(p.m_nPackageNum, 0) << c.what;
        EXPECT_EQ(p.m_strPackagePath, "given") << c.what;
    }

    // A file shorter than the shortest pack, a missing file, no path.
    std::ofstream(Path("short.bin"), std::ios::binary) << std::string(63, 'x');
    CFirmPackage p;
    EXPECT_EQ(p.UnPackEntry(Path("short.bin").c_str(), "A"), -1);
    EXPECT_EQ(p.UnPackEntry(Path("missing.bin").c_str(), "A"), -1);
    EXPECT_EQ(p.UnPackEntry("", "A"), -1);
    EXPECT_EQ(p.UnPackEntry(nullptr, "A"), -1);
    EXPECT_EQ(p.m_iPackageKind, -1);
}

// The first usable entry of a zip: folders, entries of 64 bytes or less and encrypted entries are
// passed over; it is copied whole into an exclusive, owner-only temporary file beside the zip.
TEST_F(FirmPackage, FirstUsableZipEntryIsExtractedToAPrivateTemporaryFile)
{
    const std::string pack = Path("fw.bin");
    BuildPack(pack, Entries({{"A", 5000}}));
    const std::string content = ReadAll(pack);
    const std::string zip = Path("package.zip");
    MakeZip(zip, {{"folder/", ""}, {"small", std::string(64, 's')}, {"fw.bin", content}});

    CFirmPackage p;
    p.Reset(zip);
    ASSERT_EQ(p.GetFirstFileInZip(zip.c_str()), 0);
    EXPECT_TRUE(p.m_bTempFile);
    EXPECT_EQ(p.m_iZipFlag, 1);
    EXPECT_EQ(p.m_uFileSize, content.size());
    EXPECT_EQ(p.m_hZip, nullptr);
    const std::vector<std::string> temps = TempFiles(dir);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(p.m_strPackagePath, Path(temps[0]));
    EXPECT_EQ(temps[0].find_first_not_of("0123456789", 10), std::string::npos) << temps[0];
    EXPECT_EQ(ReadAll(p.m_strPackagePath), content);
    struct stat st {};
    ASSERT_EQ(lstat(p.m_strPackagePath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The extracted pack is then checked like any other.
    ASSERT_EQ(p.UnPackEntry(p.m_strPackagePath.c_str(), "A"), 0);
    EXPECT_TRUE(p.m_bTempFile);
    p.DeleteTempFile();
    EXPECT_TRUE(TempFiles(dir).empty());
}

TEST_F(FirmPackage, ZipEntriesThatAreNeverUsable)
{
    const std::string zip = Path("none.zip");
    MakeZip(zip, {{"folder/", ""}, {"small", std::string(64, 's')}});
    CFirmPackage p;
    p.Reset(zip);
    EXPECT_EQ(p.GetFirstFileInZip(zip.c_str()), -1);
    EXPECT_EQ(p.GetFirstFileInZip(Path("missing.zip").c_str()), -1);
    std::ofstream(Path("notzip.zip")) << "this is no archive";
    EXPECT_EQ(p.GetFirstFileInZip(Path("notzip.zip").c_str()), -1);
    EXPECT_EQ(p.GetFirstFileInZip(""), -1);

    // A 65-byte entry is usable; an encrypted one (made by the zip tool) is not.
    if (std::system("command -v zip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the zip tool is not installed";
    std::ofstream(Path("enc.bin"), std::ios::binary) << std::string(500, 'e');
    std::ofstream(Path("65.bin"), std::ios::binary) << std::string(65, 'f');
    Shell("cd " + Quote(dir) + " && zip -q -P secret mixed.zip enc.bin && zip -q mixed.zip 65.bin");
    p.Reset(Path("mixed.zip"));
    ASSERT_EQ(p.GetFirstFileInZip(Path("mixed.zip").c_str()), 0);
    EXPECT_EQ(ReadAll(p.m_strPackagePath), std::string(65, 'f'));
    p.DeleteTempFile();
}

// The zip search reads the device type at offset 44 of each entry's descrambled first 64 bytes;
// the match is extracted with its head as stored.
TEST_F(FirmPackage, ZipSearchFindsTheEntryForTheDeviceType)
{
    const std::string a = Path("a.bin"), b = Path("b.bin");
    BuildPack(a, Entries({{"", 300}}) + ", \"name44\": \"CAM-A\"");
    BuildPack(b, Entries({{"", 400}}) + ", \"name44\": \"CAM-B\"");
    const std::string zip = Path("two.zip");
    MakeZip(zip, {{"a.bin", ReadAll(a)}, {"b.bin", ReadAll(b)}});

    const struct {
        const char* type;
        int result;
        const std::string* expect;
    } cases[] = {
        {"CAM-B", 0, &b},
        {"CAM-A", 0, &a},
        {"CAM", 0, &a},
        {"CAM-C", -1, nullptr},
        {"CAM-A-AND-MORE-THAN-20", -1, nullptr},
        {"", -1, nullptr},
        {nullptr, -1, nullptr},
    };
    for (const auto& c : cases) {
        CFirmPackage p;
        p.Reset(zip);
        ASSERT_EQ(p.CheckZipPackage(zip.c_str(), c.type), c.result) << (c.type ? c.type : "NULL");
        if (c.result != 0) {
            EXPECT_EQ(p.m_hZip, nullptr);
            continue;
        }
        const std::string content = ReadAll(*c.expect);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p.m_aZipHead), 64), content.substr(0, 64));
        EXPECT_EQ(p.m_uFileSize, content.size());
        ASSERT_EQ(p.Decompression(), 0);
        EXPECT_EQ(ReadAll(p.m_strPackagePath), content);
        p.DeleteTempFile();
    }
    CFirmPackage idle;
    EXPECT_EQ(idle.Decompression(), -1) << "nothing found yet";
}

// A stored entry with one byte changed in the archive fails its CRC: the extraction fails and
// leaves no temporary file, whichever way it runs.
TEST_F(FirmPackage, DamagedZipEntryIsNeverExtracted)
{
    const std::string pack = Path("fw.bin");
    BuildPack(pack, Entries({{"", 3000}}) + ", \"name44\": \"CAM\"");
    const std::string content = ReadAll(pack);
    const std::string zip = Path("damaged.zip");
    MakeZip(zip, {{"fw.bin", content}}, true);
    std::string bytes = ReadAll(zip);
    const size_t at = bytes.find(content.substr(1000, 32));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = char(bytes[at + 5] ^ 0x40);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;

    CFirmPackage p;
    p.Reset(zip);
    EXPECT_EQ(p.GetFirstFileInZip(zip.c_str()), -1);
    EXPECT_FALSE(p.m_bTempFile);
    EXPECT_TRUE(TempFiles(dir).empty());

    p.Reset(zip);
    ASSERT_EQ(p.CheckZipPackage(zip.c_str(), "CAM"), 0);
    EXPECT_EQ(p.Decompression(), -1);
    EXPECT_TRUE(TempFiles(dir).empty());
}

// Names that already stand where the temporary file would go, links among them, are passed over
// and left as they are.
TEST_F(FirmPackage, TemporaryFileNeverOpensWhatAlreadyStandsThere)
{
    const std::string pack = Path("fw.bin");
    BuildPack(pack, Entries({{"", 2000}}));
    const std::string zip = Path("p.zip");
    MakeZip(zip, {{"fw.bin", ReadAll(pack)}});
    const std::string victim = Path("victim");
    std::ofstream(victim) << "keep me";
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned now = static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000u +
                                               ts.tv_nsec / 1000000);
    for (unsigned i = 0; i < 200; ++i)
        ASSERT_EQ(symlink(victim.c_str(), Path("tmpUpgrade" + std::to_string(static_cast<int>(now + i))).c_str()), 0);

    CFirmPackage p;
    p.Reset(zip);
    ASSERT_EQ(p.GetFirstFileInZip(zip.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(lstat(p.m_strPackagePath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_EQ(ReadAll(p.m_strPackagePath), ReadAll(pack));
    p.DeleteTempFile();

    // A package path with no folder part cannot place a temporary file.
    CFirmPackage bare;
    bare.Reset("p.zip");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(bare.GetFirstFileInZip("p.zip"), -1);
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FirmPackage, FolderSearchDepthFirstThroughPacksZipsAndLinks)
{
    // Nothing for the type, with a link back to the folder itself: the search ends with -1.
    ASSERT_EQ(mkdir(Path("empty").c_str(), 0700), 0);
    ASSERT_EQ(symlink(".", Path("empty/loop").c_str()), 0);
    BuildPack(Path("empty/other.bin"), Entries({{"B", 100}}));
    CFirmPackage p;
    EXPECT_EQ(p.FindPackage(Path("empty").c_str(), "A"), -1);
    EXPECT_EQ(p.FindPackage(Path("missing").c_str(), "A"), -1);

    // A pack in a sub-folder: found, and it becomes the package path.
    ASSERT_EQ(mkdir(Path("tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("tree/X").c_str(), 0700), 0);
    ASSERT_EQ(symlink("..", Path("tree/X/up").c_str()), 0);
    BuildPack(Path("tree/X/fw.bin"), Entries({{"A", 100}}));
    ASSERT_EQ(p.FindPackage(Path("tree").c_str(), "A"), 0);
    EXPECT_EQ(p.m_strPackagePath, Path("tree/X/fw.bin"));
    EXPECT_EQ(p.m_iPackageKind, 1);

    // ".zip" is matched with its letter case: FW.ZIP is tried as a firm pack.
    ASSERT_EQ(mkdir(Path("upper").c_str(), 0700), 0);
    BuildPack(Path("upper/FW.ZIP"), Entries({{"A", 100}}));
    CFirmPackage q;
    ASSERT_EQ(q.FindPackage(Path("upper").c_str(), "A"), 0);
    EXPECT_EQ(q.m_strPackagePath, Path("upper/FW.ZIP"));
    EXPECT_EQ(q.m_iZipFlag, 0);

    // A matching zip: the search keeps it open for the extraction into the searched folder.
    ASSERT_EQ(mkdir(Path("zips").c_str(), 0700), 0);
    BuildPack(Path("pack.bin"), Entries({{"", 100}}) + ", \"name44\": \"A\"");
    MakeZip(Path("zips/fw.zip"), {{"pack.bin", ReadAll(Path("pack.bin"))}});
    CFirmPackage z;
    z.Reset(Path("zips"));
    ASSERT_EQ(z.FindPackage(Path("zips").c_str(), "A"), 0);
    EXPECT_EQ(z.m_iZipFlag, 1);
    ASSERT_EQ(z.Decompression(), 0);
    EXPECT_EQ(z.m_strPackagePath.rfind(Path("zips/tmpUpgrade"), 0), 0u) << z.m_strPackagePath;
    EXPECT_EQ(ReadAll(z.m_strPackagePath), ReadAll(Path("pack.bin")));
    z.DeleteTempFile();
}

} // namespace
