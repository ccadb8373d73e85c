// The play stream: opening over either transport, the decoder port, the data path, the
// reconnect and playback control threads, playback control and stop.
#include "play/KorvantisStream.h"

#include "codec/Base64.h"
#include "codec/DesCipher.h"
#include "core/KvErrors.h"
#include "core/MessageCallBack.h"
#include "core/Timeouts.h"
#include "play/NetInfo.h"
#include "play/StreamConvert.h"
#include "play/VidoraUnitMgr.h"

#include <algorithm>
#include <cctype>
#include <cstring>

std::atomic<CKorvantis*> g_StreamByIndex[CKorvantis::kMaxStreams];
std::atomic<CKorvantis*> g_StreamByPort[CKorvantis::kMaxStreams];
std::atomic<uint8_t> g_bSoundOpened{0};
std::atomic<int> g_iSoundStreamIndex{-1};
std::atomic<int> g_iDisplayBufNum{6};

namespace {

constexpr int kReconnectStack = 1024 * 1024;
constexpr int kKeyBufSize = 160;
constexpr int kKeyBits = 128;
// The RTSP end-of-playback marker block: "$vez" and 04 03 02 01.
constexpr unsigned char kEndMark[8] = {'$', 'v', 'e', 'z', 0x04, 0x03, 0x02, 0x01};

struct LadderStep {
    float speed;
    int frameType;
};
constexpr LadderStep kLadder[] = {{0.25f, 0}, {0.5f, 0}, {1.0f, 0}, {2.0f, 3}, {4.0f, 4}};

const LadderStep* FindOnLadder(float speed)
{
    const int key = static_cast<int>(speed * 1000);
    for (const auto& step : kLadder)
        if (static_cast<int>(step.speed * 1000) == key)
            return &step;
    return nullptr;
}

CVidoraUnitMgr* Vidora() { return GetVidoraUnitMgr(); }

void PostMsg(int handle, int code) { GetMessageCallBack()->PostMsg(handle, code); }

bool ValidPort(int port) { return port >= 0 && port < CKorvantis::kMaxStreams; }

CKorvantis* StreamOfPort(int port)
{
    return ValidPort(port) ? g_StreamByPort[port].load(std::memory_order_acquire) : nullptr;
}

// After the end of a playback's input: the decoder holds no frame to decode or to show.
bool DecoderDrained(int port)
{
    return Vidora()->GetBufferValue(port, KINET_BUF_VALUE_SOURCE_FRAMES) <= 0 &&
           Vidora()->GetBufferValue(port, KINET_BUF_VALUE_DISPLAY_FRAMES) <= 0;
}

} // namespace

int SetDisplayBufNum(int count)
{
    const unsigned int n = static_cast<unsigned int>(count);
    g_iDisplayBufNum.store(n == 0 ? 1 : (n > 50 ? 50 : count));
    return 0;
}

CKorvantis::CKorvantis(int index)
    : m_stEngine{},
      m_iMode(0),
      m_iIndex(index),
      m_pTrans(&m_RtspTrans),
      m_bSHttpStopped(0),
      m_pFileStreamConvert(nullptr),
      m_bStarted(0),
      m_iPlayPort(-1),
      m_iSyncGroup(-1),
      m_hWnd(nullptr),
      m_bReconnecting(0),
      m_bHasAuth(false),
      m_iTransType(0),
      m_byHead(new unsigned char[kHeadCapacity]),
      m_iHeadLen(kHeadCapacity),
      m_iBufSize(kLiveBufSize),
      m_bStopping(0),
      m_iIVSValue{},
      m_iPriDataEx16{},
      m_iPriDataEx32{},
      m_iOverlayFlag(0),
      m_pfnDraw(nullptr),
      m_pDrawUser(nullptr),
      m_iAdditionType(0),
      m_pfnAddition(nullptr),
      m_pAdditionUser(nullptr),
      m_iStreamKind(STREAM_KIND_LIVE),
      m_fSpeed(0.0f),
      m_iPlayState(PLAY_STATE_STOPPED),
      m_dwRecordSize(0),
      m_wVolume(0),
      m_bVod(0),
      m_pfnDisplay(nullptr),
      m_pDisplayUser(nullptr),
      m_bDataArrived(0),
      m_bEndMarkSeen(0),
      m_bStreamEnd(0),
      m_bKeyMsgSent(0)
{
    if (!m_hReconnectSem.IsValid())
        throw std::bad_alloc();
    if (m_iIndex >= 0 && m_iIndex < kMaxStreams)
        g_StreamByIndex[m_iIndex].store(this, std::memory_order_release);
}

CKorvantis::~CKorvantis()
{
    if (m_iIndex >= 0 && m_iIndex < kMaxStreams) {
        CKorvantis* self = this;
        g_StreamByIndex[m_iIndex].compare_exchange_strong(self, nullptr);
    }
}

// ---- URL classification ------------------------------------------------------------------------

int CKorvantis::ParseUrlType(const char* url)
{
    if (!url)
        return STREAM_KIND_UNKNOWN;
    std::string lower(url, strnlen(url, 1023));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    if (has("sdk/playback")) {
        m_iTransType = PRT_SHTTP;
        return STREAM_KIND_PLAYBACK;
    }
    if (has("sdk/play")) {
        m_iTransType = PRT_SHTTP;
        return STREAM_KIND_LIVE;
    }
    if (has("channels") || has("mavrolent"))
        return STREAM_KIND_LIVE;
    if (has("tracks")) {
        if (has("vod"))
            m_bVod = 1;
        return STREAM_KIND_PLAYBACK;
    }
    if (has("vod")) {
        m_bVod = 1;
        return STREAM_KIND_PLAYBACK;
    }
    return STREAM_KIND_UNKNOWN;
}

// ---- Opening -------------------------------------------------------------------------------------

// The checks an opening makes first: a URL, and a stream not opened yet (error 5 or 6).
bool CKorvantis::MayOpen(const char* url)
{
    m_bEndMarkSeen.store(0);
    m_bStreamEnd.store(0);
    if (!url) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return false;
    }
    if (m_bStarted.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return false;
    }
    return true;
}

// Keeps what a reconnect opens again with. A reconnect passes the members themselves, so the
// texts go through temporaries.
void CKorvantis::KeepOpeningTexts(const char* url, const char* auth, int transType, void* hWnd)
{
    std::string urlCopy(url);
    std::string authCopy(auth ? auth : "");
    m_szUrl.swap(urlCopy);
    m_bHasAuth = auth != nullptr;
    m_szAuth.swap(authCopy);
    m_iTransType = transType;
    m_hWnd = hWnd;
    m_bVod = 0;
    m_iStreamKind = ParseUrlType(m_szUrl.c_str());
    m_pTrans = ChooseStreamTrans(m_iTransType, &m_RtspTrans, &m_SHttpTrans);
}

int CKorvantis::Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                     const char* endTime, int mode, const TRANSCODE_PARAM* transcode, const DECODE_ENGINE_PARAM* engine,
                     int syncGroup)
{
    if (!MayOpen(url))
        return -1;
    // A loss reported before the first opening returns is held until it has returned.
    OpeningGuard opening(*this);
    KeepOpeningTexts(url, auth, transType, hWnd);
    m_iMode = mode;
    m_fSpeed.store(1.0f);
    if (engine)
        m_stEngine = *engine;
    m_iSyncGroup = (startTime && syncGroup >= 0 && syncGroup <= 3) ? syncGroup : -1;
    return OpenStream(false, startTime, endTime, transcode);
}

int CKorvantis::ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                            const char* endTime)
{
    if (!MayOpen(url))
        return -1;
    OpeningGuard opening(*this);
    KeepOpeningTexts(url, auth, transType, hWnd);
    m_iMode = 0;
    m_iSyncGroup = -1;
    m_fSpeed.store(-1.0f);
    return OpenStream(true, startTime, endTime, nullptr);
}

// Transport, decoder port, data: each failed step undoes the ones before it. A reverse play
// has no fisheye mode and turns the decoder round before the data flows.
int CKorvantis::OpenStream(bool reverse, const char* startTime, const char* endTime, const TRANSCODE_PARAM* transcode)
{
    // Private-protocol heads reach 256 KiB: every opening offers the whole capacity.
    m_iHeadLen = kHeadCapacity;
    const int ownBufSize = reverse ? 0 : m_pTrans->PlayBufSize();
    m_iBufSize = ownBufSize > 0 ? ownBufSize
                                : (m_iStreamKind == STREAM_KIND_PLAYBACK ? kPlaybackBufSize : kLiveBufSize);
    m_bSHttpStopped.store(0);
    if (!reverse) {
        // The transport may cut the URL at "/transcoding": work on a writable copy.
        std::string work = m_szUrl;
        work.push_back('\0');
        m_pTrans->SetTranscodeParam(&work[0], transcode);
        m_szUrl.assign(work.c_str());
    }
    const char* authText = m_bHasAuth ? m_szAuth.c_str() : nullptr;
    if (m_pTrans->Open(m_szUrl.c_str(), authText, m_iTransType, m_byHead.get(), &m_iHeadLen, &StreamDataCallBack, this,
                       startTime, endTime) != 0)
        return -1;
    if (OpenDecoder() != 0) {
        CloseTransport();
        return -1;
    }
    if ((reverse && Vidora()->ReversePlay(m_iPlayPort.load()) != 0) ||
        m_pTrans->StartData(startTime, endTime, m_fSpeed.load()) != 0) {
        CloseTransport();
        CloseDecoder();
        return -1;
    }
    if (m_iStreamKind == STREAM_KIND_PLAYBACK)
        StartCtrlThread();
    m_bStarted.store(1);
    m_iPlayState.store(reverse ? PLAY_STATE_REVERSE : PLAY_STATE_PLAYING);
    // A reopen of a fisheye stream succeeds only with its views back; otherwise it is undone
    // like any failed step, and the reconnect thread tries again.
    if (m_bReconnecting.load() && m_iMode == 1 && RestoreFecViews() != 0) {
        CloseTransport();
        StopFecDecode();
        m_bStarted.store(0);
        m_iPlayState.store(PLAY_STATE_STOPPED);
        return -1;
    }
    return 0;
}

int CKorvantis::TakeDecodePort()
{
    if (m_iPlayPort.load() != -1) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    CVidoraUnitMgr* v = Vidora();
    int port = -1;
    if (v->GetPort(&port) != 0)
        return -1;
    if (m_iStreamKind == STREAM_KIND_PLAYBACK)
        v->SetStreamOpenMode(port, 1);
    else
        v->SetTimerType(port, 2, 0);
    return port;
}

int CKorvantis::StartDecode()
{
    const int port = TakeDecodePort();
    if (port == -1)
        return -1;
    CVidoraUnitMgr* v = Vidora();

    int keyType = -1;
    char keyText[KV_SECRET_KEY_SIZE] = {};
    GetPlaySecretKey(&keyType, keyText);
    if (keyText[0] != '\0') {
        // The key text is the Base64 form of a key wrapped with the library's DES cipher key.
        unsigned char wrapped[kKeyBufSize] = {};
        unsigned char key[kKeyBufSize] = {};
        size_t keyLen = 0;
        Base64Decode(wrapped, sizeof(wrapped), keyText);
        DesDecryptBuffer(wrapped, sizeof(wrapped), key, sizeof(key), &keyLen);
        const int rc = v->SetSecreKey(port, keyType, reinterpret_cast<const char*>(key), kKeyBits);
        OSA_ZeroMemory(wrapped, sizeof(wrapped));
        OSA_ZeroMemory(key, sizeof(key));
        if (rc != 0) {
            v->FreePort(port);
            return -1;
        }
    }
    if (v->OpenStream(port, m_byHead.get(), m_iHeadLen, m_iBufSize) != 0) {
        v->FreePort(port);
        return -1;
    }
    if (static_cast<uint8_t>(m_stEngine.enable) != 0 && v->SetDecodeEngineEx(port, m_stEngine.engine) == 0) {
        // {u8 flag, then the 32-bit values 0, 1, 0, 1}, packed.
        unsigned char block[17] = {};
        block[0] = m_stEngine.option == 1 ? 0 : 1;
        const int32_t words[4] = {0, 1, 0, 1};
        std::memcpy(block + 1, words, sizeof(words));
        v->SR_SetConfig(port, 1177, block);
    }
    v->SetEncryptTypeCallBack(port, 1, &EncryptTypeCallBack, reinterpret_cast<void*>(static_cast<intptr_t>(m_iIndex)));
    if (m_iStreamKind == STREAM_KIND_LIVE)
        v->SetDisplayBuf(port, g_iDisplayBufNum.load());
    if (m_iSyncGroup >= 0)
        v->SetSycGroup(port, m_iSyncGroup);
    // Entered before Play so that the first picture already finds its stream.
    if (ValidPort(port))
        g_StreamByPort[port].store(this, std::memory_order_release);
    if (m_pfnDisplay.load())
        v->SetDisplayCallBack(port, &DisplayCallBack);
    if (v->Play(port, m_hWnd) != 0) {
        if (ValidPort(port))
            g_StreamByPort[port].store(nullptr);
        v->SetDisplayCallBack(port, nullptr);
        v->CloseStream(port);
        v->FreePort(port);
        return -1;
    }
    ApplyKeptDisplay(port);
    if (m_bReconnecting.load()) {
        RestoreSoundAndDraw(port);
        if (m_pfnAddition.load())
            v->RegisterAdditionDataCB(port, m_iAdditionType, &AdditionDataCallBack,
                                      reinterpret_cast<void*>(static_cast<intptr_t>(m_iIndex)));
    }
    m_iPlayPort.store(port);
    return 0;
}

void CKorvantis::ApplyKeptDisplay(int port)
{
    CVidoraUnitMgr* v = Vidora();
    static constexpr int kIvsTypes[6] = {1, 2, 4, 8, 16, 32};
    for (int i = 0; i < 6; ++i)
        v->EnableIVS(port, kIvsTypes[i], m_iIVSValue[i]);
    for (int i = 0; i < 4; ++i)
        v->RenderPrivateDataEx(port, 16, 1 << i, m_iPriDataEx16[i]);
    for (int i = 0; i < 3; ++i)
        v->RenderPrivateDataEx(port, 32, 1 << i, m_iPriDataEx32[i]);
    v->SetOverlayPriInfoFlag(port, 32, m_iOverlayFlag);
}

void CKorvantis::RestoreSoundAndDraw(int port)
{
    CVidoraUnitMgr* v = Vidora();
    if (g_bSoundOpened.load() && g_iSoundStreamIndex.load() == m_iIndex) {
        v->PlaySound(port);
        v->SetVolume(port, m_wVolume.load());
    }
    if (m_pfnDraw.load())
        v->RigisterDrawFun(port, &DrawCallBack, reinterpret_cast<void*>(static_cast<intptr_t>(m_iIndex)));
}

void CKorvantis::CloseDecodePort()
{
    const int port = m_iPlayPort.exchange(-1);
    if (port == -1)
        return;
    CVidoraUnitMgr* v = Vidora();
    // While reconnecting the stream keeps the sound, so that the new port gets it back.
    if (!m_bReconnecting.load())
        ReleaseSound(false);
    v->SetDisplayCallBack(port, nullptr);
    v->Stop(port);
    v->CloseStream(port);
    v->FreePort(port);
    if (ValidPort(port))
        g_StreamByPort[port].store(nullptr);
    m_bKeyMsgSent.store(0);
}

// ---- Data path -----------------------------------------------------------------------------------

int CKorvantis::InputData(const unsigned char* data, int length)
{
    const int tries = m_iStreamKind == STREAM_KIND_PLAYBACK ? kPlaybackInputTries : kLiveInputTries;
    for (int i = 0; i < tries; ++i) {
        const int port = m_iPlayPort.load();
        if (port == -1)
            return 0;
        if (Vidora()->InputData(port, data, length) == 0)
            return 0;
        if (m_bStopping.load() || i + 1 == tries)
            break;
        OSA_Sleep(2);
    }
    return 0;
}

int CKorvantis::StreamDataCallBack(int type, int state, unsigned char* data, int length, void* user)
{
    (void)state;
    auto* self = static_cast<CKorvantis*>(user);
    if (!self)
        return 0;
    if (type == STREAM_DATA) {
        self->m_bDataArrived.store(1);
        self->InputData(data, length);
        // The lock is taken only while recording: a recording ended under it is never fed.
        if (self->m_pFileStreamConvert.load(std::memory_order_acquire)) {
            COsaMutexGuard guard(self->m_RecordLock);
            if (CStreamConvert* recorder = self->m_pFileStreamConvert.load(std::memory_order_relaxed))
                recorder->Convert(data, length);
        }
        if (self->m_pTrans->HasEndMark() && self->m_iStreamKind == STREAM_KIND_PLAYBACK && length == 8 && data &&
            std::memcmp(data, kEndMark, sizeof(kEndMark)) == 0 && self->m_bEndMarkSeen.exchange(1) == 0)
            PostMsg(self->m_iIndex, KV_MSG_PLAYBACK_FINISH);
        return 0;
    }
    if (type == STREAM_CLOSED && self->m_iStreamKind == STREAM_KIND_PLAYBACK) {
        self->InputData(nullptr, -1);
        self->m_bStreamEnd.store(1);
        return 0;
    }
    if (type == STREAM_EXCEPTION || type == STREAM_TIMEOUT || type == STREAM_CLOSED)
        self->OnLoss();
    return 0;
}

void CKorvantis::OnLoss()
{
    m_bDataArrived.store(0);
    if (m_iStreamKind == STREAM_KIND_PLAYBACK) {
        PostMsg(m_iIndex, KV_MSG_PLAYBACK_EXCEPTION);
        return;
    }
    // Test-and-set under the lock that Stop takes: never two reconnect threads, and none
    // started once Stop has looked for one.
    COsaMutexGuard guard(m_ReconnectLock);
    if (m_bReconnecting.load() || m_bStopping.load() || m_bSHttpStopped.load())
        return;
    if (m_bOpening) {
        m_bLossPending = true;
        return;
    }
    COsaWorker ended = m_hReconnectThread.Take();
    m_bReconnecting.store(1);
    PostMsg(m_iIndex, KV_MSG_PREVIEW_RECONNECT);
    if (!m_hReconnectThread.Start(&ReconnectThreadProc, this, kReconnectStack))
        m_bReconnecting.store(0);
    guard.Release();
    // The earlier thread had ended (m_bReconnecting was clear); joining it is immediate.
    ended.Join();
}

CKorvantis::OpeningGuard::OpeningGuard(CKorvantis& stream) : m_stream(stream), m_bActive(!stream.m_bReconnecting.load())
{
    if (m_bActive) {
        COsaMutexGuard guard(m_stream.m_ReconnectLock);
        m_stream.m_bOpening = true;
        m_stream.m_bLossPending = false;
    }
}

CKorvantis::OpeningGuard::~OpeningGuard()
{
    if (!m_bActive)
        return;
    bool pending = false;
    {
        COsaMutexGuard guard(m_stream.m_ReconnectLock);
        m_stream.m_bOpening = false;
        pending = m_stream.m_bLossPending && m_stream.m_bStarted.load();
        m_stream.m_bLossPending = false;
    }
    // The loss of a stream that opened: handled now that the opening has returned.
    if (pending)
        m_stream.OnLoss();
}

void KINET_CALL CKorvantis::EncryptTypeCallBack(int port, KINET_ENCRYPT_INFO* info, void* user, int reserved)
{
    (void)user;
    (void)reserved;
    CKorvantis* self = StreamOfPort(port);
    if (!self || !info)
        return;
    if (info->keyUsable == 0 && self->m_bKeyMsgSent.exchange(1) == 0)
        PostMsg(self->m_iIndex, KV_MSG_NEED_SECRET_KEY);
}

// ---- Stop ----------------------------------------------------------------------------------------

void CKorvantis::CloseTransport() { m_pTrans->Close(); }

int CKorvantis::Stop()
{
    COsaMutexGuard guard(m_ReconnectLock);
    m_bStopping.store(1);
    m_bSHttpStopped.store(1);
    COsaWorker reconnect = m_hReconnectThread.Take();
    guard.Release();
    if (reconnect.IsStarted()) {
        // A reopen under way gives up at once rather than waiting out its time-outs.
        if (m_pTrans)
            m_pTrans->AbortOpen();
        m_hReconnectSem.Post();
        reconnect.Join();
    }
    m_hCtrlThread.Join();
    EndRecording();
    CloseTransport();
    CloseDecoder();
    ReleaseSound(true);
    // The wake-up of this stop must not end the wait of a later reconnect.
    m_hReconnectSem.Clear();
    m_bStarted.store(0);
    m_bStopping.store(0);
    m_bStreamEnd.store(0);
    m_iPlayState.store(PLAY_STATE_STOPPED);
    m_iSyncGroup = -1;
    return 0;
}

// ---- Reconnect and playback control threads ------------------------------------------------------

unsigned int CKorvantis::ReconnectThreadProc(void* self)
{
    static_cast<CKorvantis*>(self)->DoReconnect();
    return 0;
}

void CKorvantis::DoReconnect()
{
    CloseTransport();
    CloseDecoder();
    m_bStarted.store(0);
    const int waitMs = KvGetTime(KvTime::StreamReconnectMs);
    while (!m_bStopping.load() && !m_hReconnectSem.Wait(waitMs) && !m_bStopping.load()) {
        const std::string url = m_szUrl;
        const std::string auth = m_szAuth;
        const DECODE_ENGINE_PARAM engine = m_stEngine;
        if (Play(url.c_str(), m_bHasAuth ? auth.c_str() : nullptr, m_iTransType, m_hWnd, nullptr, nullptr, m_iMode,
                 nullptr, &engine, -1) == 0)
            break;
    }
    m_bReconnecting.store(0);
}

void CKorvantis::StartCtrlThread()
{
    m_hCtrlThread.Join();
    m_hCtrlThread.Start(&PlayBackCtrlThreadProc, this, 0);
}

unsigned int CKorvantis::PlayBackCtrlThreadProc(void* self)
{
    static_cast<CKorvantis*>(self)->PlayBackCtrl();
    return 0;
}

// Every pass: once the input has ended and the decoder is drained, message 2 ends the thread.
// Until then a transport with flow control is paused and resumed so that the decoder's buffer
// neither overflows nor runs dry.
void CKorvantis::PlayBackCtrl()
{
    CStreamTrans* const trans = m_pTrans;
    const bool flowControl = trans->FlowControl();
    bool suspended = false;
    const double size = m_iBufSize;
    while (!m_bStopping.load()) {
        bool finished = false;
        {
            COsaMutexGuard guard(m_StateLock);
            const int port = m_iPlayPort.load();
            const int state = m_iPlayState.load();
            const bool ended = m_bStreamEnd.load();
            if (port != -1 && (ended || flowControl) &&
                (state == PLAY_STATE_PLAYING || state == PLAY_STATE_SINGLE_FRAME || state == PLAY_STATE_REVERSE)) {
                const double t = state == PLAY_STATE_SINGLE_FRAME ? 0.8 : 0.9;
                const double remain = Vidora()->GetSourceBufferRemain(port);
                if (ended) {
                    finished = remain < 0 && DecoderDrained(port);
                } else {
                    if (!suspended && remain >= t * size) {
                        trans->Pause();
                        suspended = true;
                    }
                    if (suspended) {
                        if (remain < 0.1 * size) {
                            if (!trans->DataFlowing() && m_bDataArrived.load()) {
                                trans->SetRate(state == PLAY_STATE_SINGLE_FRAME ? 0.5f : m_fSpeed.load(), m_bVod);
                                m_bDataArrived.store(0);
                            }
                        } else if (remain > t * size && trans->DataFlowing()) {
                            trans->Pause();
                        }
                    }
                }
            }
        }
        if (finished) {
            PostMsg(m_iIndex, KV_MSG_PLAYBACK_FINISH);
            return;
        }
        OSA_Sleep(KvGetTime(KvTime::StreamCtrlPollMs));
    }
}

// ---- Playback control ------------------------------------------------------------------------------

bool CKorvantis::Started() const
{
    if (m_bStarted.load())
        return true;
    SetSDKLastError(KV_ERROR_ORDER);
    return false;
}

bool CKorvantis::StartedPlayback() const
{
    if (!Started())
        return false;
    if (m_iStreamKind == STREAM_KIND_PLAYBACK)
        return true;
    SetSDKLastError(KV_ERROR_NOT_SUPPORT);
    return false;
}

int CKorvantis::Pause()
{
    if (!Started())
        return -1;
    COsaMutexGuard guard(m_StateLock);
    if (m_iStreamKind == STREAM_KIND_PLAYBACK) {
        if (m_pTrans->Pause() != 0 && !EndExcusesRefusal())
            return -1;
        Vidora()->Pause(m_iPlayPort.load(), 1);
    } else {
        CloseDecoder();
    }
    m_iPlayState.store(PLAY_STATE_PAUSED);
    return 0;
}

int CKorvantis::Resume()
{
    if (!Started())
        return -1;
    COsaMutexGuard guard(m_StateLock);
    CVidoraUnitMgr* v = Vidora();
    const int port = m_iPlayPort.load();
    if (m_iStreamKind == STREAM_KIND_PLAYBACK) {
        const bool fromSingle = m_iPlayState.load() == PLAY_STATE_SINGLE_FRAME;
        if (m_pTrans->ResumeAt(m_fSpeed.load(), m_bVod, fromSingle) != 0 && !EndExcusesRefusal())
            return -1;
        if (fromSingle) {
            v->Play(port, m_hWnd);
            m_fSpeed.store(1.0f);
        } else {
            v->Pause(port, 0);
        }
    } else if (m_iPlayState.load() == PLAY_STATE_PAUSED || port == -1) {
        // A paused live stream reopens its decoder; a refusal keeps it paused with the
        // decoder's code in the last error.
        if (OpenDecoder() != 0)
            return -1;
    }
    m_iPlayState.store(PLAY_STATE_PLAYING);
    return 0;
}

int CKorvantis::StepSpeed(bool faster)
{
    if (!StartedPlayback())
        return -1;
    float speed = 0.0f;
    if (m_iPlayState.load() == PLAY_STATE_SINGLE_FRAME)
        speed = faster ? 2.0f : 0.5f;
    else
        speed = faster ? m_fSpeed.load() * 2.0f : m_fSpeed.load() / 2.0f;
    const LadderStep* step = FindOnLadder(speed);
    if (!step) {
        SetSDKLastError(KV_ERROR_NOT_SUPPORT);
        return -1;
    }
    COsaMutexGuard guard(m_StateLock);
    if (m_pTrans->SetRate(speed, m_bVod) != 0)
        return -1;
    const int port = m_iPlayPort.load();
    if (faster)
        Vidora()->Fast(port);
    else
        Vidora()->Slow(port);
    if (speed >= 1.0f)
        Vidora()->SetDecodeFrameType(port, step->frameType);
    m_fSpeed.store(speed);
    m_iPlayState.store(PLAY_STATE_PLAYING);
    return 0;
}

int CKorvantis::Fast() { return StepSpeed(true); }
int CKorvantis::Slow() { return StepSpeed(false); }

int CKorvantis::FrameForward()
{
    if (!StartedPlayback())
        return -1;
    Vidora()->OneByOne(m_iPlayPort.load());
    m_iPlayState.store(PLAY_STATE_SINGLE_FRAME);
    return 0;
}

int CKorvantis::ChangeRange(const char* startTime, const char* endTime)
{
    // A transport without a range command refuses before the decoder's buffer is touched.
    if (!m_bStarted.load() || !m_pTrans->CanSeek()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    Vidora()->ResetSourceBuffer(m_iPlayPort.load());
    return m_pTrans->Seek(startTime, endTime);
}

int CKorvantis::RefreshPlay()
{
    if (!Started())
        return -1;
    return Vidora()->RefreshPlay(m_iPlayPort.load());
}
