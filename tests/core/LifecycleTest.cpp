// Start-up and shutdown against the runtime and the message pool, inside the static libraries.
#include "Korvantis.h"
#include "core/KvErrors.h"
#include "core/MessageCallBack.h"
#include "runtime/OsaTestHooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_m;
std::condition_variable g_cv;
int g_count = 0;
void* g_user = nullptr;

void KV_CALLBACK Count(int, int, void* user)
{
    std::lock_guard<std::mutex> lock(g_m);
    ++g_count;
    g_user = user;
    g_cv.notify_all();
}

bool WaitCount(int n)
{
    std::unique_lock<std::mutex> lock(g_m);
    return g_cv.wait_for(lock, std::chrono::seconds(5), [n] { return g_count >= n; });
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kvlifeXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern; // an empty folder: no sibling library is found
    }
    void TearDown() override
    {
        OsaTestFailNetworkStart(false);
        KV_FiniLib();
        KV_SetMessageHandler(nullptr, nullptr);
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(Lifecycle, RuntimeThatCannotStartFailsWith13)
{
    OsaTestFailNetworkStart(true);
    EXPECT_EQ(KV_InitLib(m_dir.c_str()), -1);
    EXPECT_EQ(GetSDKLastError(), KV_ERROR_INIT_RUNTIME);
    EXPECT_EQ(OsaTestGetStartCount(), 0);
    EXPECT_EQ(KV_FiniLib(), -1) << "a failed start leaves the library stopped";
    OsaTestFailNetworkStart(false);
    EXPECT_EQ(KV_InitLib(m_dir.c_str()), 0);
}

TEST_F(Lifecycle, StartAndStopCountTheRuntimeOnce)
{
    ASSERT_EQ(KV_InitLib(m_dir.c_str()), 0);
    EXPECT_EQ(OsaTestGetStartCount(), 1);
    EXPECT_EQ(KV_InitLib(m_dir.c_str()), -1);
    EXPECT_EQ(OsaTestGetStartCount(), 1);
    ASSERT_EQ(KV_FiniLib(), 0);
    EXPECT_EQ(OsaTestGetStartCount(), 0);
}

// The handler outlives start-up and shutdown; a message after KV_FiniLib makes a new pool.
TEST_F(Lifecycle, HandlerPersistsAndPoolComesBack)
{
    static int cookie;
    g_count = 0;
    ASSERT_EQ(KV_SetMessageHandler(Count, &cookie), 0);
    ASSERT_EQ(KV_InitLib(m_dir.c_str()), 0);
    EXPECT_EQ(GetMessageCallBack()->CreateThreadPool(), -1) << "KV_InitLib made the pool";
    ASSERT_EQ(GetMessageCallBack()->PostMsg(3, 1), 0);
    ASSERT_TRUE(WaitCount(1));
    ASSERT_EQ(KV_FiniLib(), 0);
    ASSERT_EQ(GetMessageCallBack()->PostMsg(4, 2), 0);
    ASSERT_TRUE(WaitCount(2));
    EXPECT_EQ(g_user, &cookie);
    GetMessageCallBack()->DestroyThreadPool();
}

} // namespace
