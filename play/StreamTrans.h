// What a play stream asks of its transport (private protocol or RTSP), and the life of a stream.
//
//   Open        connect and open the stream; hands back the stream head (the decoder port is
//               opened with it next); the data callback may already report a loss
//   StartData   let the media flow to the data callback (the RTSP play request, or the private
//               protocol's receive thread)
//   Pause / ResumeAt / SetRate / Seek   playback control, as far as the transport has it
//   Close       ends the stream: when it returns no callback of the transport runs any more
//
// Ownership: the stream object (CKorvantis) holds both concrete transports by value and uses
// the one its transport type chooses through this interface; the transport owns its
// connection or library session, its threads and its reassembly buffer; the stream owns the
// head buffer and the decoder port.
// Threads: the host's thread (through the play-stream table) or the stream's reconnect thread
// calls Open, StartData and Close; the host's control calls and the stream's playback control
// thread call the control functions, ordered by the stream's m_StateLock; the data callback runs
// on the transport's receive thread or on the RTSP library's threads.
// Lock order: the stream's m_StateLock before the transport's own locks (private protocol:
// m_OpenLock before m_SendLock); the RTSP data lock m_DataLock before the stream's m_RecordLock,
// which the data callback takes while recording. m_ReconnectLock is never held across a call
// into the transport, and the stream holds none of its locks while it calls Open or Close, so a
// callback that reports a loss never waits on them.
#pragma once

#include "Korvantis.h"
#include "play/StreamDataCallBack.h"

class CStreamTrans {
public:
    virtual ~CStreamTrans() = default;

    // Opens the stream of url; mode is the host's transport type (the RTSP transfer mode).
    // *headLen holds head's capacity on entry and the head's length on success. The time texts
    // ("20170920T083000Z", or NULL) go to whichever of Open and StartData sends them. 0, or -1
    // with nothing left open.
    virtual int Open(const char* url, const char* auth, int mode, unsigned char* head, int* headLen,
                     STREAM_DATA_CALLBACK callback, void* user, const char* startTime, const char* endTime) = 0;
    // Before a forward Open: keeps a conversion block for a URL that holds "/transcoding" and cuts
    // the URL there (private protocol); RTSP has none and leaves the URL alone.
    virtual void SetTranscodeParam(char* url, const TRANSCODE_PARAM* block) = 0;
    virtual int StartData(const char* startTime, const char* endTime, float speed) = 0;
    virtual int Pause() = 0;
    // Resumes a paused playback at speed, or after single frames at normal speed (vod: the
    // URL names a recording).
    virtual int ResumeAt(float speed, int vod, bool fromSingleFrame) = 0;
    // A new playback rate; 0 where the decoder alone changes the speed.
    virtual int SetRate(float rate, int vod) = 0;
    virtual int Seek(const char* startTime, const char* endTime) = 0;
    virtual int Close() = 0;
    // From another thread: an Open running now, or the next one, gives up at once instead of
    // waiting out its time-outs (a stop during a reconnect's reopen). The next Close forgets it.
    virtual void AbortOpen() = 0;
    // The data flows (no pause of the flow control is in force).
    virtual bool DataFlowing() const = 0;

    // ---- what differs between the transports ---------------------------------------------------
    // The stream's control thread must pause and resume the flow so that the decoder's buffer
    // neither overflows nor runs dry (RTSP); the private protocol paces itself.
    virtual bool FlowControl() const = 0;
    // The end of a playback comes in-band as the 8-byte block "$vez" 04 03 02 01 (RTSP).
    virtual bool HasEndMark() const = 0;
    // Seek exists (RTSP); the private protocol has no range command.
    virtual bool CanSeek() const = 0;
    // The end of the stream ends its connection, so a refused pause or resume after it counts
    // as done (private protocol).
    virtual bool EndClosesControl() const = 0;
    // The decoder buffer a forward play over this transport asks for; 0: the one of the stream
    // kind.
    virtual int PlayBufSize() const = 0;
};

// The transport that serves a host transport type: the private protocol for KV_PRT_SHTTP,
// RTSP for every other value.
inline CStreamTrans* ChooseStreamTrans(int transType, CStreamTrans* rtsp, CStreamTrans* shttp)
{
    return transType == KV_PRT_SHTTP ? shttp : rtsp;
}
