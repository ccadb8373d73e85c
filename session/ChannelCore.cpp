#include "session/ChannelCore.h"

#include "core/KvErrors.h"
#include "http/DeviceExchange.h"
#include "session/ChannelFrames.h"

#include <cstring>

namespace {

// The session whose channel thread this is (receive, reconnect or deferred-stop thread).
thread_local void* t_pChannelOwner = nullptr;

// Takes a thread out of its field under the lock, so that exactly one thread joins it.
COsaWorker TakeWorker(COsaMutex& lock, COsaWorker* field)
{
    COsaMutexGuard guard(lock);
    COsaWorker taken = field->Take();
    guard.Release();
    return taken;
}

} // namespace

CChannelCore::CChannelCore(const Profile& profile, const Sink& sink)
    : m_Profile(profile), m_Sink(sink), m_uBufferSize(kChannelFrameInitialBuffer)
{
    if (!profile.framed)
        m_pPieceBuf.reset(new char[kPieceSize + 1]);
}

CChannelCore::~CChannelCore()
{
    // Every thread has been joined by the stop, or none was started.
    m_HttpClient.Close();
}

void* CChannelCore::CurrentOwner() { return t_pChannelOwner; }

// ---- opening -----------------------------------------------------------------------------------

// One request and its response head. *refusal: the code of a refusal (status 300 or more), else 0.
int CChannelCore::OpenChannel(int* refusal)
{
    DeviceRequest req = KeepAliveRequest(m_Profile.method, m_strUrl.c_str(), m_strAuth.c_str(),
                                         m_bHasXml ? m_strXml.c_str() : nullptr, KvGetTime(KvTime::ChannelConnectMs),
                                         KvGetTime(KvTime::ChannelSendMs));
    // The connection is closed under the channel's lock.
    req.closeOnFailure = false;
    // The stop flag also ends the head wait, so that a stop never waits for a silent device.
    if (ExchangeWithDevice(m_HttpClient, req, KvGetTime(KvTime::ChannelHeadMs), &m_bStop, m_Profile.deviceAnswerRule,
                           refusal) != kExchangeOk) {
        CloseConnection();
        return -1;
    }
    return 0;
}

int CChannelCore::Start(const char* url, const char* auth, const char* xml)
{
    if (url == nullptr)
        return -1;
    m_strUrl = url;
    m_strAuth = auth ? auth : "";
    m_bHasXml = xml != nullptr;
    m_strXml = xml ? xml : "";
    int refusal = 0;
    if (OpenChannel(&refusal) != 0)
        return -1;
    return StartReceiveThread(false);
}

// Starts the receive thread on an open connection, unless a stop has begun. A reconnection
// clears "reconnecting" in the same locked step, before the new thread can report a loss.
int CChannelCore::StartReceiveThread(bool reconnect)
{
    COsaMutexGuard guard(m_lock);
    if (m_bStop.load()) {
        guard.Release();
        CloseConnection();
        return -1;
    }
    m_bConnected.store(1);
    if (reconnect)
        m_bReconnecting.store(0);
    if (!m_RecvThread.Start(&CChannelCore::ReceiveProc, this, kThreadStack)) {
        m_bConnected.store(0);
        if (reconnect)
            m_bReconnecting.store(1);
        guard.Release();
        CloseConnection();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    guard.Release();
    return 0;
}

void CChannelCore::CloseConnection()
{
    COsaMutexGuard guard(m_lock);
    m_HttpClient.Close();
    guard.Release();
}

void CChannelCore::Event(int command)
{
    if (m_Sink.event != nullptr && !m_bStop.load())
        m_Sink.event(m_Sink.owner, command);
}

// ---- receiving ---------------------------------------------------------------------------------

unsigned int CChannelCore::ReceiveProc(void* arg)
{
    auto* self = static_cast<CChannelCore*>(arg);
    t_pChannelOwner = self->m_Sink.owner;
    if (self->m_Profile.framed)
        self->ReceiveFrames();
    else
        self->ReceivePieces();
    t_pChannelOwner = nullptr;
    return 0;
}

void CChannelCore::ReceiveFrames()
{
    CFrameReader reader(m_uBufferSize.load(), m_Profile.zeroFill);
    if (!reader.Allocate()) {
        if (m_Profile.resourceErrorOnNoBuffer)
            SetSDKLastError(KV_ERROR_RESOURCE);
        CloseConnection();
        return;
    }
    const int waitMs = KvGetTime(m_Profile.readWait);
    auto read = [this, waitMs](unsigned char* buffer, int capacity, int count) {
        return m_HttpClient.RecvExact(reinterpret_cast<char*>(buffer), capacity, waitMs, count);
    };
    int failures = 0;
    bool lost = false;
    while (!m_bStop.load()) {
        const CFrameReader::Result r = reader.Next(read);
        m_uBufferSize.store(reader.BufferSize());
        if (r == CFrameReader::kLengthFailed) {
            if (++failures < m_Profile.lengthFailuresToLoss) {
                OSA_Sleep(KvGetTime(KvTime::AlarmChanRetryPauseMs));
                continue;
            }
            lost = true;
            break;
        }
        failures = 0;
        if (r == CFrameReader::kTooLong) {
            // The rest of the stream cannot be framed again: the connection is lost.
            lost = true;
            break;
        }
        if (r == CFrameReader::kNoMemory) {
            // The channel stays silent until the host stops it.
            CloseConnection();
            return;
        }
        // A stop that began during the read gets nothing more.
        if (r == CFrameReader::kFrame && !m_bStop.load())
            m_Sink.frame(m_Sink.owner, reader.FrameType(), reader.Record(), reader.RecordLength());
    }
    if (lost)
        HandleLoss();
}

void CChannelCore::ReceivePieces()
{
    const int waitMs = KvGetTime(m_Profile.readWait);
    char* buffer = m_pPieceBuf.get();
    while (!m_bStop.load()) {
        const int n = m_HttpClient.RecvContent(buffer, kPieceSize, waitMs);
        if (n == 0)
            continue; // a quiet device is not a loss
        if (n < 0) {
            HandleLoss();
            return;
        }
        if (m_bStop.load())
            return;
        buffer[n] = '\0';
        m_Sink.piece(m_Sink.owner, buffer, n);
    }
}

void CChannelCore::HandleLoss()
{
    COsaMutexGuard guard(m_lock);
    if (m_bStop.load() || !m_bConnected.load()) {
        guard.Release();
        return;
    }
    m_bConnected.store(0);
    if (m_bReconnecting.load()) {
        guard.Release();
        return;
    }
    m_bReconnecting.store(1);
    // The reconnect thread that started this receive thread has ended, or ends right after its
    // event 5; it never waits for this thread.
    COsaWorker previous = m_ReconnectThread.Take();
    guard.Release();
    previous.Join();

    Event(kEventLost);

    COsaMutexGuard again(m_lock);
    m_HttpClient.Close();
    if (m_bStop.load()) {
        m_bReconnecting.store(0);
        again.Release();
        return;
    }
    if (!m_ReconnectThread.Start(&CChannelCore::ReconnectProc, this, kThreadStack))
        m_bReconnecting.store(0); // the channel stays down until the host stops it
    again.Release();
}

// ---- reconnecting ------------------------------------------------------------------------------

unsigned int CChannelCore::ReconnectProc(void* arg)
{
    auto* self = static_cast<CChannelCore*>(arg);
    t_pChannelOwner = self->m_Sink.owner;
    self->ReconnectLoop();
    t_pChannelOwner = nullptr;
    return 0;
}

void CChannelCore::ReconnectLoop()
{
    // The receive thread that started this one has handed the connection over and ends.
    TakeWorker(m_lock, &m_RecvThread).Join();
    CloseConnection();
    for (;;) {
        if (m_Wakeup.Wait(KvGetTime(KvTime::ChannelReconnectMs)) || m_bStop.load())
            break;
        m_bAttempting.store(1);
        if (m_bStop.load()) {
            m_bAttempting.store(0);
            break;
        }
        int refusal = 0;
        int started = OpenChannel(&refusal);
        if (started == 0)
            started = StartReceiveThread(true);
        m_bAttempting.store(0);
        if (started == 0) {
            Event(kEventReconnected);
            return;
        }
        // The refusal of this attempt decides, never the process-wide last error.
        if (m_Profile.endOn403 && refusal == 403) {
            Event(kEventForbidden);
            break;
        }
    }
    m_bReconnecting.store(0);
}

// ---- stopping ----------------------------------------------------------------------------------

void CChannelCore::RaiseStop()
{
    COsaMutexGuard guard(m_lock);
    m_bStop.store(1);
    m_bConnected.store(0);
    m_HttpClient.Abort();
    guard.Release();
    m_Wakeup.Post();
}

void CChannelCore::StopThreads()
{
    RaiseStop();
    while (m_bAttempting.load()) {
        COsaMutexGuard guard(m_lock);
        m_HttpClient.Abort();
        guard.Release();
        OSA_Sleep(1);
    }
    TakeWorker(m_lock, &m_ReconnectThread).Join();
    TakeWorker(m_lock, &m_RecvThread).Join();
    CloseConnection();
}

int CChannelCore::Stop()
{
    StopThreads();
    // A stop handed to a thread of its own may still be on its way out of this session.
    if (m_bDeferredStop.load()) {
        while (!m_bDeferredDone.load())
            OSA_Sleep(1);
    }
    return 0;
}

int CChannelCore::StopFromCallback()
{
    if (m_bDeferredStop.exchange(1))
        return -1;
    // Nothing more is delivered once the callback returns; the joins follow on another thread.
    RaiseStop();
    if (OSA_ThreadCreateDetached(&CChannelCore::DeferredStopProc, this, kThreadStack) != 1) {
        m_bDeferredStop.store(0);
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

unsigned int CChannelCore::DeferredStopProc(void* arg)
{
    static_cast<CChannelCore*>(arg)->RunDeferredStop();
    return 0;
}

void CChannelCore::RunDeferredStop()
{
    StopThreads();
    // When a stop of the host runs meanwhile, that stop frees the session once this thread has
    // said it is done; after that this thread touches nothing of it.
    if (!m_Sink.ended(m_Sink.owner))
        m_bDeferredDone.store(1);
}
