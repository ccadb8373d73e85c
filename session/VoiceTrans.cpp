#include "session/VoiceTrans.h"

#include "core/KvErrors.h"
#include "core/SessionMgr.h"
#include "core/Timeouts.h"
#include "session/VoiceUnitParser.h"

#include <chrono>

namespace {

constexpr int kMethodGet = 1;
constexpr int kMethodPut = 5;
constexpr int kPollMs = 100;

int AnswerStatus(const CHttpclient& client)
{
    const HttpResponseLine* line = client.GetResponse();
    return line != nullptr ? line->iStatusCode : 0;
}

// A refusal's last error: the device's code in the answer body, else the HTTP status.
void SetRefusalError(CHttpclient& client)
{
    SetSDKLastError(client.GetResponseError());
}

// The open and close requests share one exchange.
int TalkRequest(const char* url, const char* auth)
{
    CHttpclient client;
    if (client.Open(kMethodPut, url, auth, KvGetTime(KvTime::VoiceConnectMs)) != 0)
        return -1;
    client.SetHeader("Content-Length", "0");
    if (client.SendRequest(nullptr, nullptr, 0, KvGetTime(KvTime::VoiceSendMs)) != 0 ||
        client.RecvHead_Ex(KvGetTime(KvTime::VoiceAnswerMs), nullptr, kPollMs) != 0) {
        client.Close();
        return -1;
    }
    int result = 0;
    if (AnswerStatus(client) >= 300) {
        SetRefusalError(client);
        result = -1;
    }
    client.Close();
    return result;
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

    if (m_SendClient.Open(kMethodPut, audioUrl, auth, connectMs) != 0)
        return -1;
    m_SendClient.SetHeader("Connection", "keep-alive");
    m_SendClient.SetHeader("Content-Length", "0");
    if (m_SendClient.SendRequest("application/octet-stream", nullptr, 0, sendMs) != 0) {
        m_SendClient.Close();
        return -1;
    }
    // Only a Digest device answers the send channel's head (its challenge, then the verdict);
    // Basic and cookie devices answer nothing on it, now or later.
    if (m_SendClient.GetAuthMode() == CHttpclient::kAuthDigest) {
        if (m_SendClient.RecvHead_Ex(answerMs, nullptr, kPollMs) != 0) {
            m_SendClient.Close();
            return -1;
        }
        if (AnswerStatus(m_SendClient) >= 300) {
            SetRefusalError(m_SendClient);
            m_SendClient.Close();
            return -1;
        }
    }

    if (m_RecvClient.Open(kMethodGet, audioUrl, auth, connectMs) != 0) {
        m_SendClient.Close();
        return -1;
    }
    m_RecvClient.SetHeader("Connection", "keep-alive");
    if (m_RecvClient.SendRequest(nullptr, nullptr, 0, sendMs) != 0 ||
        m_RecvClient.RecvHead_Ex(answerMs, nullptr, kPollMs) != 0) {
        m_RecvClient.Close();
        m_SendClient.Close();
        return -1;
    }
    if (AnswerStatus(m_RecvClient) >= 300) {
        SetRefusalError(m_RecvClient);
        m_RecvClient.Close();
        m_SendClient.Close();
        return -1;
    }

    m_pfnCallback = callback;
    m_pUser = user;
    m_bQuit.store(false);
    m_hRecvThread = OSA_ThreadCreate(&CVoiceTrans::RecvThread, this, KV_THREAD_STACK, 0, 0, 0);
    if (m_hRecvThread == nullptr) {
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
    m_bQuit.store(true);
    if (m_hRecvThread != nullptr) {
        // Wakes a read in progress; the thread sees the quit flag and reports no loss.
        m_RecvClient.Abort();
        OSA_ThreadWait(m_hRecvThread);
        m_hRecvThread = nullptr;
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

void CVoiceTrans::DoRecvData()
{
    char buffer[kRecvBufferSize];
    int empty = 0;
    const int waitMs = KvGetTime(KvTime::VoiceStepMs);
    while (!m_bQuit.load()) {
        const int n = m_RecvClient.RecvContent(buffer, kRecvBufferSize, waitMs);
        if (m_bQuit.load())
            return; // a stop woke the read: nothing is lost
        if (n < 0) {
            Lost();
            return;
        }
        if (n == 0) {
            if (++empty > kMaxEmptyReads) {
                Lost();
                return;
            }
            continue;
        }
        empty = 0;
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
    while (!m_bQuit.load()) {
        uint32_t want = parser.Wanted();
        if (want > static_cast<uint32_t>(kRecvBufferSize))
            want = kRecvBufferSize;
        const int n = m_RecvClient.RecvContent(buffer, static_cast<int>(want), waitMs);
        if (m_bQuit.load())
            return;
        if (n < 0) {
            Lost();
            return;
        }
        if (n == 0) {
            if (++empty > kMaxEmptyReads) {
                Lost();
                return;
            }
            continue;
        }
        empty = 0;
        // A unit length above the parser's bound breaks the stream: the channel is lost.
        if (!parser.Feed(reinterpret_cast<const unsigned char*>(buffer), n, &DeliverAudio, &target)) {
            Lost();
            return;
        }
    }
}
