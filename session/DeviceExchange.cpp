#include "session/DeviceExchange.h"

#include "core/KvErrors.h"
#include "http/HttpClient.h"

#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kSendTimeoutMs = 15000;
constexpr int kHeadTimeoutMs = 15000;
constexpr int kPollMs = 100;

} // namespace

DeviceExchangeResult ExchangeWithDevice(CHttpclient& client, int method, const char* url, const char* auth,
                                        const char* xml, const std::atomic<bool>* stop)
{
    if (client.Open(method, url, auth, kConnectTimeoutMs) != 0)
        return kExchangeOpenFailed;
    client.SetHeader("Connection", "keep-alive");
    const int sent = xml != nullptr
                         ? client.SendRequest("application/xml", xml, static_cast<int>(std::strlen(xml)), kSendTimeoutMs)
                         : client.SendRequest(nullptr, nullptr, 0, kSendTimeoutMs);
    if (sent != 0) {
        client.Close();
        return kExchangeSendFailed;
    }
    const int head = stop != nullptr ? client.RecvHead_Ex(kHeadTimeoutMs, *stop, kPollMs)
                                     : client.RecvHead_Ex(kHeadTimeoutMs, nullptr, kPollMs);
    if (head != 0) {
        client.Close();
        return kExchangeNoHead;
    }
    if (client.GetResponse()->iStatusCode >= 300) {
        SetSDKLastError(client.GetResponseError());
        client.Close();
        return kExchangeRefused;
    }
    return kExchangeOk;
}
