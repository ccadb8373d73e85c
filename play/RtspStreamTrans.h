// The RTSP transport of a play stream. The RTSP session itself runs in the stream-transport
// library (reached through CTransUnitMgr); this object resolves the URL's host, creates and
// starts a library session with its two callbacks, waits for the stream head of the library's
// describe message, filters or reassembles the data the library delivers and hands it to the
// stream data callback, and forwards play, pause, resume, seek and rate changes. It has no
// thread of its own: its callbacks run on the library's threads.
//
// Start, the control calls and Stop run on the caller's thread and take no lock of their own:
// the stream object orders them. After Stop returns no callback of this object runs.
#pragma once

#include "play/FrameAssembler.h"
#include "play/StreamTrans.h"
#include "runtime/OsaThread.h"

#include <atomic>
#include <cstdint>

class CRtspStreamTrans final : public CStreamTrans {
public:
    static constexpr int kHeadSize = 40;
    static constexpr int kTcpBufSize = 3145728;
    static constexpr int kParamsSize = 128;
    static constexpr const char* kUserAgent = "Travox-1.00.00.081112";

    CRtspStreamTrans();
    ~CRtspStreamTrans() override; // frees what it holds; calls nothing in the library (Stop comes first)
    CRtspStreamTrans(const CRtspStreamTrans&) = delete;
    CRtspStreamTrans& operator=(const CRtspStreamTrans&) = delete;

    // Creates and starts a session of transfer mode `mode` (0, 1, 3, 4 kept, others become 2)
    // and waits up to 10000 ms for its head: *headLen holds head's capacity on entry and 40 on
    // success (also after a failure for a capacity below 40). A failed start leaves no session.
    int Start(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
              STREAM_DATA_CALLBACK callback, void* user);
    // Time texts of the form 20170920T083000Z, or NULL.
    int Play(const char* startTime, const char* endTime, float speed, int flag);
    int Pause() override;
    int Resume();
    int RandomPlay(const char* startTime, const char* endTime);
    // vod 0 while playing pauses first.
    int ChangeRate(float rate, int vod);
    uint8_t IsPlaying() const { return m_bPlaying.load(); }
    int Stop();

    // The stream interface: Start, then Play from the given times; Close is Stop.
    int Open(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
             STREAM_DATA_CALLBACK callback, void* user, const char* startTime, const char* endTime) override;
    void SetTranscodeParam(char*, const TRANSCODE_PARAM*) override {}
    int StartData(const char* startTime, const char* endTime, float speed) override;
    int ResumeAt(float speed, int vod, bool fromSingleFrame) override;
    int SetRate(float rate, int vod) override { return ChangeRate(rate, vod); }
    int Seek(const char* startTime, const char* endTime) override { return RandomPlay(startTime, endTime); }
    // Close also forgets an AbortOpen.
    int Close() override
    {
        m_bAbortOpen.store(0);
        return Stop();
    }
    void AbortOpen() override;
    bool DataFlowing() const override { return m_bPlaying.load() != 0; }
    bool FlowControl() const override { return true; }
    bool HasEndMark() const override { return true; }
    bool CanSeek() const override { return true; }
    bool EndClosesControl() const override { return false; }
    int PlayBufSize() const override { return 0; }

    // The library's callbacks, registered with every session.
    static int MsgCallBack(int session, int code, void* param, void* param2, void* param3, void* user);
    static int DataCallBack(int session, int dataType, void* user, unsigned char* data, int length);

    // 80 hexadecimal digits (upper case, high digit first) to 40 bytes; other characters and
    // missing digits count 0. -1 for an absent or empty text or an absent output.
    static int ConvertStrToStreamHeader(const char* text, unsigned char* out);

    // Read by tests: the transfer mode in use and whether the reassembly buffer exists.
    int TransMode() const { return m_iTransMode; }
    bool HasTcpBuf() const { return m_TcpFrames.HasBuffer(); }

private:
    static int proc_describe(int session, void* param);
    static void DeliverFrame(void* self, unsigned char* packet, int length);
    void Undo(int session);
    template <class Call>
    int Control(uint8_t playingAfter, Call call);
    void Deliver(int type, int state, unsigned char* data, int length);

    std::atomic<int> m_iSession;
    int m_iTransMode;
    STREAM_DATA_CALLBACK m_pfnDataCallBack;
    void* m_pUser;
    OSA_SEMAPHORE m_hDescribeSem;
    std::atomic<uint8_t> m_bAbortOpen{0}; // AbortOpen: the opening gives up; cleared by Close
    unsigned char m_byDescribeHead[100];
    std::atomic<int> m_iDescribeHeadLen;
    COsaMutex m_DataLock;
    CFrameAssembler m_TcpFrames; // transfer mode 1 only; guarded by m_DataLock
    std::atomic<int> m_bSsrcSeen;
    std::atomic<uint32_t> m_dwSsrc1;
    std::atomic<uint32_t> m_dwSsrc2;
    std::atomic<uint8_t> m_bPlaying;
};

// The transports by session number of the stream-transport library, for its callbacks.
extern std::atomic<CRtspStreamTrans*> g_RtspTransTable[512];
