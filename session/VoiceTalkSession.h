// Two-way voice talk with a device: the local sound card is captured and encoded by the audio
// library and sent to the device, the device's audio is received and played. One talk per slot
// of g_VoiceTalkMgr; the slot index is the handle and the handle of its messages.
#pragma once

#include "runtime/OsaThread.h"
#include "session/VoiceTrans.h"
#include "siblings/include/VoxlaneAbi.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The format a talk uses, from the host's audio type, bit rate and sample rate.
struct VOICE_AUDIO_FORMAT {
    AUDIO_PARAM play;
    AUDIO_PARAM capture;
    bool framed;      // captured frames and the receive channel carry 4-byte length prefixes
    int prefixLength; // 4 when framed, else -1
};

class CVoiceTalkSession {
public:
    explicit CVoiceTalkSession(int index);
    ~CVoiceTalkSession();
    CVoiceTalkSession(const CVoiceTalkSession&) = delete;
    CVoiceTalkSession& operator=(const CVoiceTalkSession&) = delete;

    int StartVoiceTalk(const char* openUrl, const char* closeUrl, const char* audioUrl, const char* auth, int audioType,
                       int bitRate, int sampleRate, int playChannels, int captureChannels);
    int StopVoiceTalk();

    // The audio type tables: the first when both bit rate and sample rate are -1, else the
    // second. Pure; both records get 16 bits per sample and their channel count (-1 becomes 1).
    static VOICE_AUDIO_FORMAT ChooseAudioFormat(int audioType, int bitRate, int sampleRate, int playChannels,
                                                int captureChannels);
    // Sample rate, bit rate, codec and framing of one table row.
    static void SetOldAudioParam(int audioType, int* sampleRate, int* bitRate, int* codec, bool* framed);
    static void SetNewAudioParam(int audioType, int* sampleRate, int* bitRate, int* codec, bool* framed);

    static int KV_CALLBACK CaptureDataCallBack(AUDIO_FRAME* frame, void* session);
    static void KV_CALLBACK RecvDataCallBack(int event, const char* data, int length, void* session);

    bool Capturing() const { return m_bCapturing.load() != 0; }
    bool Playing() const { return m_bPlaying.load() != 0; }

private:
    int OpenSoundCard();
    int StartCaptureAndPlay();
    // Both sides, capture first; each is released whatever the other did. 0, or -1 when a
    // library call failed.
    int ReleasePlay();
    // Takes the lock, sets stopping and closes the send channel: no frame goes out after it.
    void CloseSendLocked();

    int m_iIndex;
    int m_iCaptureHandle = -1;
    int m_iPlayHandle = -1;
    int m_iSoundCardNum = 0;
    AUDIO_PARAM m_PlayParam{};
    AUDIO_PARAM m_CaptureParam{};
    std::atomic<uint8_t> m_bCapturing{0};
    std::atomic<uint8_t> m_bPlaying{0};
    std::string m_strCloseUrl;
    std::string m_strAuth;
    SOUND_CARD_INFO m_SoundCard{};
    CVoiceTrans m_VoiceTrans;
    COsaMutex m_Lock;
    std::atomic<uint8_t> m_bStopping{0};
    uint8_t m_bFramed = 0;
    int m_iPrefixLength = -1;
    std::vector<char> m_UnitBuf; // framed send buffer, used under m_Lock
};
