// Files (dispositions, 64-bit positions, partial writes), folder listings with links, and
// loading a module of our own.
#include "runtime/OsaDisk.h"
#include "runtime/OsaFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kv_runtime_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d ? d : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void WriteText(const std::string& name, const std::string& text)
{
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string ReadText(const std::string& name)
{
    std::string s;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool Exists(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

TEST(File, DispositionsTable)
{
    const struct Case {
        const char* what;
        int flags;
        bool exists; // the file exists before the call
        bool opens;
        const char* after; // content after open (+ write of "W" when opened for writing)
    } cases[] = {
        {"excl without create", OSA_WRITE | OSA_EXCL, true, false, "old"},
        {"create+excl, exists", OSA_WRITE | OSA_CREATE | OSA_EXCL, true, false, "old"},
        {"create+excl, new", OSA_WRITE | OSA_CREATE | OSA_EXCL, false, true, "W"},
        {"create+truncate, exists", OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, true, true, "W"},
        {"create+truncate, new", OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, false, true, "W"},
        {"create alone, exists", OSA_WRITE | OSA_CREATE, true, true, "Wld"},
        {"create alone, new", OSA_WRITE | OSA_CREATE, false, true, "W"},
        {"truncate alone, exists", OSA_WRITE | OSA_TRUNCATE, true, true, "W"},
        {"truncate alone, new", OSA_WRITE | OSA_TRUNCATE, false, false, "<missing>"},
        {"neither, exists", OSA_WRITE, true, true, "Wld"},
        {"neither, new", OSA_READ, false, false, "<missing>"},
        {"append", OSA_WRITE | OSA_APPEND, true, true, "oldW"},
        {"binary read", OSA_READ | OSA_BINARY, true, true, "old"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string name = dir / "f.bin";
        if (c.exists)
            WriteText(name, "old");
        OSA_FILE f = OSA_OpenFile(name.c_str(), c.flags, 0x2000);
        EXPECT_EQ(f != -1, c.opens) << c.what;
        if (f != -1) {
            EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC) << c.what;
            if (c.flags & OSA_WRITE) {
                int put = -1;
                EXPECT_EQ(OSA_WriteFile(f, "W", 1, &put), 0) << c.what;
                EXPECT_EQ(put, 1);
            }
            EXPECT_EQ(OSA_CloseFile(f), 0);
        }
        EXPECT_EQ(ReadText(name), c.after) << c.what;
    }
}

TEST(File, RefusalsAndNullArguments)
{
    TempDir dir;
    EXPECT_EQ(OSA_OpenFile(nullptr, OSA_READ, 0x1000), -1);
    EXPECT_EQ(OSA_OpenFile(dir.path.c_str(), OSA_READ, 0x1000), -1); // a folder is not a file
    EXPECT_EQ(OSA_OpenFile(dir.path.c_str(), OSA_READ | OSA_BINARY, 0x1000), -1);
    EXPECT_EQ(OSA_CloseFile(-1), -1);
    EXPECT_EQ(OSA_DeleteFile(nullptr), -1);
    EXPECT_EQ(OSA_DeleteFile((dir / "none").c_str()), -1);
    int got = 9, put = 9;
    char buf[4];
    EXPECT_EQ(OSA_ReadFile(-1, buf, 4, &got), -1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(OSA_WriteFile(-1, buf, 4, &put), -1);
    EXPECT_EQ(put, 0);
    EXPECT_EQ(OSA_FileSeek(-1, 0, 0, OSA_SEEK_SET, nullptr), -1);
    OSA_FILE_STAT st;
    EXPECT_EQ(OSA_FileStat(-1, &st), -1);
    const std::string name = dir / "a";
    OSA_FILE f = OSA_OpenFile(name.c_str(), 0x16, 0x2000);
    ASSERT_NE(f, -1);
    EXPECT_EQ(OSA_FileStat(f, nullptr), -1);
    EXPECT_EQ(OSA_FileSeek(f, 0, 0, 7, nullptr), -1);
    EXPECT_EQ(OSA_FileSeek(f, -1, -1, OSA_SEEK_SET, nullptr), -1); // before the start
    OSA_CloseFile(f);
    EXPECT_EQ(OSA_DeleteFile(name.c_str()), 0);
    EXPECT_FALSE(Exists(name));
}

TEST(File, ReadToTheEndAndStat)
{
    TempDir dir;
    const std::string name = dir / "r.txt";
    WriteText(name, std::string(100, 'z'));
    OSA_FILE f = OSA_OpenFile(name.c_str(), OSA_READ, 0x1000);
    ASSERT_NE(f, -1);
    char buf[64];
    int got = -1, total = 0;
    while (OSA_ReadFile(f, buf, sizeof buf, &got) == 0 && got > 0)
        total += got;
    EXPECT_EQ(total, 100);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(OSA_ReadFile(f, buf, sizeof buf, nullptr), 0);
    OSA_FILE_STAT st;
    std::memset(&st, 0x5a, sizeof st);
    ASSERT_EQ(OSA_FileStat(f, &st), 0);
    EXPECT_EQ(st.type, OSA_FILE_TYPE_DISK);
    EXPECT_EQ(st.size, 100);
    EXPECT_EQ(st.mode, 0x6000);
    EXPECT_EQ(st.owner, 0u);
    EXPECT_EQ(st.linkCount, 1u);
    struct stat native;
    ASSERT_EQ(stat(name.c_str(), &native), 0);
    EXPECT_EQ(st.fileIndex, static_cast<uint64_t>(native.st_ino));
    EXPECT_EQ(st.writeTime / 1000000, static_cast<int64_t>(native.st_mtime));
    OSA_CloseFile(f);

    // Created read-only: reported so.
    const std::string ro = dir / "ro";
    f = OSA_OpenFile(ro.c_str(), 0x16, 0x1000);
    ASSERT_NE(f, -1);
    ASSERT_EQ(OSA_FileStat(f, &st), 0);
    EXPECT_EQ(st.mode, 0x1000);
    OSA_CloseFile(f);

    // A named pipe without a peer: opening for reading does not wait for a writer, opening
    // for writing fails at once; the handle is blocking.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    f = OSA_OpenFile(fifo.c_str(), OSA_READ, 0x1000);
    ASSERT_NE(f, -1);
    EXPECT_EQ(fcntl(f, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(OSA_FileStat(f, &st), 0);
    EXPECT_EQ(st.type, OSA_FILE_TYPE_PIPE);
    OSA_CloseFile(f);
    EXPECT_EQ(OSA_OpenFile(fifo.c_str(), OSA_WRITE, 0x2000), -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(OSA_FileStat(fds[0], &st), 0);
    EXPECT_EQ(st.type, OSA_FILE_TYPE_PIPE);
    close(fds[0]);
    close(fds[1]);
}

TEST(File, SixtyFourBitSeekOnASparseFile)
{
    TempDir dir;
    const std::string name = dir / "big.bin";
    OSA_FILE f = OSA_OpenFile(name.c_str(), OSA_READ | OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, 0x2000);
    ASSERT_NE(f, -1);
    const int64_t fiveGiB = INT64_C(5368709120);
    int64_t pos = -1;
    // 5 GiB from the start: high half 1, low half 0x40000000.
    ASSERT_EQ(OSA_FileSeek(f, 0x40000000, 1, OSA_SEEK_SET, &pos), 0);
    EXPECT_EQ(pos, fiveGiB);
    int put = 0;
    ASSERT_EQ(OSA_WriteFile(f, "E", 1, &put), 0);
    ASSERT_EQ(OSA_FileSeek(f, 0, 0, OSA_SEEK_END, &pos), 0);
    EXPECT_EQ(pos, fiveGiB + 1);
    OSA_FILE_STAT st;
    ASSERT_EQ(OSA_FileStat(f, &st), 0);
    EXPECT_EQ(st.size, fiveGiB + 1);
    // A negative offset from the end, with the low half above 2^31 as unsigned.
    ASSERT_EQ(OSA_FileSeek(f, -1, -1, OSA_SEEK_END, &pos), 0);
    EXPECT_EQ(pos, fiveGiB);
    char c = 0;
    int got = 0;
    ASSERT_EQ(OSA_ReadFile(f, &c, 1, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c, 'E');
    ASSERT_EQ(OSA_FileSeek(f, static_cast<int>(0x80000000u), 0, OSA_SEEK_SET, &pos), 0);
    EXPECT_EQ(pos, INT64_C(2147483648));
    ASSERT_EQ(OSA_FileSeek(f, 10, 0, OSA_SEEK_CUR, &pos), 0);
    EXPECT_EQ(pos, INT64_C(2147483658));
    OSA_CloseFile(f);
}

TEST(File, LargeWritesReachThePeerWhole)
{
    // A pipe takes a few KiB per write; the write must keep going until all bytes are out.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(4 * 1048576 + 17, 'q');
    size_t received = 0;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            received += static_cast<size_t>(n);
    });
    int put = 0;
    EXPECT_EQ(OSA_WriteFile(fds[1], data.data(), static_cast<int>(data.size()), &put), 0);
    EXPECT_EQ(put, static_cast<int>(data.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, data.size());
}

TEST(File, DeleteOnCloseLeavesNoName)
{
    TempDir dir;
    const std::string name = dir / "tmp";
    OSA_FILE f = OSA_OpenFile(name.c_str(), 0x16 | OSA_READ, 0x2000 | OSA_MODE_DELETE_ON_CLOSE);
    ASSERT_NE(f, -1);
    EXPECT_EQ(OSA_WriteFile(f, "abc", 3, nullptr), 0);
    EXPECT_FALSE(Exists(name));
    OSA_CloseFile(f);
}

std::map<std::string, int> List(const std::string& folder)
{
    std::map<std::string, int> entries;
    OSA_DIR d = OSA_OpenDir(folder.c_str());
    if (d == nullptr)
        return entries;
    OSA_DIR_ENTRY e;
    while (OSA_FindFile(d, &e) == 0)
        entries[e.name] = e.type;
    EXPECT_EQ(OSA_FindFile(d, &e), -1); // stays at the end
    EXPECT_EQ(OSA_CloseDir(d), 0);
    return entries;
}

TEST(Folder, ListingReportsLinksAsTheirOwnTypeWithoutFollowing)
{
    TempDir dir;
    ASSERT_EQ(OSA_MakeDir((dir / "sub").c_str()), 0);
    EXPECT_EQ(OSA_MakeDir((dir / "sub").c_str()), -1); // exists
    EXPECT_EQ(OSA_MakeDir(nullptr), -1);
    WriteText(dir / "file.txt", "12345");
    WriteText(dir / ".hidden", "h");
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file.txt").c_str(), (dir / "link-to-file").c_str()), 0);

    const std::map<std::string, int> expected = {
        {".", OSA_DIR_TYPE_FOLDER},       {"..", OSA_DIR_TYPE_FOLDER},         {"sub", OSA_DIR_TYPE_FOLDER},
        {"file.txt", OSA_DIR_TYPE_OTHER}, {".hidden", OSA_DIR_TYPE_OTHER},     {"link-to-dir", OSA_DIR_TYPE_LINK},
        {"dangling", OSA_DIR_TYPE_LINK},  {"link-to-file", OSA_DIR_TYPE_LINK},
    };
    EXPECT_EQ(List(dir.path), expected);
    // A trailing separator of either kind lists the same entries; '\' is taken as '/'.
    EXPECT_EQ(List(dir.path + "/"), expected);
    EXPECT_EQ(List(dir.path + "\\"), expected);
    std::string back = dir.path;
    for (char& c : back)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(List(back), expected);

    // Sizes and modes of the entries.
    OSA_DIR d = OSA_OpenDir(dir.path.c_str());
    ASSERT_NE(d, nullptr);
    OSA_DIR_ENTRY e;
    while (OSA_FindFile(d, &e) == 0) {
        if (std::string(e.name) == "file.txt") {
            EXPECT_EQ(e.size, 5);
            EXPECT_EQ(e.mode, 0x6000);
        } else if (std::string(e.name) == ".hidden") {
            EXPECT_EQ(e.mode, 0x6000 | 0x8000);
        }
    }
    OSA_CloseDir(d);

    EXPECT_EQ(OSA_OpenDir((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(OSA_OpenDir((dir / "file.txt").c_str()), nullptr);
    EXPECT_EQ(OSA_OpenDir(nullptr), nullptr);
    EXPECT_EQ(OSA_OpenDir(""), nullptr);
    EXPECT_EQ(OSA_CloseDir(nullptr), -1);
    EXPECT_EQ(OSA_FindFile(nullptr, &e), -1);
}

// ---- dynamic libraries ----

TEST(Library, LoadsOurModuleByPathWithEitherSeparator)
{
    const std::string path = KV_TEST_PLUGIN;
    std::string back = path;
    for (char& c : back)
        if (c == '/')
            c = '\\';
    for (const std::string& p : {path, back}) {
        OSA_LIB lib = OSA_LoadLib(p.c_str());
        ASSERT_NE(lib, nullptr) << p;
        auto add = reinterpret_cast<int (*)(int, int)>(OSA_GetLibSym(lib, "kv_test_plugin_add"));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(2, 40), 42);
        const int* value = static_cast<const int*>(OSA_GetLibSym(lib, "kv_test_plugin_value"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, 42);
        EXPECT_EQ(OSA_GetLibSym(lib, "no_such_symbol"), nullptr);
        EXPECT_EQ(OSA_GetLibSym(lib, nullptr), nullptr);
        EXPECT_EQ(OSA_FreeLib(lib), 0);
    }
    EXPECT_EQ(OSA_LoadLib(nullptr), nullptr);
    EXPECT_EQ(OSA_FreeLib(nullptr), -1);
    EXPECT_EQ(OSA_GetLibSym(nullptr, "kv_test_plugin_add"), nullptr);
}

TEST(Library, RefusesLongPathsAndNeverSearchesTheCurrentFolder)
{
    // A path that does not fit the 260-byte field is refused, not cut: the cut path below
    // would name a loadable module.
    TempDir dir;
    std::string deep = dir.path;
    while (deep.size() < 200) {
        deep += "/dddddddddddddddddddd";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string module = deep + "/m.so";
    ASSERT_EQ(std::system(("cp '" + std::string(KV_TEST_PLUGIN) + "' '" + module + "'").c_str()), 0);
    ASSERT_LT(module.size(), 260u);
    OSA_LIB lib = OSA_LoadLib(module.c_str());
    ASSERT_NE(lib, nullptr);
    OSA_FreeLib(lib);
    std::string longPath = deep; // "/." steps: the same module, named by more than 259 characters
    while (longPath.size() < 300)
        longPath += "/.";
    longPath += "/m.so";
    EXPECT_EQ(OSA_LoadLib(longPath.c_str()), nullptr);

    // A bare name is not looked up in the current folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    OSA_LIB bare = OSA_LoadLib("m.so");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(bare, nullptr);
    if (bare != nullptr)
        OSA_FreeLib(bare);
}

TEST(Disk, FreeSpaceOfAFolder)
{
    TempDir dir;
    uint64_t bytes = 0;
    int err = 0;
    EXPECT_EQ(OSA_GetDiskFreeSpace(dir.path.c_str(), &bytes, &err), 0);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(OSA_GetDiskFreeSpace((dir / "missing").c_str(), &bytes, &err), -1);
    EXPECT_NE(err, 0);
    EXPECT_EQ(OSA_GetDiskFreeSpace(nullptr, &bytes, nullptr), -1);
}

} // namespace
