// The long-lived channel behind the alarm channel, the alarm stream and the fisheye listener:
// one HTTP request whose answer the device keeps sending, a receive thread that reads it (as
// frames, or as raw pieces), and after a loss a reconnect thread that re-opens it at an interval
// until it succeeds, the device refuses with 403 (where that ends it) or the host stops it.
//
// Threads and the connection:
// - At any time one thread owns the connection: the starting host thread, then the receive
//   thread, then (after a loss) the reconnect thread, then the next receive thread. The receive
//   thread closes it before it starts the reconnect thread; the stop closes it after the joins.
// - The stop runs in this order: stop flag, Abort of the connection (wakes a pending read or
//   attempt), post of the wake-up, join of the reconnect thread, join of the receive
//   thread, close. The session lock orders "test the stop flag, start a thread, store its
//   handle" against it, so no thread starts once the flag is set.
// - Each ended thread is joined exactly once: the reconnect thread joins the receive thread that
//   started it, a receive thread joins the reconnect thread that started it when it hands over
//   again, and the stop joins whatever is left. Handles are taken out under the lock.
// - A stop from inside one of the channel's own callbacks cannot join the thread it runs on: it
//   starts a short-lived thread that runs the stop and then frees the session through its table.
#pragma once

#include "core/Timeouts.h"
#include "http/HttpClient.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CChannelCore {
public:
    // What differs between the three kinds of channel.
    struct Profile {
        int method;                   // request method index (1 GET, 5 PUT)
        bool framed;                  // frames (CFrameReader) or raw pieces of the body
        KvTime readWait;              // each wait of a read
        int lengthFailuresToLoss;     // consecutive failed length reads that lose the channel
        bool zeroFill;                // new frame buffers are filled with zeros
        bool resourceErrorOnNoBuffer; // a first frame buffer that cannot be had sets error 7
        bool deviceAnswerRule;        // a refusal's code: the device's status code in the body (else the HTTP status)
        bool endOn403;                // a reconnection refused with code 403 ends reconnection
    };

    // Where the channel delivers, on its own threads. owner is the session.
    struct Sink {
        void* owner;
        // A frame (framed channels): its type and record.
        void (*frame)(void* owner, uint32_t type, const unsigned char* record, uint32_t length);
        // A piece of the body (raw channels), with a zero byte after it.
        void (*piece)(void* owner, char* data, int length);
        // Channel events (4 lost, 5 reconnected, 6 refused with 403); NULL: none are told.
        void (*event)(void* owner, int command);
        // After a stop from inside a callback: frees the session through its table when it still
        // holds its slot and no stop of it runs. True when the session was freed.
        bool (*ended)(void* owner);
    };

    // Channel events.
    static constexpr int kEventLost = 4;
    static constexpr int kEventReconnected = 5;
    static constexpr int kEventForbidden = 6;

    static constexpr int kPieceSize = 204800;
    static constexpr int kThreadStack = 1048576;

    CChannelCore(const Profile& profile, const Sink& sink);
    ~CChannelCore();
    CChannelCore(const CChannelCore&) = delete;
    CChannelCore& operator=(const CChannelCore&) = delete;

    // The host's start: opens the channel (request, response head, status check), keeps the
    // texts for reconnections and starts the receive thread. 0, or -1 with the code left by the
    // failing step (7 when the thread cannot be started). xml NULL: no body; auth NULL: none.
    int Start(const char* url, const char* auth, const char* xml);
    // The host's stop (never on one of the channel's own threads). 0.
    int Stop();
    // A stop from inside one of this channel's callbacks: 0 when the stop has been handed to a
    // thread of its own; -1 when such a stop was made already, or (error 7) no thread could be
    // started for it.
    int StopFromCallback();

    // The session whose channel thread the calling thread is, or NULL.
    static void* CurrentOwner();

    // Read-only views, for tests.
    uint32_t BufferSize() const { return m_uBufferSize.load(); }
    bool IsConnected() const { return m_bConnected.load() != 0; }
    bool IsReconnecting() const { return m_bReconnecting.load() != 0; }

private:
    int OpenChannel(int* refusal);
    int StartReceiveThread(bool reconnect);
    void ReceiveFrames();
    void ReceivePieces();
    // After a loss on the receive thread: event 4, close, reconnect thread.
    void HandleLoss();
    void ReconnectLoop();
    // Stop flag, Abort and post: ends every wait and read of the channel.
    void RaiseStop();
    // RaiseStop, then the joins and the close: shared by both stops.
    void StopThreads();
    void RunDeferredStop();
    void CloseConnection();
    void Event(int command);

    static unsigned int ReceiveProc(void* arg);
    static unsigned int ReconnectProc(void* arg);
    static unsigned int DeferredStopProc(void* arg);

    const Profile m_Profile;
    const Sink m_Sink;
    CHttpclient m_HttpClient;
    // The texts of the first start, sent again by every reconnection.
    std::string m_strUrl;
    std::string m_strAuth;
    std::string m_strXml;
    bool m_bHasXml = false;

    COsaWorker m_RecvThread;      // guarded by m_lock
    COsaWorker m_ReconnectThread; // guarded by m_lock
    COsaWakeup m_Wakeup;          // posted by the stop
    std::atomic<uint32_t> m_uBufferSize;
    std::unique_ptr<char[]> m_pPieceBuf; // raw channels: kPieceSize + 1 bytes

    std::atomic<uint8_t> m_bStop{0};
    std::atomic<uint8_t> m_bConnected{0};
    std::atomic<uint8_t> m_bReconnecting{0};
    // A reconnection attempt is between its stop check and its end: the stop aborts it again
    // until it ends, so that a socket created after the first Abort is cut too.
    std::atomic<uint8_t> m_bAttempting{0};
    // A stop from inside a callback: its thread was started; it is done with the session.
    std::atomic<uint8_t> m_bDeferredStop{0};
    std::atomic<uint8_t> m_bDeferredDone{0};
    COsaMutex m_lock;
};

// The stop export of a channel session table: a stop from inside the channel's own callback is
// handed to a thread of its own; any other stop runs the table's stop pattern.
template <class Mgr>
int StopChannelSession(Mgr& mgr, int handle)
{
    auto* session = mgr.GetSession(handle);
    if (session != nullptr && CChannelCore::CurrentOwner() == session)
        return session->Core().StopFromCallback();
    return mgr.StopSession(handle, false, [](auto* s) { return s->Core().Stop(); });
}
