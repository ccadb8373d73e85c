// The voice transport: the two long-lived audio connections of a voice talk (the send channel,
// library to device, and the receive channel, device to library), the receive thread that hands
// the device's audio to a callback, and the short requests that open and close the talk.
//
// After its answer head each channel is a raw byte stream in one direction. Plain mode carries
// audio bytes as they come; framed mode carries units of a 4-byte big-endian length and that
// many audio bytes (the sender builds the units; the receive side reads them here).
#pragma once

#include "Korvantis.h"
#include "http/HttpClient.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <atomic>
#include <cstdint>

// Receive callback: event 0 delivers audio (data valid only during the call), event 1 reports
// the receive channel lost (no data) and is the thread's last call.
typedef void(KV_CALLBACK* VOICE_RECV_CALLBACK)(int event, const char* data, int length, void* user);

// One PUT with "Content-Length: 0" on a short-lived client: 0 for an answer below 300, else -1
// with the client's code, or the device's code (or the HTTP status) of a refusal.
int StartTalkRequest(const char* openUrl, const char* auth);
int StopTalkRequest(const char* closeUrl, const char* auth);

class CVoiceTrans {
public:
    static constexpr int kRecvBufferSize = 5120;
    // Empty reads in a row that are still silence; the next one is a lost channel (~15 s).
    static constexpr int kMaxEmptyReads = 75;

    CVoiceTrans() = default;
    // Stops whatever is still running (a session stops it first).
    ~CVoiceTrans();
    CVoiceTrans(const CVoiceTrans&) = delete;
    CVoiceTrans& operator=(const CVoiceTrans&) = delete;

    // The receive mode, set before StartTrans: framed units when framed is set and
    // headerLength is not 0 (it is 4 then), else plain bytes.
    int SetRecvMode(int framed, int headerLength);
    // Opens the send channel (PUT) and the receive channel (GET) on one URL and starts the
    // receive thread. Every failure closes what was opened and leaves no thread: -1.
    int StartTrans(const char* audioUrl, const char* auth, VOICE_RECV_CALLBACK callback, void* user);
    // One send step of at most the step time: 0 when it took every byte, else -1 and the bytes it
    // did not take are dropped. Null data or a length of 0 or less sends nothing (-1).
    int SendData(const char* data, int length);
    // A framed unit goes out whole or not at all: once part of it has gone the rest is finished
    // within the unit finish time, else the send channel is closed (a half unit would shift
    // every later one). 0 sent, -1 dropped or channel closed.
    int SendUnit(const char* data, int length);
    // Ends and joins the receive thread, then closes the receive channel. 0.
    int StopRecv();
    // Closes the send channel. 0.
    int StopSend();

    bool RecvThreadRunning() const { return m_RecvThread.IsStarted(); }

private:
    static unsigned int RecvThread(void* transport);
    // One read of the receive channel: its byte count; 0 after an empty wait that more may
    // follow; -1 when receiving ends (a stop, or the channel lost, which Lost reports).
    int RecvPiece(char* buffer, int want, int waitMs, int* empty);
    void DoRecvData();
    void DoRecvDataWithLen();
    void Lost();

    CHttpclient m_RecvClient;
    CHttpclient m_SendClient;
    COsaWorker m_RecvThread;
    VOICE_RECV_CALLBACK m_pfnCallback = nullptr;
    void* m_pUser = nullptr;
    std::atomic<uint8_t> m_bStop{0};
    uint8_t m_bFramed = 0;
    uint32_t m_uHeadLen = 0;
};
