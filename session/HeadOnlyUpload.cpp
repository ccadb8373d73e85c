#include "session/HeadOnlyUpload.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "http/HttpClient.h"

#include <cstdio>

namespace {

bool Stopped(const std::atomic<uint8_t>* stop) { return stop != nullptr && stop->load(std::memory_order_acquire); }

} // namespace

int SendUploadHead(CHttpclient& client, const UploadHead& head)
{
    if (head.length < 0 || head.length > kMaxUploadBody) {
        SetSDKLastError(KV_ERROR_READ_FILE);
        return -1;
    }
    char length[24];
    std::snprintf(length, sizeof length, "%d", static_cast<int>(head.length));
    const int sendMs = head.sendMs >= 0 ? head.sendMs : KvGetTime(KvTime::UploadAnswerWaitMs);
    DeviceRequest req{kMethodPut, head.url, head.auth, head.connectMs, sendMs};
    req.headers[0] = {"Content-Length", length};
    req.headers[1] = {"Connection", "keep-alive"};
    req.headers[2] = {"Content-Type", head.contentType ? head.contentType : "application/octet-stream"};
    return SendDeviceRequest(client, req) == kExchangeOk ? 0 : -1;
}

int WaitEarlyAnswer(CHttpclient& client, int waitMs)
{
    const int ms = waitMs >= 0 ? waitMs : KvGetTime(KvTime::UploadEarlyAnswerMs);
    if (RecvDeviceHead(client, ms, nullptr) != 0)
        return 0;
    const int status = client.GetResponse()->iStatusCode;
    if (status < 300)
        DropAnswerBody(client, KvGetTime(KvTime::UploadAnswerWaitMs));
    return status;
}

void DropAnswerBody(CHttpclient& client, int waitMs)
{
    if (!client.ResponseHasBody())
        return;
    const bool chunked = client.ResponseIsChunked();
    long long left = client.GetContentLength();
    if (!chunked && left < 0)
        return;
    char scrap[4096];
    while (chunked || left > 0) {
        const int want = chunked || left > static_cast<long long>(sizeof scrap) ? int(sizeof scrap) : int(left);
        const int n = client.RecvContent(scrap, want, waitMs);
        if (n <= 0)
            return;
        left -= n;
    }
}

bool WaitEarlyRefusal(CHttpclient& client) { return WaitEarlyAnswer(client) >= 300; }

int SendUploadBody(CHttpclient& client, const char* data, int length, bool retryTimeouts,
                   const std::atomic<uint8_t>* stop)
{
    const int stepMs = KvGetTime(KvTime::UploadAnswerWaitMs);
    int sent = 0;
    while (sent < length) {
        if (Stopped(stop))
            return kUploadStopped;
        const int n = client.SendData(data + sent, length - sent, stepMs);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n == 0) {
            SetSDKLastError(KV_ERROR_NETWORK_SEND_TIMEOUT);
            if (retryTimeouts)
                continue;
            return kUploadTimedOut;
        }
        SetSDKLastError(KV_ERROR_NETWORK_SEND_ERROR);
        return kUploadSendError;
    }
    return kUploadSent;
}

int ReadUploadAnswer(CHttpclient& client, char* text, int capacity, const std::atomic<uint8_t>* stop)
{
    if (text == nullptr || capacity < 1)
        return 0;
    // Without a valid length (or with a chunked body) the answer is read to its end.
    const long long filled = ReadDeviceBody(client, text, 0, capacity - 1, KvGetTime(KvTime::UploadAnswerWaitMs), 1,
                                            stop);
    text[filled] = '\0';
    return static_cast<int>(filled);
}
