#include "session/VoiceTalkSession.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/MessageCallBack.h"
#include "core/SessionTables.h"
#include "session/AudioModule.h"

#include <cstring>

namespace {

constexpr int kMsgVoiceTalkException = 3; // KV_MSG_VOICETALK_EXCEPTION
constexpr int kUnitPrefix = 4;

// Keeps the code of the first failure while undo steps run (they may fail and set their own).
class FirstError {
public:
    FirstError() : m_code(GetSDKLastError()) {}
    ~FirstError() { SetSDKLastError(m_code); }

private:
    int m_code;
};

} // namespace

void CVoiceTalkSession::SetOldAudioParam(int audioType, int* sampleRate, int* bitRate, int* codec, bool* framed)
{
    struct Row {
        int rate, bits, codec;
        bool framed;
    };
    static const Row kRows[] = {
        {16000, 16000, 3, false}, {8000, 64000, 2, false}, {8000, 64000, 1, false}, {8000, 16000, 4, false},
        {16000, 64000, 5, false}, {32000, 32000, 6, true}, {16000, 32000, 6, true},
    };
    const Row& r = (audioType >= 0 && audioType <= 6) ? kRows[audioType] : kRows[0];
    *sampleRate = r.rate;
    *bitRate = r.bits;
    *codec = r.codec;
    *framed = r.framed;
}

void CVoiceTalkSession::SetNewAudioParam(int audioType, int* sampleRate, int* bitRate, int* codec, bool* framed)
{
    const int hostRate = *sampleRate;
    auto orDefault = [](int* v, int def) {
        if (*v == 0)
            *v = def;
    };
    *framed = false;
    switch (audioType) {
    case 0:
        orDefault(sampleRate, 16000);
        orDefault(bitRate, 16000);
        *codec = 3;
        break;
    case 1:
        orDefault(sampleRate, 8000);
        orDefault(bitRate, 64000);
        *codec = 2;
        break;
    case 2:
        orDefault(sampleRate, 8000);
        orDefault(bitRate, 64000);
        *codec = 1;
        break;
    case 3:
        orDefault(sampleRate, 8000);
        orDefault(bitRate, 16000);
        *codec = 4;
        break;
    case 4:
        orDefault(sampleRate, 16000);
        orDefault(bitRate, 64000);
        *codec = 5;
        *framed = hostRate > 0;
        break;
    case 5:
        orDefault(sampleRate, 32000);
        orDefault(bitRate, 32000);
        *codec = 6;
        *framed = true;
        break;
    case 6:
        orDefault(sampleRate, 16000);
        *codec = 0;
        break; // the bit rate is kept, 0 included
    default:
        *sampleRate = 16000;
        *bitRate = 16000;
        *codec = 3;
        break;
    }
}

VOICE_AUDIO_FORMAT CVoiceTalkSession::ChooseAudioFormat(int audioType, int bitRate, int sampleRate, int playChannels,
                                                        int captureChannels)
{
    int rate = 16000, bits = 16000, codec = 3;
    bool framed = false;
    if (bitRate == -1 && sampleRate == -1) {
        SetOldAudioParam(audioType, &rate, &bits, &codec, &framed);
    } else {
        rate = sampleRate;
        bits = bitRate;
        SetNewAudioParam(audioType, &rate, &bits, &codec, &framed);
    }
    VOICE_AUDIO_FORMAT f{};
    auto fill = [&](AUDIO_PARAM* p, int channels) {
        p->channels = static_cast<uint16_t>(channels == -1 ? 1 : channels);
        p->bitsPerSample = 16;
        p->sampleRate = rate;
        p->bitRate = bits;
        p->codec = codec;
    };
    fill(&f.play, playChannels);
    fill(&f.capture, captureChannels);
    f.framed = framed;
    f.prefixLength = framed ? kUnitPrefix : -1;
    return f;
}

CVoiceTalkSession::CVoiceTalkSession(int index) : m_iIndex(index) {}

CVoiceTalkSession::~CVoiceTalkSession()
{
    // A session is stopped, or undone by its failed start, before it is deleted.
    m_VoiceTrans.StopRecv();
    ReleasePlay();
    CloseSendLocked();
}

int CVoiceTalkSession::OpenSoundCard()
{
    CAudioModule* audio = CAudioModule::GetInstance();
    if (audio->GetSoundCardNum(&m_iSoundCardNum) != 0 || m_iSoundCardNum <= 0)
        return -1;
    bool found = false;
    for (int card = 1; card <= m_iSoundCardNum && !found; ++card)
        found = audio->GetOneSoundCardInfo(card, &m_SoundCard) == 0;
    if (!found)
        return -1;
    if (audio->CreateCaptureHandle(&m_iCaptureHandle, &m_SoundCard) != 0 || m_iCaptureHandle < 0) {
        m_iCaptureHandle = -1;
        return -1;
    }
    if (audio->CreatePlayHandle(&m_iPlayHandle, &m_SoundCard) != 0 || m_iPlayHandle < 0) {
        m_iPlayHandle = -1;
        FirstError keep;
        ReleasePlay();
        return -1;
    }
    return 0;
}

int CVoiceTalkSession::StartCaptureAndPlay()
{
    CAudioModule* audio = CAudioModule::GetInstance();
    if (m_iCaptureHandle < 0 || m_iPlayHandle < 0)
        return -1;
    if (audio->RegisterOutputDataCallBackEx(m_iCaptureHandle, &m_CaptureParam, &CaptureDataCallBack, this) != 0 ||
        audio->StartCapture(m_iCaptureHandle) != 0)
        return -1;
    m_bCapturing.store(1);
    if (audio->OpenStreamEx(m_iPlayHandle, &m_PlayParam) != 0 || audio->StartPlay(m_iPlayHandle) != 0)
        return -1;
    m_bPlaying.store(1);
    return 0;
}

int CVoiceTalkSession::ReleasePlay()
{
    CAudioModule* audio = CAudioModule::GetInstance();
    int result = 0;
    if (m_iCaptureHandle >= 0) {
        if (audio->StopCapture(m_iCaptureHandle) != 0 && m_bCapturing.load())
            result = -1;
        if (audio->ReleaseCaptureHandle(m_iCaptureHandle) != 0)
            result = -1;
    }
    m_iCaptureHandle = -1;
    m_bCapturing.store(0);
    if (m_iPlayHandle >= 0) {
        if (audio->StopPlay(m_iPlayHandle) != 0 && m_bPlaying.load())
            result = -1;
        if (audio->ReleasePlayHandle(m_iPlayHandle) != 0)
            result = -1;
    }
    m_iPlayHandle = -1;
    m_bPlaying.store(0);
    return result;
}

void CVoiceTalkSession::CloseSendLocked()
{
    COsaMutexGuard guard(m_Lock);
    m_bStopping.store(1);
    m_VoiceTrans.StopSend();
    guard.Release();
}

int CVoiceTalkSession::StartVoiceTalk(const char* openUrl, const char* closeUrl, const char* audioUrl, const char* auth,
                                      int audioType, int bitRate, int sampleRate, int playChannels, int captureChannels)
{
    if (openUrl == nullptr || closeUrl == nullptr || audioUrl == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (OpenSoundCard() != 0)
        return -1;

    const VOICE_AUDIO_FORMAT format = ChooseAudioFormat(audioType, bitRate, sampleRate, playChannels, captureChannels);
    m_PlayParam = format.play;
    m_CaptureParam = format.capture;
    m_bFramed = format.framed ? 1 : 0;
    m_iPrefixLength = format.prefixLength;
    m_VoiceTrans.SetRecvMode(m_bFramed, m_iPrefixLength);

    if (StartTalkRequest(openUrl, auth) != 0) {
        FirstError keep;
        ReleasePlay();
        return -1;
    }
    if (m_VoiceTrans.StartTrans(audioUrl, auth, &RecvDataCallBack, this) != 0) {
        FirstError keep;
        StopTalkRequest(closeUrl, auth);
        ReleasePlay();
        return -1;
    }
    if (StartCaptureAndPlay() != 0) {
        FirstError keep;
        StopTalkRequest(closeUrl, auth);
        m_VoiceTrans.StopRecv();
        ReleasePlay();
        CloseSendLocked();
        return -1;
    }
    m_strCloseUrl = closeUrl;
    if (auth != nullptr)
        m_strAuth = auth;
    m_bStopping.store(0);
    return 0;
}

int CVoiceTalkSession::StopVoiceTalk()
{
    m_VoiceTrans.StopRecv();
    ReleasePlay();
    CloseSendLocked();
    StopTalkRequest(m_strCloseUrl.c_str(), m_strAuth.empty() ? nullptr : m_strAuth.c_str());
    return 0;
}

int KV_CALLBACK CVoiceTalkSession::CaptureDataCallBack(AUDIO_FRAME* frame, void* session)
{
    auto* self = static_cast<CVoiceTalkSession*>(session);
    if (self == nullptr)
        return 0;
    COsaMutexGuard guard(self->m_Lock);
    if (self->m_bStopping.load() || frame == nullptr || frame->data == nullptr || frame->length <= 0) {
        guard.Release();
        return 0;
    }
    const int length = frame->length;
    if (self->m_bFramed != 0) {
        try {
            self->m_UnitBuf.resize(static_cast<size_t>(length) + kUnitPrefix);
        } catch (...) {
            guard.Release();
            return 0; // no room for this frame: it is lost like a late one
        }
        char* unit = self->m_UnitBuf.data();
        const uint32_t n = static_cast<uint32_t>(length);
        unit[0] = static_cast<char>(n >> 24);
        unit[1] = static_cast<char>(n >> 16);
        unit[2] = static_cast<char>(n >> 8);
        unit[3] = static_cast<char>(n);
        std::memcpy(unit + kUnitPrefix, frame->data, static_cast<size_t>(length));
        self->m_VoiceTrans.SendUnit(unit, length + kUnitPrefix);
    } else {
        self->m_VoiceTrans.SendData(reinterpret_cast<const char*>(frame->data), length);
    }
    guard.Release();
    return 0;
}

void KV_CALLBACK CVoiceTalkSession::RecvDataCallBack(int event, const char* data, int length, void* session)
{
    auto* self = static_cast<CVoiceTalkSession*>(session);
    if (self == nullptr || !self->m_bPlaying.load())
        return;
    if (event == 0) {
        if (self->m_iPlayHandle >= 0)
            CAudioModule::GetInstance()->InputStreamData(self->m_iPlayHandle,
                                                         reinterpret_cast<const unsigned char*>(data), length);
    } else if (event == 1) {
        if (CMessageCallBack* messages = GetMessageCallBack())
            messages->PostMsg(self->m_iIndex, kMsgVoiceTalkException);
    }
}

// ---- exports ----

extern "C" KV_API int KV_StartVoiceTalk(const char* openUrl, const char* closeUrl, const char* audioUrl,
                                        const char* auth, int audioType, int bitRate, int sampleRate, int playChannels,
                                        int captureChannels)
{
    return KvCallExport([&]() {
        if (openUrl == nullptr || closeUrl == nullptr || audioUrl == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return g_VoiceTalkMgr.StartSession([&](CVoiceTalkSession* s) {
            return s->StartVoiceTalk(openUrl, closeUrl, audioUrl, auth, audioType, bitRate, sampleRate, playChannels,
                                     captureChannels);
        });
    });
}

extern "C" KV_API int KV_StopVoiceTalk(int handle)
{
    return KvCallExport([&]() {
        return g_VoiceTalkMgr.StopSession(handle, false, [](CVoiceTalkSession* s) { return s->StopVoiceTalk(); });
    });
}
