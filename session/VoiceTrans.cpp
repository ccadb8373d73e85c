#include "session/VoiceTrans.h"

#include "core/KvErrors.h"
#include "core/SessionMgr.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "session/VoiceUnitParser.h"

#include <chrono>

namespace {

// The open and close requests share one exchange.
int TalkRequest(const char* url, const char* auth)
{
    CHttpclient client;
    DeviceRequest req{kMethodPut, url, auth, KvGetTime(KvTime::VoiceConnectMs), KvGetTime(KvTime::VoiceSendMs)};
    req.headers[0] = {"Content-Length", "0"};
    const DeviceExchangeResult r = ExchangeWithDevice(client, req, KvGetTime(KvTime::VoiceAnswerMs), nullptr);
    if (r == kExchangeOpenFailed)
        return -1;
    client.Close();
    return r == kExchangeOk ? 0 : -1;
}

} // namespace

int StartTalkRequest(const char* openUrl, const char* auth) { return TalkRequest(openUrl, auth); }

int StopTalkRequest(const char* closeUrl, const char* auth) { return TalkRequest(closeUrl, auth); }

CVoiceTrans::~CVoiceTrans()
{
    StopRecv();
    StopSend();
}

int CVoiceTrans::SetRecvMode(int framed, int headerLength)
{
    m_bFramed = framed != 0 ? 1 : 0;
    m_uHeadLen = static_cast<uint32_t>(headerLength);
    return 0;
}

int CVoiceTrans::StartTrans(const char* audioUrl, const char* auth, VOICE_RECV_CALLBACK callback, void* user)
{
    const int connectMs = KvGetTime(KvTime::VoiceConnectMs);
    const int sendMs = KvGetTime(KvTime::VoiceSendMs);
    const int answerMs = KvGetTime(KvTime::VoiceAnswerMs);

    DeviceRequest send{kMethodPut, audioUrl, auth, connectMs, sendMs};
    send.headers[0] = {"Connection", "keep-alive"};
    send.headers[1] = {"Content-Length", "0"};
    send.contentType = "application/octet-stream";
    if (SendDeviceRequest(m_SendClient, send) != kExchangeOk)
        return -1;
    // Only a Digest device answers the send channel's head (its challenge, then the verdict);
    // Basic and cookie devices answer nothing on it, now or later.
    if (m_SendClient.GetAuthMode() == CHttpclient::kAuthDigest &&
        AwaitDeviceAnswer(m_SendClient, answerMs, nullptr) != kExchangeOk)
        return -1;

    const DeviceRequest recv = KeepAliveRequest(kMethodGet, audioUrl, auth, nullptr, connectMs, sendMs);
    if (ExchangeWithDevice(m_RecvClient, recv, answerMs, nullptr) != kExchangeOk) {
        m_SendClient.Close();
        return -1;
    }

    m_pfnCallback = callback;
    m_pUser = user;
    m_bStop.store(0);
    if (!m_RecvThread.Start(&CVoiceTrans::RecvThread, this, KV_THREAD_STACK)) {
        m_RecvClient.Close();
        m_SendClient.Close();
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    return 0;
}

int CVoiceTrans::SendData(const char* data, int length)
{
    if (data == nullptr || length <= 0)
        return -1;
    return m_SendClient.SendData(data, length, KvGetTime(KvTime::VoiceStepMs)) == length ? 0 : -1;
}

int CVoiceTrans::SendUnit(const char* data, int length)
{
    if (data == nullptr || length <= 0 || !m_SendClient.IsConnected())
        return -1;
    int sent = m_SendClient.SendData(data, length, KvGetTime(KvTime::VoiceStepMs));
    if (sent == length)
        return 0;
    if (sent <= 0)
        return -1; // nothing of the unit has gone: dropping it keeps the stream in step
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(KvGetTime(KvTime::VoiceUnitFinishMs));
    while (sent < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        const int n = m_SendClient.SendData(data + sent, length - sent, static_cast<int>(left));
        if (n < 0)
            break;
        sent += n;
    }
    if (sent == length)
        return 0;
    m_SendClient.Close();
    return -1;
}

int CVoiceTrans::StopRecv()
{
    m_bStop.store(1);
    if (m_RecvThread.IsStarted()) {
        // Wakes a read in progress; the thread sees the stop flag and reports no loss.
        m_RecvClient.Abort();
        m_RecvThread.Join();
    }
    m_RecvClient.Close();
    return 0;
}

int CVoiceTrans::StopSend()
{
    m_SendClient.Close();
    return 0;
}

unsigned int CVoiceTrans::RecvThread(void* transport)
{
    auto* self = static_cast<CVoiceTrans*>(transport);
    if (self->m_bFramed != 0 && self->m_uHeadLen != 0)
        self->DoRecvDataWithLen();
    else
        self->DoRecvData();
    return 0;
}

void CVoiceTrans::Lost()
{
    if (m_pfnCallback != nullptr)
        m_pfnCallback(1, nullptr, 0, m_pUser);
}

int CVoiceTrans::RecvPiece(char* buffer, int want, int waitMs, int* empty)
{
    const int n = m_RecvClient.RecvContent(buffer, want, waitMs);
    if (m_bStop.load())
        return -1; // a stop woke the read: nothing is lost
    if (n < 0) {
        Lost();
        return -1;
    }
    if (n == 0) {
        if (++*empty > kMaxEmptyReads) {
            Lost();
            return -1;
        }
        return 0;
    }
    *empty = 0;
    return n;
}

void CVoiceTrans::DoRecvData()
{
    char buffer[kRecvBufferSize];
    int empty = 0;
    const int waitMs = KvGetTime(KvTime::VoiceStepMs);
    while (!m_bStop.load()) {
        const int n = RecvPiece(buffer, kRecvBufferSize, waitMs, &empty);
        if (n < 0)
            return;
        if (n == 0)
            continue;
        if (m_pfnCallback != nullptr)
            m_pfnCallback(0, buffer, n, m_pUser);
    }
}

namespace {

struct SinkTarget {
    VOICE_RECV_CALLBACK callback;
    void* user;
};

void DeliverAudio(int event, const unsigned char* data, int length, void* user)
{
    auto* t = static_cast<SinkTarget*>(user);
    if (event == CVoiceUnitParser::kAudio && t->callback != nullptr)
        t->callback(0, reinterpret_cast<const char*>(data), length, t->user);
}

} // namespace

void CVoiceTrans::DoRecvDataWithLen()
{
    char buffer[kRecvBufferSize];
    CVoiceUnitParser parser;
    SinkTarget target{m_pfnCallback, m_pUser};
    int empty = 0;
    const int waitMs = KvGetTime(KvTime::VoiceStepMs);
    while (!m_bStop.load()) {
        uint32_t want = parser.Wanted();
        if (want > static_cast<uint32_t>(kRecvBufferSize))
            want = kRecvBufferSize;
        const int n = RecvPiece(buffer, static_cast<int>(want), waitMs, &empty);
        if (n < 0)
            return;
        if (n == 0)
            continue;
        // A unit length above the parser's bound breaks the stream: the channel is lost.
        if (!parser.Feed(reinterpret_cast<const unsigned char*>(buffer), n, &DeliverAudio, &target)) {
            Lost();
            return;
        }
    }
}
