// HTTP request sessions linked statically, for what needs the runtime's test seams.
#include "Korvantis.h"
#include "common/DevSim.h"
#include "core/KvErrors.h"
#include "runtime/OsaTestHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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

TEST(HttpSessionsUnit, ErrorAnswersLeaveTheHttpErrorTextAndDropWithoutCallback)
{
    DevSim sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    ASSERT_TRUE(sim.SetRoutes(
        R"([{"status":500,"body":"<ResponseStatus><subStatusCode>badParameters</subStatusCode></ResponseStatus>"}])"));
    SetHTTPLastError("text of an earlier failure");
    std::vector<char> buf(KV_HTTP_RESULT_SIZE);
    std::string url = sim.Url("/x");
    int h = KV_SendHttpSynRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000, buf.data());
    ASSERT_EQ(h, 0);
    EXPECT_EQ(std::string(buf.data(), 3), "500");
    EXPECT_EQ(KV_StopHttpRequest(h), 0);

    // Without a callback the asynchronous result is dropped; the stop still joins and frees.
    KV_SetHttpRequestCallBack(nullptr);
    h = KV_SubmitHttpRequest(KV_HTTP_GET, url.c_str(), nullptr, nullptr, 2000);
    ASSERT_EQ(h, 0);
    ASSERT_TRUE(sim.WaitRequests(2));
    EXPECT_EQ(KV_StopHttpRequest(h), 0);

    char text[64] = {};
    EXPECT_EQ(GetHTTPLastError(text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "text of an earlier failure");
}

} // namespace
