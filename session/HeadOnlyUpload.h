// The head-only upload that every file transfer to a device shares (file uploads,
// asynchronous uploads, firmware upgrades): the request head goes out alone, announcing the
// body by its "Content-Length"; the device gets about one second to refuse it early; then the
// body follows in send steps on the same connection, and the device answers it.
//
//   CHttpclient client;
//   if (SendUploadHead(client, {url, auth, length, contentType}) != 0) ...   // code set
//   if (WaitEarlyRefusal(client)) { ... client.GetResponse() ... }          // status >= 300
//   SendUploadBody(client, data, length, false, nullptr);                   // 0, or a failure
//   client.RecvHead_Ex(...); ReadUploadAnswer(client, text, size, nullptr);
#pragma once

#include <atomic>
#include <cstdint>

class CHttpclient;

// Largest body the head can announce: its length is written as a 32-bit "%d".
constexpr int64_t kMaxUploadBody = INT32_MAX;

struct UploadHead {
    const char* url;         // the URL to send (security key already cut off)
    const char* auth;        // the host's Base64 authorisation text, or NULL
    int64_t length;          // body length: 0 to kMaxUploadBody
    const char* contentType; // sent as "Content-Type"
    int connectMs = 10000;   // connect time-out
    int sendMs = -1;         // send time-out of the head; -1: the upload answer wait (15000 ms)
};

// Opens client with PUT, sets "Content-Length", "Connection" keep-alive and "Content-Type", and
// sends the head alone. 0; -1 with the code that Open or SendRequest left, the connection
// closed. A length outside 0 to kMaxUploadBody is -1 with error 12 (the file is too large for
// the head), before any connection.
int SendUploadHead(CHttpclient& client, const UploadHead& head);

// Waits waitMs (-1: the upload early wait, about one second) for an answer before the body. A
// Digest challenge is answered inside the wait (the head goes out again on a new connection).
// The status of a head that arrived, 0 when none came. An answer below 300 that comes before
// the body is only a go-ahead, never the answer to the transfer: its body (by its length, or
// chunked to its end) is read and dropped here, so the answer after the body is read clean.
int WaitEarlyAnswer(CHttpclient& client, int waitMs = -1);

// The upload's early wait: true when a head with a status of 300 or more arrived (the device
// refused, and the caller reads its answer); false when no head came or its status is below
// 300: the body follows, and the answer after it decides.
bool WaitEarlyRefusal(CHttpclient& client);

// Reads and drops the body of the answer head just read: up to its length, or a chunked body
// to its end, each read waiting at most waitMs. A body framed by the close is left alone.
void DropAnswerBody(CHttpclient& client, int waitMs);

enum UploadSendResult {
    kUploadSent = 0,       // every byte went out
    kUploadSendError = -1, // a send step failed: error 17
    kUploadTimedOut = -2,  // a step sent nothing within its wait: error 19 (only without retries)
    kUploadStopped = -3    // the stop flag ended the sending
};

// Sends length bytes of data in send steps of up to 15000 ms, each continuing where the last
// one ended. With retryTimeouts a step that sends nothing sets error 19 and the same bytes are
// tried again; without, it ends the sending. stop (may be NULL) is tested before every step.
int SendUploadBody(CHttpclient& client, const char* data, int length, bool retryTimeouts,
                   const std::atomic<uint8_t>* stop);

// Reads the answer body after a head into text (capacity bytes, terminated): up to its
// "Content-Length" as the client read it (unlimited without a valid one), until a read brings nothing within 15000 ms,
// fails or finds the end, the text holds capacity - 1 bytes, or stop (may be NULL) is set.
// The number of bytes read.
int ReadUploadAnswer(CHttpclient& client, char* text, int capacity, const std::atomic<uint8_t>* stop);
