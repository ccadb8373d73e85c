// The exchange of the sessions that fetch from a device (downloads, exports): one request with
// an optional XML body, connect time-out 10000 ms, send and head waits of 15000 ms.
#pragma once

#include "http/DeviceExchange.h"

constexpr int kFetchConnectMs = 10000;
constexpr int kFetchSendMs = 15000;
constexpr int kFetchHeadMs = 15000;

// stop (may be NULL) ends the head wait. On every result but kExchangeOk after Open the
// connection is closed.
inline DeviceExchangeResult FetchFromDevice(CHttpclient& client, int method, const char* url, const char* auth,
                                            const char* xml, const std::atomic<uint8_t>* stop)
{
    return ExchangeWithDevice(client, KeepAliveRequest(method, url, auth, xml, kFetchConnectMs, kFetchSendMs),
                              kFetchHeadMs, stop);
}
