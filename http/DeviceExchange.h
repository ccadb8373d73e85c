// The "open, send, read head, check status" exchange that every session shares with a device,
// and the one body reader of answers: each session passes its own time-outs and headers.
//
//   DeviceRequest req{kMethodGet, url, auth, connectMs, sendMs};
//   req.headers[0] = {"Connection", "keep-alive"};
//   if (ExchangeWithDevice(client, req, headMs, &stop) != kExchangeOk) ...   // code set
//   ReadDeviceBody(client, text, 0, room, waitMs, 1, &stop);
#pragma once

#include <atomic>
#include <cstdint>

class CHttpclient;

// Indexes of the client's method table (CHttpclient::Open).
enum HttpMethod : int {
    kMethodGet = 1,
    kMethodPost = 2,
    kMethodHead = 3,
    kMethodPut = 5,
    kMethodDelete = 6,
};

// Step of the head waits: the stop flag is tested between polls.
constexpr int kPollMs = 100;

struct DeviceHeader {
    const char* name;
    const char* value;
};

struct DeviceRequest {
    int method;
    const char* url;
    const char* auth;             // the host's Base64 authorisation text, or NULL
    int connectMs;                // connect time-out
    int sendMs;                   // send time-out of the request
    DeviceHeader headers[3] = {}; // set in this order after Open; a NULL name ends the list
    const char* contentType = nullptr;
    const char* body = nullptr; // with contentType: sent as the request body
    int length = 0;
    // When false the caller closes the connection after a failure (under its own lock).
    bool closeOnFailure = true;
};

// A request with "Connection" keep-alive and, when xml is not NULL, xml as its
// "application/xml" body.
DeviceRequest KeepAliveRequest(int method, const char* url, const char* auth, const char* xml, int connectMs,
                               int sendMs);

enum DeviceExchangeResult {
    kExchangeOk = 0,     // a head with a status below 300 arrived
    kExchangeOpenFailed, // Open failed: its code stays, the connection is left as Open left it
    kExchangeSendFailed, // the request could not be sent: the code of SendRequest stays
    kExchangeNoHead,     // no head: the code the client left stays
    kExchangeRefused     // status 300 or more: the last error is set (see AwaitDeviceAnswer)
};

// Opens client, sets the headers and sends the request. kExchangeOk, kExchangeOpenFailed or
// kExchangeSendFailed (then closed when closeOnFailure).
DeviceExchangeResult SendDeviceRequest(CHttpclient& client, const DeviceRequest& req);

// Reads the answer head within headMs in polls of kPollMs; stop (may be NULL) ends the wait.
// 0, or -1 as RecvHead_Ex gives it.
int RecvDeviceHead(CHttpclient& client, int headMs, const std::atomic<uint8_t>* stop);

// Reads the head and checks its status. With deviceAnswerRule a status of 300 or more makes
// the answer body the HTTP error text and its device status code (else the HTTP status) the
// last error; without, the HTTP status is the last error. *refusal (may be NULL) gets that
// code, 0 otherwise. On failure the connection is closed when close is true.
DeviceExchangeResult AwaitDeviceAnswer(CHttpclient& client, int headMs, const std::atomic<uint8_t>* stop,
                                       bool deviceAnswerRule = true, bool close = true, int* refusal = nullptr);

// SendDeviceRequest, then AwaitDeviceAnswer.
DeviceExchangeResult ExchangeWithDevice(CHttpclient& client, const DeviceRequest& req, int headMs,
                                        const std::atomic<uint8_t>* stop, bool deviceAnswerRule = true,
                                        int* refusal = nullptr);

// Reads the body of the answer head into buffer from offset have (bytes already there) up to
// its "Content-Length" when it has a valid one below limit, else limit bytes, in reads of at
// most waitMs each. Ends at an error or the body's end, when stop (may be NULL) is set before
// a read, or after emptyWaits reads in a row that bring nothing (at least one). The number of
// bytes in buffer then; *last (may be NULL) gets 1 when no read ended it (the end was reached
// or stop was set), else the result of the read that did (0, -1 or -2).
long long ReadDeviceBody(CHttpclient& client, char* buffer, long long have, long long limit, int waitMs,
                         unsigned emptyWaits, const std::atomic<uint8_t>* stop, int* last = nullptr);
