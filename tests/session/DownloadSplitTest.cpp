// The real split of a download at the real piece size of 1 GiB, against nginx serving a
// sparse file. Kept apart from the other download tests: it moves 2 GiB through the disk.
#include "TransferSupport.h"

#include "common/Peers.h"

#include <fcntl.h>
#include <unistd.h>

using namespace xfertest;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

class DownloadNginx : public ::testing::Test {
protected:
    void SetUp() override { KvResetTimesForTest(); }
    kvpeers::NginxPeer nginx;
};

} // namespace

// The real split at the real piece size, on a sparse file of 2 GiB + 3 bytes served by nginx:
// two pieces of about 1 GiB each. Needs about 2 GiB of free disk for the pieces.
TEST_F(DownloadNginx, SplitOfTwoGibibytes)
{
    const long long size = (2LL << 30) + 3;
    if (FreeBytes(TempDir()) < size + (1LL << 30))
        GTEST_SKIP() << "not enough free disk";
    mkdir((nginx.Dir() + "/www").c_str(), 0755);
    const std::string served = nginx.Dir() + "/www/sparse.bin";
    int fd = open(served.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Marks at the start, at the piece boundary and at the end; zeros between.
    ASSERT_EQ(pwrite(fd, "A", 1, 0), 1);
    ASSERT_EQ(pwrite(fd, "B", 1, 1LL << 30), 1);
    ASSERT_EQ(pwrite(fd, "CDE", 3, size - 3), 3);
    close(fd);
    KV_PEER_START_OR_SKIP(nginx, nginx.Start("location / { }"));
    const std::string base = TempPath("sparse");
    const int h = KV_StartDownload(nginx.Url("/sparse.bin").c_str(), nullptr, (base + ".bin").c_str(), nullptr);
    ASSERT_GE(h, 0) << KV_GetLastError();
    int state = -1, percent = -1;
    ASSERT_TRUE(WaitDownload(h, &state, &percent, 240000));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(KV_StopDownload(h), 0);
    const long long first = FileSize(base + "_1.bin");
    const long long second = FileSize(base + "_2.bin");
    EXPECT_FALSE(Exists(base + ".bin"));
    EXPECT_GE(first, 1LL << 30);
    EXPECT_LT(first, (1LL << 30) + 204800);
    EXPECT_EQ(first + second, size);
    // The marks sit where they belong in the pieces read one after the other.
    auto at = [&](long long offset) {
        const bool inFirst = offset < first;
        const int f = open((base + (inFirst ? "_1.bin" : "_2.bin")).c_str(), O_RDONLY);
        char c = 0;
        if (f < 0 || pread(f, &c, 1, inFirst ? offset : offset - first) != 1)
            c = '?';
        if (f >= 0)
            close(f);
        return c;
    };
    EXPECT_EQ(at(0), 'A');
    EXPECT_EQ(at(1LL << 30), 'B');
    EXPECT_EQ(at(size - 3), 'C');
    EXPECT_EQ(at(size - 1), 'E');
    EXPECT_EQ(at(12345), '\0');
    unlink((base + "_1.bin").c_str());
    unlink((base + "_2.bin").c_str());
}
