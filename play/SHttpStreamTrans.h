// The private streaming transport: live view, playback and reverse playback over one HTTP or
// HTTPS connection. One GET request carries a binary open message; the device answers with an
// HTTP head, and from then on both sides exchange binary messages on that connection: status
// replies and the stream head, media data, heartbeats and playback commands.
//
//   Start            connect, open, negotiate, hand back the stream head (heartbeats begin)
//   StartRecvData    start the receive thread, which delivers through the data callback
//   Pause / Resume   playback commands
//   Close            stop both threads and close the connection; the object can be opened again
//
// Threads and locks: m_OpenLock is held for the whole of Start, Close and StartRecvData, so a
// Close waits for an opening to end and a thread is never started on a closing transport.
// m_SendLock is held across every whole message sent (the open request with its Digest resend
// and the response head, heartbeats, commands) and across the final close of the connection,
// so messages never interleave and no heartbeat reaches a half-open or replaced connection.
// Lock order: m_OpenLock before m_SendLock. Close sets the stop flag, wakes every pending wait
// (Abort), joins both threads and only then closes the connection.
#pragma once

#include "Korvantis.h"
#include "http/HttpClient.h"
#include "play/FrameAssembler.h"
#include "play/StreamTrans.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Phase of the transport, passed as the state of the data callback.
enum {
    STREAM_STATE_HEAD = 1, // opening, head, or the live receive loop
    STREAM_STATE_DATA = 2, // data phase
};

// Session modes, chosen by the words of the URL.
enum {
    SHTTP_MODE_PREVIEW = 1000,
    SHTTP_MODE_PLAYBACK = 1001,
    SHTTP_MODE_ZERO_PREVIEW = 1002,
    SHTTP_MODE_REVERSE_PLAYBACK = 1003,
};

// Protocol codes: commands, reply states and playback block types.
constexpr uint32_t DEF_DVR_PREVIEW = 0x30000;
constexpr uint32_t DEF_DVR_ZERO_PREVIEW = 0x130000;
constexpr uint32_t DEF_DVR_PLAYBACK = 0x30102;
constexpr uint32_t DEF_DVR_REVERSE_PLAYBACK = 0x30124;
constexpr uint32_t DEF_DVR_PREVIEW_HEARTBEAT = 0x30006;
constexpr uint32_t DEF_DVR_PLAYBACK_HEARTBEAT = 0x30109;
constexpr uint32_t DEF_DVR_STARTPLAY = 0x30103;
constexpr uint32_t DEF_DVR_PAUSE = 0x30107;
constexpr uint32_t DEF_DVR_RESUME = 0x30108;
constexpr uint32_t DEF_DVR_CONVERT_PLAYBACK_CFG = 0x30127;
constexpr uint32_t DEF_DVR_NEEDRECVHEADER = 19;
constexpr uint32_t DEF_DVR_STREAMDATA = 20;
constexpr uint32_t DEF_DVR_PLAYBACK_FINISH = 21;
constexpr uint32_t DEF_DVR_PLAYBACK_EXCEPTION = 14;
constexpr uint32_t DEF_RET_CONVERT_PLAYBACK_CFG = 95;

class CSHttpStreamTrans final : public CStreamTrans {
public:
    // Sizes of the wire and of the buffers.
    static constexpr int kCmdHeadSize = 32;
    static constexpr int kPreviewBodySize = 12;
    static constexpr int kPlayBackBodySize = 64;
    static constexpr int kLiveOpenSize = kCmdHeadSize + kPreviewBodySize;      // 44
    static constexpr int kPlayBackOpenSize = kCmdHeadSize + kPlayBackBodySize; // 96
    static constexpr int kCmdMsgSize = 36;
    static constexpr int kConvertMsgSize = 60;
    static constexpr int kReplyHeadSize = 16;
    static constexpr int kBlockHeadSize = 8;
    static constexpr int kMaxPlayHead = 262144;   // largest stream head
    static constexpr int kRecvBufSize = 262144;   // every reply and data read
    static constexpr int kTcpBufSize = 524288;    // live frame reassembly
    static constexpr int kPlayBufSize = 0x200000; // decoder buffer of a forward play
    static constexpr int kLiveTimeoutLimit = 30;  // consecutive live read time-outs
    static constexpr int kPlaybackTimeoutLimit = 10;
    static constexpr int kUrlCapacity = 1024; // resolved URL, terminator included

    CSHttpStreamTrans();
    // Closes an opening that its owner left open (owners call Close first); frees the buffers.
    ~CSHttpStreamTrans() override;
    CSHttpStreamTrans(const CSHttpStreamTrans&) = delete;
    CSHttpStreamTrans& operator=(const CSHttpStreamTrans&) = delete;

    // Keeps a conversion block for a URL that contains "/transcoding" (any letter case) and cuts
    // the caller's URL text there. Called before Start.
    void SetTranscodeParam(char* url, const TRANSCODE_PARAM* block) override;
    // Connects, opens the stream and copies the stream head into head; *headLen holds the
    // capacity on entry and the head length on success. Time texts ("20170920T083000Z") may be
    // NULL. 0, or -1 with everything it opened closed again.
    int Start(const char* url, const char* auth, unsigned char* head, int* headLen, STREAM_DATA_CALLBACK callback,
              void* user, const char* startTime, const char* endTime);
    // Starts the receive thread: -1 with error 6 when not opened or already receiving, error 7
    // when no buffer or thread can be had.
    int StartRecvData();
    // Playback only: -1 on a live stream (nothing sent) or when the command cannot be sent.
    int Pause() override;
    int Resume();
    // Ends the stream: returns once both threads have ended and the connection is closed.
    int Close() override;
    void AbortOpen() override;

    // The stream interface: Start with the times, then the receive thread. No rate or range
    // command exists: the decoder alone changes the speed, and Seek fails with error 6.
    int Open(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
             STREAM_DATA_CALLBACK callback, void* user, const char* startTime, const char* endTime) override;
    int StartData(const char*, const char*, float) override { return StartRecvData(); }
    int ResumeAt(float, int, bool) override { return Resume(); }
    int SetRate(float, int) override { return 0; }
    int Seek(const char* startTime, const char* endTime) override;
    bool DataFlowing() const override { return m_bPaused.load() == 0; }
    bool FlowControl() const override { return false; }
    bool HasEndMark() const override { return false; }
    bool CanSeek() const override { return false; }
    bool EndClosesControl() const override { return true; }
    int PlayBufSize() const override { return kPlayBufSize; }

    // ---- parts of the opening, public for their tests -------------------------------------------
    // Replaces the URL's host by the numeric text of its address (and an embedded copy after
    // "/mavrolent://" or "dvrhp="). *hostName receives the host text that was resolved.
    static int ResolveURLHost(const char* url, std::string* out, size_t capacity, std::string* hostName);
    // Chooses the session mode and the request URL, and fills the command header and the live or
    // playback part of the open message.
    int AnalysisURL(const char* resolvedUrl);
    std::string GetRequestURL(const std::string& resolvedUrl);
    // "%4d%2d%2dT%2d%2d%2dZ" into six values; a value that cannot be read is 0.
    static void StrToTime(const char* text, int out[6]);
    // The open message of the current mode (44 or 96 bytes).
    int BuildOpenMessage(unsigned char* out) const;
    // A command (36 bytes) or, for DEF_DVR_CONVERT_PLAYBACK_CFG, the conversion message (60).
    int BuildCommand(uint32_t command, unsigned char* out) const;
    // The heartbeat of the current mode (32 or 36 bytes).
    int BuildHeartBeat(unsigned char* out) const;
    static void PutCmdHead(unsigned char* out, uint32_t length, uint32_t command);

    // The reply readers of the opening and the receive loops, run on the calling thread (tests
    // and fuzzers drive them over a socket attached to HttpClient()).
    int GetViewSDKStatus();
    int GetPlayBackSDKStatus();
    void DoRecvData();
    void DoPlayBackRecData();
    void ProcTcpData(const unsigned char* data, uint32_t length);
    // Prepares the buffers and callback as Start and StartRecvData would, without a connection.
    int PrepareForTest(STREAM_DATA_CALLBACK callback, void* user);

    CHttpclient& HttpClient() { return m_HttpClient; }
    int GetSessionMode() const { return m_iSessionMode; }
    uint32_t GetStartCmd() const { return m_iStartCmd; }
    uint32_t GetHeartBeatCmd() const { return m_iHeartBeatCmd; }
    const std::string& GetRequestUrlText() const { return m_strRequestUrl; }
    const unsigned char* GetPreviewBody() const { return m_byPreviewBody; }
    const unsigned char* GetPlayBackBody() const { return m_byPlayBackBody; }
    const unsigned char* GetCmdHead() const { return m_byCmdHead; }
    int GetPackType() const { return m_iPackType; }
    bool IsNewStyleDevice() const { return m_bNewStyleDevice != 0; }
    bool HasTranscode() const { return m_bTranscode != 0; }
    int GetPlayHeadLen() const { return m_iPlayHeadLen; }
    const unsigned char* GetPlayHead() const { return m_byPlayHead.get(); }
    int GetTcpDataLen() const { return m_TcpFrames.Held(); }
    bool IsStopped() const { return m_bStop.load() != 0; }
    bool IsPaused() const { return m_bPaused.load() != 0; }

private:
    static unsigned int RecvDataThread(void* self);
    static unsigned int HeartBeatThread(void* self);
    void DoNetHeartBeat();

    int ParsePreviewURL(const std::string& lowerUrl);
    int ParsePlayBackURL(const std::string& lowerUrl);
    int GetPlayBackStatus();
    int SendExCmd(uint32_t command);
    int RecvCmdStatus();
    int GetPlayHeadData();
    int SetPlayHead(const unsigned char* data, int64_t length);
    int SendPlayBackCMD(uint32_t command);
    // Pause or Resume: playback modes only; m_bPaused changes once the command is out.
    int PlayBackPause(uint32_t command, uint8_t paused);

    // Reads exactly count bytes into buffer (each read asks for the bytes still missing);
    // allowedTimeouts consecutive empty waits are tolerated. 0, or -1.
    int ReadPart(unsigned char* buffer, int count, int waitMs, int allowedTimeouts);
    // Sends a whole message under m_SendLock in steps of stepMs; a step time-out fails when
    // timeoutFails, else the send goes on while the stop flag is clear. 0, or -1.
    int SendWhole(const unsigned char* data, int length, int stepMs, bool timeoutFails);
    int StartHeartBeat();
    void StopHeartBeat();
    void FailOpening();
    void Deliver(int type, int state, unsigned char* data, int length);
    // Ends a receive loop: the stop flag first, the event last.
    void EndLoop(int type, int state);
    static void DeliverFrame(void* self, unsigned char* packet, int length);

    std::atomic<uint8_t> m_bOpened;
    std::atomic<uint8_t> m_bPaused;
    std::atomic<uint8_t> m_bStop;
    std::atomic<uint8_t> m_bAbortOpen{0}; // AbortOpen: the opening gives up; cleared by Close
    uint8_t m_bNewStyleDevice;
    CHttpclient m_HttpClient;
    COsaWorker m_hRecvThread;
    COsaWorker m_hHeartBeatThread;
    COsaMutex m_OpenLock;
    STREAM_DATA_CALLBACK m_pfnDataCallBack;
    void* m_pUser;
    OSA_SEMAPHORE m_hHeadSem;
    std::unique_ptr<unsigned char[]> m_byPlayHead; // kMaxPlayHead bytes
    int m_iPlayHeadLen;
    int m_iPackType;
    COsaWakeup m_hHeartBeatSem; // ends the heartbeat thread
    std::string m_strRequestUrl;
    CFrameAssembler m_TcpFrames; // live frames of packaging type 4; receive thread only
    uint8_t m_bTranscode;
    TRANSCODE_PARAM m_stTranscode;
    unsigned char m_byCmdHead[kCmdHeadSize];
    unsigned char m_byPreviewBody[kPreviewBodySize];
    unsigned char m_byPlayBackBody[kPlayBackBodySize];
    uint32_t m_iHeartBeatCmd;
    uint32_t m_iStartCmd;
    int m_iSessionMode;
    int m_iStartTime[6];
    int m_iEndTime[6];

    // Serialises whole messages and the close of the connection against the senders.
    COsaMutex m_SendLock;
    // Every reply and data read (kRecvBufSize bytes), allocated once per object.
    std::unique_ptr<unsigned char[]> m_pRecvBuf;
    // The host name that the URL named, verified by TLS when the URL goes to its address.
    std::string m_strHostName;
    // A heartbeat failed while the opening ran: reported once the stream is open.
    std::atomic<uint8_t> m_bHeartBeatFailed;
};
