// HTTP request sessions linked statically, for what needs the runtime's test seams.
#include "Korvantis.h"
#include "core/KvErrors.h"
#include "runtime/OsaTestHooks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_calls{0};
void KV_CALLBACK CountCall(int, char*, int, int) { g_calls.fetch_add(1); }

TEST(HttpSessionsUnit, ThreadStartFailureGivesError7AndFreesTheSlot)
{
    KV_SetHttpRequestCallBack(CountCall);
    SetSDKLastError(0);
    OsaTestFailThreadStarts(1);
    EXPECT_EQ(KV_SubmitHttpRequest(KV_HTTP_GET, "http://127.0.0.1:9/x", nullptr, "<a/>", 100), -1);
    OsaTestFailThreadStarts(0);
    EXPECT_EQ(GetSDKLastError(), 7);
    EXPECT_EQ(g_calls.load(), 0);
    // The slot was given back: the next request takes slot 0 again.
    int h = KV_SubmitHttpRequest(KV_HTTP_GET, "http://127.0.0.1:9/x", nullptr, nullptr, 100);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(KV_StopHttpRequest(h), 0);
    EXPECT_EQ(g_calls.load(), 1); // the refused connect still ends in one callback
    KV_SetHttpRequestCallBack(nullptr);
}

} // namespace
