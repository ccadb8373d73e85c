// The shared answer reading of device exchanges, against a socket pair that plays the device:
// where a body read stops (declared length, limit, empty waits, end, stop flag) and how a
// refusal sets the last error and leaves the connection.
#include "http/DeviceExchange.h"

#include "core/KvErrors.h"
#include "http/HttpClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// A client whose connection is one end of a socket pair; the test writes the device's bytes
// to the other end.
class Device {
public:
    Device()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        client.AttachSocketForTest(m_pair[0]);
    }
    ~Device()
    {
        client.Close();
        PeerClose();
    }
    void Send(const std::string& bytes)
    {
        EXPECT_EQ(write(m_pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void PeerClose()
    {
        if (m_pair[1] >= 0)
            close(m_pair[1]);
        m_pair[1] = -1;
    }
    CHttpclient client;

private:
    int m_pair[2] = {-1, -1};
};

struct BodyCase {
    const char* name;
    std::string answer; // head and the body bytes the device sends
    bool peerCloses;    // the device closes after them
    long long limit;
    unsigned emptyWaits;
    bool stopSet;
    std::string want;
    int wantLast;
};

TEST(DeviceBody, EndsWhereItsRuleSays)
{
    const BodyCase cases[] = {
        {"declared length reached", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdzz", false, 100, 1, false, "abcd",
         1},
        {"limit below the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghij", false, 6, 1, false,
         "abcdef", 1},
        {"silent device after part", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, 100, 3, false, "abcd",
         0},
        {"end by close without length", "HTTP/1.1 200 OK\r\n\r\nabc", true, 100, 1, false, "abc", -2},
        {"chunked to its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         false, 100, 1, false, "abcde", -2},
        {"stop set before", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, 100, 1, true, "", 1},
    };
    for (const BodyCase& c : cases) {
        Device dev;
        dev.Send(c.answer);
        if (c.peerCloses)
            dev.PeerClose();
        ASSERT_EQ(RecvDeviceHead(dev.client, 1000, nullptr), 0) << c.name;
        std::atomic<uint8_t> stop{c.stopSet};
        char buffer[128] = {};
        int last = 99;
        const long long got = ReadDeviceBody(dev.client, buffer, 0, c.limit, 20, c.emptyWaits, &stop, &last);
        EXPECT_EQ(std::string(buffer, size_t(got)), c.want) << c.name;
        EXPECT_EQ(last, c.wantLast) << c.name;
    }
}

TEST(DeviceBody, ContinuesAfterBytesAlreadyRead)
{
    Device dev;
    dev.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde");
    ASSERT_EQ(RecvDeviceHead(dev.client, 1000, nullptr), 0);
    char buffer[16] = {'x', 'y'};
    // The declared length counts the bytes already there.
    EXPECT_EQ(ReadDeviceBody(dev.client, buffer, 2, 16, 20, 1, nullptr), 5);
    EXPECT_EQ(std::string(buffer, 5), "xyabc");
}

TEST(DeviceAnswer, RefusalSetsItsCodeAndClosesWhenAsked)
{
    for (const bool close : {true, false}) {
        Device dev;
        dev.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        SetSDKLastError(0);
        int refusal = 0;
        EXPECT_EQ(AwaitDeviceAnswer(dev.client, 1000, nullptr, false, close, &refusal), kExchangeRefused);
        EXPECT_EQ(refusal, 403);
        EXPECT_EQ(GetSDKLastError(), 403);
        EXPECT_EQ(dev.client.IsConnected(), !close);
    }
    Device silent;
    std::atomic<uint8_t> stop{1};
    EXPECT_EQ(AwaitDeviceAnswer(silent.client, 1000, &stop), kExchangeNoHead);
    EXPECT_FALSE(silent.client.IsConnected());
}

} // namespace
