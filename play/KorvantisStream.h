// One play stream: a live view, a playback or a reverse playback of one camera or recorder
// channel. The play-stream table creates it with its slot index, calls Play (or ReversePlay)
// once, forwards the host's control calls and calls Stop before deleting it.
//
//   Play / ReversePlay  open a transport (private protocol or RTSP, by the URL and transport
//                       type), open a decoder port with the stream head, let the data flow;
//                       one opening path with a direction (play/StreamTrans.h: the transport's
//                       part and the threads and locks of the whole stream)
//   StreamDataCallBack  every block and event of both transports; feeds the decoder
//   reconnect thread    reopens a lost live stream every 15 s until it succeeds or Stop
//   control thread      playback flow control (where the transport needs it) and end
//                       detection (message 2)
//   Stop                joins both threads, closes the transport and the decoder port
//
// Locks: m_StateLock orders the control operations against one pass of the control thread;
// m_ReconnectLock orders "test the stop flag, start the reconnect thread, store its handle"
// against Stop; m_RecordLock orders the recorder against the data callback. Flags shared
// between threads are atomics.
#pragma once

#include "Korvantis.h"
#include "play/RtspStreamTrans.h"
#include "play/SHttpStreamTrans.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"
#include "siblings/include/VidoraAbi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CStreamConvert;

enum {
    STREAM_KIND_LIVE = 0,
    STREAM_KIND_PLAYBACK = 1,
    STREAM_KIND_UNKNOWN = 2,
};

enum {
    PLAY_STATE_STOPPED = 0,
    PLAY_STATE_PLAYING = 1,
    PLAY_STATE_PAUSED = 2,
    PLAY_STATE_SINGLE_FRAME = 3,
    PLAY_STATE_REVERSE = 4,
};

constexpr int PRT_SHTTP = KV_PRT_SHTTP;

// One fisheye sub-view of a stream, kept so that a reconnect can rebuild it. Free: sub-port -1
// and no window; open: sub-port and window; saved: sub-port -1 with window and view kept,
// between the closing and the reopening of a reconnect.
struct FEC_WINDOW_INFO {
    int iSubPort = -1;    // the decoder's fisheye sub-port of the view; -1: none
    void* hWnd = nullptr; // the host window of the view
    int iPlaceType = 0;   // placement and correction types of KV_FEC_Play
    int iCorrectType = 0;
    KINET_FEC_PARAM stParam{};           // the view: only words 2, 3, 8 and 9 are kept up to date
    uint32_t dwColor = 0;                // word 10 of the opening's record, when its top byte is set
    KINET_FEC_DRAW_CB pfnDraw = nullptr; // the host's draw callback of the view and its user value
    void* pDrawUser = nullptr;
};

class CKorvantis {
public:
    static constexpr int kMaxStreams = 512;
    static constexpr int kHeadCapacity = CSHttpStreamTrans::kMaxPlayHead; // every opening offers it
    static constexpr int kSHttpBufSize = CSHttpStreamTrans::kPlayBufSize;
    static constexpr int kLiveBufSize = 0x400000;
    static constexpr int kPlaybackBufSize = 0x800000;
    static constexpr int kLiveInputTries = 5;
    static constexpr int kPlaybackInputTries = 4000;

    explicit CKorvantis(int index);
    ~CKorvantis();
    CKorvantis(const CKorvantis&) = delete;
    CKorvantis& operator=(const CKorvantis&) = delete;

    int Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime, const char* endTime,
             int mode, const TRANSCODE_PARAM* transcode, const DECODE_ENGINE_PARAM* engine, int syncGroup);
    int ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                    const char* endTime);
    int Stop();

    // Stream kind of a URL; may set m_iTransType (private protocol) and m_bVod.
    int ParseUrlType(const char* url);

    // Playback control.
    int Pause();
    int Resume();
    int Fast();
    int Slow();
    int FrameForward();
    int ChangeRange(const char* startTime, const char* endTime);
    int RefreshPlay();
    float GetScale() const { return m_fSpeed.load(); }

    // Recording through the stream conversion library, and snapshots of the current picture.
    int StartSave(const char* fileName, int targetType);
    int SwitchFile(const char* fileName);
    int StopSave();
    unsigned int GetRecordFileSize() const { return m_dwRecordSize.load(); }
    static void RecordDataCallBack(void* outputRecord, void* user);
    int JPEGCapture(const char* fileName);
    int BMPCapture(const char* fileName);

    // Display, sound and overlays.
    int SetDisplayCallBack(KV_DISPLAY_CALLBACK callback, void* user);
    int RigisterDrawFun(KV_DRAW_CALLBACK callback, void* user);
    int RegAdditionFun(int type, KV_ADDITION_CALLBACK callback, void* user);
    int GetPictureSize(int* width, int* height);
    int SetDisplayRegion(int a, int b, int c, int d);
    int ResetPlayWnd(void* hWnd);
    int SR_Rotate(int value);
    int GetPlayedTime();
    int GetOSDTime(OSD_TIME* time);
    int EnableIVS(int type, int value);
    int RenderPrivateDataEx(int type, int subType, int value);
    int SetOverlayPriInfoFlag(int type, int value);
    int OpenSound();
    static int CloseSound();
    int SetVolume(unsigned short volume);
    unsigned short GetVolume();

    // Fisheye sub-views (window indexes 0..8) of a stream opened with mode 1. An index outside
    // 0..8 fails without a code (FecCapturePic: error 5); a free record's sub-port (-1) goes to
    // the decoder, which refuses it.
    static constexpr int kFecWindows = 9;
    int FecPlay(void* hWnd, KV_FEC_PARAM* param, int placeType, int correctType);
    int FecGetParam(int index, KV_FEC_PARAM* param);
    int FecUpDateParam(int index, KV_FEC_PARAM* param);
    int FecTestScan(int index, int a, int b, int c, int d);
    int FecPTZ2WindowEx(int index1, int index2, const KV_FEC_POINT* point1, const KV_FEC_POINT* point2,
                        const KV_FEC_POINT* point3, int a, int b);
    int FecIsInFinshDraw(int x, int y, int* index);
    int FecSetFinshDraw(int index);
    int FecCapturePic(int kind, int index, const char* fileName);
    int FecSetDrawType(int type);
    int FecRigisterDrawFun(int index, KINET_FEC_DRAW_CB callback, void* user);

    // The stream data callback of both transports (user: the stream).
    static int StreamDataCallBack(int type, int state, unsigned char* data, int length, void* user);
    static void KINET_CALL EncryptTypeCallBack(int port, KINET_ENCRYPT_INFO* info, void* user, int reserved);
    static void KINET_CALL DisplayCallBack(int port, char* buf, int size, int width, int height, int stamp, int type,
                                           void* reserved);
    static void KINET_CALL DrawCallBack(int port, void* dc, void* user);
    static void KINET_CALL AdditionDataCallBack(int port, const KINET_ADDITION_DATA* data, void* user);

    // Read by tests.
    int PlayPort() const { return m_iPlayPort.load(); }
    int StreamKind() const { return m_iStreamKind; }
    int TransType() const { return m_iTransType; }
    int BufSize() const { return m_iBufSize; }
    int PlayState() const { return m_iPlayState.load(); }
    bool IsVod() const { return m_bVod != 0; }
    bool IsStarted() const { return m_bStarted.load() != 0; }
    bool IsReconnecting() const { return m_bReconnecting.load() != 0; }
    int SyncGroup() const { return m_iSyncGroup; }
    int HeadLen() const { return m_iHeadLen; }
    FEC_WINDOW_INFO FecWindow(int index) const;
    int FecDrawType() const;

private:
    int StartDecode();
    void CloseDecodePort();
    int InputData(const unsigned char* data, int length);
    void OnLoss();
    void CloseTransport();
    // The stream is open (else error 6); and it is a playback (else error 9).
    bool Started() const;
    bool StartedPlayback() const;
    int StepSpeed(bool faster);
    // A pause or resume that the transport refused counts as done after the stream's end, where
    // that end closed the transport's control.
    bool EndExcusesRefusal() const { return m_pTrans->EndClosesControl() && m_bStreamEnd.load(); }
    // Ends the recording under m_RecordLock; false when there was none.
    bool EndRecording();
    int Capture(const char* fileName, bool jpeg);
    // Hands the sound back when this stream owns it (StopSound first unless forced).
    void ReleaseSound(bool force);
    // The first steps of both decoder openings: a new port (none open yet: error 6) with the
    // open mode or timer type of the stream kind; -1 on failure.
    int TakeDecodePort();
    // What both decoder openings re-apply on a new port: the 14 remembered display values, and
    // when reconnecting the sound of its owner and the draw callback.
    void ApplyKeptDisplay(int port);
    void RestoreSoundAndDraw(int port);
    // The fisheye twins of StartDecode and CloseDecodePort. Closing during a reconnect saves
    // every view and repaints its window; otherwise it frees every record.
    int StartFecDecode();
    void StopFecDecode();
    // Rebuilds the saved views after a reopen: the draw type, then every record with a window
    // and no sub-port. -1 when one of them fails.
    int RestoreFecViews();
    int RestoreFecPort(int index);
    // The sub-port of a record (-1 for a free one); the index must lie in 0..8.
    int FecSubPort(int index) const;
    int OpenDecoder() { return m_iMode == 1 ? StartFecDecode() : StartDecode(); }
    void CloseDecoder()
    {
        if (m_iMode == 1)
            StopFecDecode();
        else
            CloseDecodePort();
    }

    // The first steps that Play and ReversePlay share.
    bool MayOpen(const char* url);
    // The opening itself, once the texts and choices are kept: transport, decoder, data.
    int OpenStream(bool reverse, const char* startTime, const char* endTime, const TRANSCODE_PARAM* transcode);
    void KeepOpeningTexts(const char* url, const char* auth, int transType, void* hWnd);
    // Held by Play and ReversePlay outside a reconnect: a loss reported while the opening runs
    // is handled once it has returned, so no reconnect runs beside the host's opening.
    class OpeningGuard {
    public:
        explicit OpeningGuard(CKorvantis& stream);
        ~OpeningGuard();
        OpeningGuard(const OpeningGuard&) = delete;
        OpeningGuard& operator=(const OpeningGuard&) = delete;

    private:
        CKorvantis& m_stream;
        const bool m_bActive;
    };

    static unsigned int ReconnectThreadProc(void* self);
    void DoReconnect();
    static unsigned int PlayBackCtrlThreadProc(void* self);
    void PlayBackCtrl();
    void StartCtrlThread();

    DECODE_ENGINE_PARAM m_stEngine;
    int m_iMode;
    // Fisheye records and draw type. m_FecLock guards them (with m_bFecClaimed, a record that a
    // FecPlay has picked and not filled yet) and is never held across a decoder call.
    int m_iFecDrawType = 1;
    FEC_WINDOW_INFO m_stFecWnd[kFecWindows];
    bool m_bFecClaimed[kFecWindows] = {};
    mutable COsaMutex m_FecLock;
    const int m_iIndex;
    CRtspStreamTrans m_RtspTrans;
    CSHttpStreamTrans m_SHttpTrans;
    // The one of the two that the transport type chose (RTSP until an opening chooses).
    CStreamTrans* m_pTrans;
    // Set by Stop, cleared by an opening: a loss that the closing transport still reports
    // starts no reconnect.
    std::atomic<uint8_t> m_bSHttpStopped;
    // Set once fully prepared by StartSave; changed otherwise under m_RecordLock.
    std::atomic<CStreamConvert*> m_pFileStreamConvert;
    std::atomic<uint8_t> m_bStarted;
    std::atomic<int> m_iPlayPort;
    int m_iSyncGroup;
    void* m_hWnd;
    COsaWorker m_hReconnectThread; // taken under m_ReconnectLock
    std::atomic<uint8_t> m_bReconnecting;
    // Texts kept for reconnects, whole.
    std::string m_szUrl;
    std::string m_szAuth;
    bool m_bHasAuth;
    int m_iTransType;
    std::unique_ptr<unsigned char[]> m_byHead; // kHeadCapacity bytes
    int m_iHeadLen;
    int m_iBufSize;
    COsaMutex m_RecordLock;
    COsaWakeup m_hReconnectSem; // posted by Stop, cleared at its end
    std::atomic<uint8_t> m_bStopping;
    // Overlay choices and the additional-data type: set by the host, read by the reconnect
    // thread when it opens the new decoder port.
    std::atomic<int> m_iIVSValue[6];
    std::atomic<int> m_iPriDataEx16[4];
    std::atomic<int> m_iPriDataEx32[3];
    std::atomic<int> m_iOverlayFlag;
    std::atomic<KV_DRAW_CALLBACK> m_pfnDraw;
    std::atomic<void*> m_pDrawUser;
    std::atomic<int> m_iAdditionType;
    std::atomic<KV_ADDITION_CALLBACK> m_pfnAddition;
    std::atomic<void*> m_pAdditionUser;
    int m_iStreamKind;
    std::atomic<float> m_fSpeed;
    std::atomic<int> m_iPlayState;
    std::atomic<uint32_t> m_dwRecordSize;
    std::atomic<uint16_t> m_wVolume; // set by the host, read by the reconnect thread
    int m_bVod;
    std::atomic<KV_DISPLAY_CALLBACK> m_pfnDisplay;
    std::atomic<void*> m_pDisplayUser;
    COsaWorker m_hCtrlThread;
    COsaMutex m_StateLock;
    std::atomic<uint8_t> m_bDataArrived;
    std::atomic<uint8_t> m_bEndMarkSeen;
    std::atomic<uint8_t> m_bStreamEnd;
    std::atomic<uint8_t> m_bKeyMsgSent;
    COsaMutex m_ReconnectLock;
    bool m_bOpening = false;     // guarded by m_ReconnectLock
    bool m_bLossPending = false; // guarded by m_ReconnectLock
};

// Process-wide state of the play streams (no lock guards the tables; the entries are atomics).
extern std::atomic<CKorvantis*> g_StreamByIndex[CKorvantis::kMaxStreams];
extern std::atomic<CKorvantis*> g_StreamByPort[CKorvantis::kMaxStreams];
extern std::atomic<uint8_t> g_bSoundOpened;
extern std::atomic<int> g_iSoundStreamIndex;
extern std::atomic<int> g_iDisplayBufNum;

// Stores the display buffer count of later live decoder openings (0 -> 1, above 50 -> 50).
int SetDisplayBufNum(int count);
