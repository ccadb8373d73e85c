/*
 * Runs one request and answer with a device as a chain of steps: open and send, wait for the head,
 * judge its status, then read the body. Each step returns at its first failure and leaves the
 * error code for the caller. The client holds the connection state, so the steps must run in that
 * order on the same client.
 */
#include "http/DeviceExchange.h"

#include "core/KvErrors.h"
#include "http/HttpClient.h"

#include <cstdint>
#include <cstring>

// The request only points at the caller's strings, so url, auth and xml must stay alive until it
// has been sent.
DeviceRequest KeepAliveRequest(int method, const char* url, const char* auth, const char* xml, int connectMs,
                               int sendMs)
{
    DeviceRequest req{method, url, auth, connectMs, sendMs};
    req.headers[0] = {"Connection", "keep-alive"};
    if (xml != nullptr) {
        req.contentType = "application/xml";
        req.body = xml;
        req.length = static_cast<int>(std::strlen(xml));
    }
    return req;
}

DeviceExchangeResult SendDeviceRequest(CHttpclient& client, const DeviceRequest& req)
{
    if (client.Open(req.method, req.url, req.auth, req.connectMs) != 0)
        return kExchangeOpenFailed;
    for (const DeviceHeader& h : req.headers) {
        if (h.name == nullptr)
            break;
        client.SetHeader(h.name, h.value);
    }
    if (client.SendRequest(req.contentType, req.body, req.length, req.sendMs) != 0) {
        if (req.closeOnFailure)
            client.Close();
        return kExchangeSendFailed;
    }
    return kExchangeOk;
}

int RecvDeviceHead(CHttpclient& client, int headMs, const std::atomic<uint8_t>* stop)
{
    return stop != nullptr ? client.RecvHead_Ex(headMs, *stop, kPollMs) : client.RecvHead_Ex(headMs, nullptr, kPollMs);
}

DeviceExchangeResult AwaitDeviceAnswer(CHttpclient& client, int headMs, const std::atomic<uint8_t>* stop,
                                       bool deviceAnswerRule, bool close, int* refusal)
{
    if (refusal != nullptr)
        *refusal = 0;
    if (RecvDeviceHead(client, headMs, stop) != 0) {
        if (close)
            client.Close();
        return kExchangeNoHead;
    }
    const int status = client.GetResponse()->iStatusCode;
    if (status < 300)
        return kExchangeOk;
    // The device rule reads the answer body from the connection, so this has to come before the
    // close below.
    const int code = deviceAnswerRule ? client.GetResponseError() : status;
    SetSDKLastError(code);
    if (refusal != nullptr)
        *refusal = code;
    if (close)
        client.Close();
    return kExchangeRefused;
}

DeviceExchangeResult ExchangeWithDevice(CHttpclient& client, const DeviceRequest& req, int headMs,
                                        const std::atomic<uint8_t>* stop, bool deviceAnswerRule, int* refusal)
{
    // Cleared here as well, because a failed open or send returns before AwaitDeviceAnswer can
    // clear it.
    if (refusal != nullptr)
        *refusal = 0;
    const DeviceExchangeResult sent = SendDeviceRequest(client, req);
    if (sent != kExchangeOk)
        return sent;
    return AwaitDeviceAnswer(client, headMs, stop, deviceAnswerRule, req.closeOnFailure, refusal);
}

long long ReadDeviceBody(CHttpclient& client, char* buffer, long long have, long long limit, int waitMs,
                         unsigned emptyWaits, const std::atomic<uint8_t>* stop, int* last)
{
    const long long declared = client.GetContentLength(); // -1 none, -2 not a number
    // With limit 100, a declared length of 40 and 10 bytes already there, the loop asks for 30
    // more. A missing, invalid or larger length gives 100.
    const long long end = declared >= 0 && declared < limit ? declared : limit;
    long long got = have;
    unsigned empty = 0;
    int ended = 1;
    while (got < end && (stop == nullptr || !stop->load(std::memory_order_acquire))) {
        const long long want = end - got;
        const int r = client.RecvContent(buffer + got, want > INT32_MAX ? INT32_MAX : int(want), waitMs);
        if (r < 0) {
            ended = r;
            break;
        }
        if (r == 0) {
            // Counts empty reads in a row only; data sets the count back, so a slow body goes on
            // as long as bytes keep coming.
            if (++empty >= emptyWaits) {
                ended = 0;
                break;
            }
            continue;
        }
        empty = 0;
        got += r;
    }
    if (last != nullptr)
        *last = ended;
    return got;
}
