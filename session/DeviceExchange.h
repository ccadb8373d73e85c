// The "open, send, read head, check status" exchange of the sessions that fetch from a device
// (downloads, exports): one request with an optional XML body, its answer head, and the
// device answer failure rule for a status of 300 or more.
#pragma once

#include <atomic>

class CHttpclient;

enum DeviceExchangeResult {
    kExchangeOk = 0,        // a head with a status below 300 arrived
    kExchangeOpenFailed,    // Open failed: its code stays
    kExchangeSendFailed,    // the request could not be sent: the code of SendRequest stays
    kExchangeNoHead,        // no head: the code the client left stays
    kExchangeRefused        // status 300 or more: the answer body is the HTTP error text and its
                            // device status code (else the HTTP status) the last error
};

// Opens client (connect time-out 10000 ms), sets "Connection" keep-alive, sends the request
// (xml as an "application/xml" body when not NULL) within 15000 ms and reads the head within
// 15000 ms in polls of 100 ms; stop (may be NULL) ends the head wait. On every result but
// kExchangeOk the connection is closed.
DeviceExchangeResult ExchangeWithDevice(CHttpclient& client, int method, const char* url, const char* auth,
                                        const char* xml, const std::atomic<bool>* stop);
