// The HTTP message: exact request bytes, header replacement, status-line and header parsing.
#include "http/HttpMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kFixed = "User-Agent: KV-HTTP/1.0\r\n"
                           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*.*;q=0.8\r\n"
                           "Accept-Language: ZH-cn;zh;q=0.5\r\n"
                           "Accept-Charset: gb2312,utf8;q=0.7,*;q=0.7\r\n";

std::string Build(CHttpMsg& msg, const std::string& body = "")
{
    int len = -1;
    char* data = msg.BuildRequest(body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), &len);
    if (!data)
        return "<null>";
    return std::string(data, static_cast<size_t>(len));
}

TEST(HttpMsgRequest, BareRequestIsLineHostFixedBlockAndEmptyLine)
{
    CHttpMsg msg;
    ASSERT_EQ(msg.SetRequestLine(1, "/api/System/deviceInfo"), 0);
    std::strcpy(msg.m_szHost, "192.0.2.10");
    EXPECT_EQ(Build(msg), "GET /api/System/deviceInfo HTTP/1.1\r\nHOST: 192.0.2.10\r\n" + kFixed + "\r\n");
}

TEST(HttpMsgRequest, HeadersInInsertionOrderThenBody)
{
    CHttpMsg msg;
    ASSERT_EQ(msg.SetRequestLine(5, "/a?b=c"), 0);
    std::strcpy(msg.m_szHost, "[fe80::1]");
    ASSERT_EQ(msg.SetHeader("Content-Type", "application/xml"), 0);
    ASSERT_EQ(msg.SetHeader("Connection", "keep-alive"), 0);
    ASSERT_EQ(msg.SetHeader("content-type", "text/plain"), 0); // replaced in place, spelling kept
    EXPECT_EQ(Build(msg, "<x/>"), "PUT /a?b=c HTTP/1.1\r\nHOST: [fe80::1]\r\n" + kFixed +
                                      "Content-Type: text/plain\r\nConnection: keep-alive\r\n\r\n<x/>");
    // The headers persist for later requests; a shorter body reuses the buffer exactly.
    EXPECT_EQ(Build(msg), "PUT /a?b=c HTTP/1.1\r\nHOST: [fe80::1]\r\n" + kFixed +
                              "Content-Type: text/plain\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HttpMsgRequest, MethodTable)
{
    const char* names[] = {"INVALID", "UNKNOWN", "GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE", "CONNECT"};
    CHttpMsg fresh;
    EXPECT_STREQ(fresh.GetMethodName(), "INVALID");
    EXPECT_EQ(Build(fresh).rfind("INVALID  HTTP/1.1\r\n", 0), 0u);
    for (int m = -1; m <= 8; ++m) {
        CHttpMsg msg;
        ASSERT_EQ(msg.SetRequestLine(m, "/"), 0);
        EXPECT_STREQ(msg.GetMethodName(), names[m + 1]);
    }
    CHttpMsg msg;
    EXPECT_EQ(msg.SetRequestLine(9, "/"), -1);
    EXPECT_EQ(msg.SetRequestLine(-2, "/"), -1);
}

TEST(HttpMsgRequest, RefusesLineBreaksAndOverlongTexts)
{
    CHttpMsg msg;
    EXPECT_EQ(msg.SetHeader(nullptr, "v"), -1);
    EXPECT_EQ(msg.SetHeader("N", nullptr), -1);
    EXPECT_EQ(msg.SetHeader("", "v"), -1);
    EXPECT_EQ(msg.SetHeader("N", "a\r\nInjected: 1"), -1);
    EXPECT_EQ(msg.SetHeader("N", "a\nb"), -1);
    EXPECT_EQ(msg.SetHeader("N\r", "a"), -1);
    EXPECT_EQ(msg.SetRequestLine(1, "/a\r\nX: y"), -1);
    EXPECT_EQ(msg.SetRequestLine(1, std::string(512, 'a').c_str()), -1);
    EXPECT_EQ(msg.SetRequestLine(1, std::string(511, 'a').c_str()), 0);
    EXPECT_EQ(msg.SetRequestLine(1, nullptr), -1);
    // Refused values leave nothing behind.
    EXPECT_EQ(Build(msg).find("Injected"), std::string::npos);
}

TEST(HttpMsgRequest, HeadOverAreaIsRefusedAndExactFitIsBuilt)
{
    CHttpMsg msg;
    ASSERT_EQ(msg.SetRequestLine(1, "/"), 0);
    std::strcpy(msg.m_szHost, "h");
    const int base = static_cast<int>(Build(msg).size());
    // "X: <v>\r\n" adds 5 + |v| bytes: fill the 16384-byte area exactly, then one more.
    const int fill = CHttpMsg::kHeadArea - base - 5;
    ASSERT_EQ(msg.SetHeader("X", std::string(fill, 'v').c_str()), 0);
    EXPECT_EQ(static_cast<int>(Build(msg).size()), CHttpMsg::kHeadArea);
    ASSERT_EQ(msg.SetHeader("X", std::string(fill + 1, 'v').c_str()), 0);
    int len = 7;
    EXPECT_EQ(msg.BuildRequest(nullptr, 0, &len), nullptr);
    EXPECT_EQ(len, 0);
    // The body does not count against the head area.
    ASSERT_EQ(msg.SetHeader("X", "v"), 0);
    const std::string body(100000, 'b');
    EXPECT_EQ(Build(msg, body).size(), static_cast<size_t>(base + 6) + body.size());
    EXPECT_EQ(msg.BuildRequest(nullptr, 5, &len), nullptr);
    EXPECT_EQ(msg.BuildRequest("x", -1, &len), nullptr);
}

struct StatusCase {
    const char* head;
    int result;
    int status;
    const char* version;
    const char* reason;
};

class HttpMsgStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpMsgStatus, ParsesStatusLine)
{
    const StatusCase& c = GetParam();
    CHttpMsg msg;
    EXPECT_EQ(msg.SetResponse(c.head, static_cast<int>(std::strlen(c.head))), c.result);
    EXPECT_EQ(msg.GetResponse()->iStatusCode, c.status);
    EXPECT_STREQ(msg.GetResponse()->szVersion, c.version);
    EXPECT_STREQ(msg.GetResponse()->szReason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpMsgStatus,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK\r\n\r\n", 0, 200, "HTTP/1.1", "OK"},
                      StatusCase{"\r\n \tHTTP/1.0 404 Not Found\r\n\r\n", 0, 404, "HTTP/1.0", "Not Found"},
                      StatusCase{"HTTP/1.1 401 Unauthorized\n\n", 0, 401, "HTTP/1.1", "Unauthorized"},
                      StatusCase{"HTTP/1.1 204\r\n\r\n", 0, 204, "HTTP/1.1", ""},
                      StatusCase{"http/1.1 500 Internal Server Error\r\n", 0, 500, "http/1.1", "Internal Server Error"},
                      // Lines that never read as a status: no space, no line end, not three
                      // digits, not HTTP.
                      StatusCase{"HTTP/1.1200OK\r\n\r\n", -1, 0, "", ""}, StatusCase{"HTTP/1.1 200 OK", -1, 0, "", ""},
                      StatusCase{"HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, "", ""},
                      StatusCase{"HTTP/1.1 20\r\n\r\n", -1, 0, "", ""},
                      StatusCase{"HTTP/1.1 2000 OK\r\n\r\n", -1, 0, "", ""},
                      StatusCase{"ICY 200 OK\r\n\r\n", -1, 0, "", ""}, StatusCase{"", -1, 0, "", ""}));

TEST(HttpMsgResponse, LongVersionAndReasonAreClipped)
{
    std::string head = "HTTP/" + std::string(40, '1') + " 200 " + std::string(300, 'r') + "\r\n\r\n";
    CHttpMsg msg;
    ASSERT_EQ(msg.SetResponse(head.c_str(), static_cast<int>(head.size())), 0);
    EXPECT_EQ(std::strlen(msg.GetResponse()->szVersion), 31u);
    EXPECT_EQ(std::strlen(msg.GetResponse()->szReason), 255u);
}

TEST(HttpMsgResponse, HeaderLines)
{
    const std::string head = "HTTP/1.1 401 Unauthorized\r\n"
                             "WWW-Authenticate: Digest realm=\"r\"\r\n"
                             "no colon here\r\n"
                             "X-Pad:   two trailing  \r\n"
                             "X-Tab:\tv\r\n"
                             "Bare: lf\n"
                             "X-Empty:\r\n"
                             "\r\n"
                             "After: body\r\n";
    CHttpMsg msg;
    ASSERT_EQ(msg.SetResponse(head.c_str(), static_cast<int>(head.size())), 0);
    EXPECT_EQ(msg.GetResponse()->iStatusCode, 401);
    EXPECT_STREQ(msg.GetHeader("www-authenticate"), "Digest realm=\"r\"");
    EXPECT_STREQ(msg.GetHeader("WWW-AUTHENTICATE"), "Digest realm=\"r\"");
    EXPECT_STREQ(msg.GetHeader("X-Pad"), "two trailing  ");
    EXPECT_STREQ(msg.GetHeader("X-Tab"), "\tv");
    EXPECT_STREQ(msg.GetHeader("Bare"), "lf");
    EXPECT_STREQ(msg.GetHeader("X-Empty"), "");
    EXPECT_EQ(msg.GetHeader("no colon here"), nullptr);
    EXPECT_EQ(msg.GetHeader("After"), nullptr);
    EXPECT_EQ(msg.GetHeader(nullptr), nullptr);
}

TEST(HttpMsgResponse, StatusOnlyHeadHasNoHeadersAndBadHeadKeepsThePrevious)
{
    CHttpMsg msg;
    const std::string first = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
    ASSERT_EQ(msg.SetResponse(first.c_str(), static_cast<int>(first.size())), 0);
    const std::string bad = "garbage\r\n\r\n";
    EXPECT_EQ(msg.SetResponse(bad.c_str(), static_cast<int>(bad.size())), -1);
    EXPECT_EQ(msg.GetResponse()->iStatusCode, 302);
    EXPECT_STREQ(msg.GetHeader("Location"), "/x");
    const std::string bare = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(msg.SetResponse(bare.c_str(), static_cast<int>(bare.size())), 0);
    EXPECT_EQ(msg.GetHeader("Location"), nullptr);
    EXPECT_EQ(msg.SetResponse(nullptr, 3), -1);
}

TEST(HttpMsgHelpers, SkipBlankAndFindLineEnd)
{
    EXPECT_EQ(CHttpMsg::SkipBlank(nullptr), nullptr);
    EXPECT_STREQ(CHttpMsg::SkipBlank(" \t\r\nx y"), "x y");
    const char* next = nullptr;
    EXPECT_EQ(CHttpMsg::FindLineEnd(nullptr, &next), nullptr);
    const char* text = "ab\r\ncd\nef";
    EXPECT_EQ(CHttpMsg::FindLineEnd(text, &next), text + 2);
    EXPECT_EQ(next, text + 4);
    EXPECT_EQ(CHttpMsg::FindLineEnd(next, &next), text + 6);
    EXPECT_EQ(next, text + 7);
    EXPECT_EQ(CHttpMsg::FindLineEnd(next, &next), nullptr);
}

} // namespace
