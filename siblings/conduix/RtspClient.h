// One RTSP 1.0 session of the stand-in (RFC 2326): OPTIONS, DESCRIBE, SETUP of the first video
// medium, PLAY (Range, Scale), PAUSE, TEARDOWN and keep-alives, with RTP over TCP interleaved
// or over UDP, Basic or Digest authorisation answered after a 401.
//
// Open runs the exchanges up to SETUP on the caller's thread. Run then starts the session's
// thread, which delivers the describe and SSRC messages, reads the connection (and the UDP
// sockets), answers the waiting control calls, sends keep-alives within the server's session
// time-out and delivers the media; the data reaches the data callback only after PLAY.
// Close sends TEARDOWN and joins the thread: no callback runs after it returns.
//
// Transfer modes: 0 and 4 RTP packets over TCP; 1 the same packets as a byte stream of frames
// (0x24, channel, 16-bit little-endian frame length with these 4 bytes, the packet with
// 11 22 33 44 at its bytes 8-11); 2 and 3 RTP packets over UDP. In every mode the last
// parameter sets seen go ahead of each key frame that lacks them (KeyFrameSets.h).
#pragma once

#include "KeyFrameSets.h"
#include "siblings/include/ConduixAbi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtsp {
struct Response;
}

struct RtspTimes {
    int connectMs = 5000;      // connect and each response
    int dataTimeoutMs = 10000; // no media while playing: message 62
    int keepAliveMs = 0;       // 0: half the server's session time-out
};

class CRtspClient {
public:
    struct Callbacks {
        int session;
        CONDUIX_MSG_CB msgCb;
        CONDUIX_DATA_CB dataCb;
        void* user;
        std::atomic<int>* dataBlocks;
    };

    CRtspClient(const Callbacks& cb, int mode, const RtspTimes& times);
    ~CRtspClient(); // Close

    // 0, or a CONDUIX_ERR_* code. headHex receives the 80 hexadecimal digits of the head.
    int Open(const char* url, const char* userAgent, const char* auth);
    int Run();
    int Play(const char* startTime, const char* endTime, float speed);
    int Pause();
    int Resume();
    int RandomPlay(const char* startTime, const char* endTime);
    int ChangeRate(float rate);
    void Close();
    // Whether the caller runs on the session's thread (inside a callback).
    bool OnOwnThread() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }

    const std::string& HeadHex() const { return m_headHex; }

private:
    struct Pending;
    int Exchange(const char* method, const std::string& url, const std::string& extra, rtsp::Response* resp,
                 std::string* body, int waitMs = 0);
    int SendRaw(const std::string& text);
    bool Pump(int waitMs);
    void HandleInput();
    void HandleRtp(unsigned char* p, size_t len);
    void Emit(unsigned char* p, size_t len);
    void FlushFrames();
    void HandleRtcp(const unsigned char* p, size_t len);
    void Message(int code, const char* text);
    std::string AuthHeader(const char* method, const std::string& uri);
    std::string PlayHeaders(const char* startTime, const char* endTime, float speed);
    void Loop();
    int OpenUdp();
    bool FromServer(const void* addr, unsigned len) const;

    Callbacks m_cb;
    int m_mode;
    RtspTimes m_times;
    std::string m_url, m_agent, m_user, m_pass;
    std::string m_contentBase, m_trackUrl, m_sessionId;
    int m_sessionTimeout = 60;
    bool m_getParameter = false;
    std::string m_headHex, m_ssrcText;
    rtsp::KeyFrameSets m_keySets; // on the session's thread only
    std::vector<unsigned char> m_setsPacket;

    // Authorisation after a 401.
    bool m_digest = false, m_basic = false;
    std::string m_realm, m_nonce, m_opaque, m_qop;
    std::atomic<unsigned> m_nc{0};

    int m_fd = -1;
    int m_udp[2] = {-1, -1};
    unsigned char m_serverAddr[28] = {};
    unsigned m_serverAddrLen = 0;
    int m_rtpChannel = 0, m_rtcpChannel = 1;
    std::vector<unsigned char> m_in;
    std::vector<unsigned char> m_frames; // mode 1 output waiting to go out

    std::mutex m_sendLock; // one request on the wire at a time
    std::mutex m_cmdLock;  // one control call at a time
    std::mutex m_lock;     // the fields below
    std::condition_variable m_cv;
    int m_cseq = 0;
    int m_waitCseq = -1;
    bool m_gotReply = false;
    int m_replyStatus = 0;
    std::vector<std::pair<std::string, std::string>> m_replyHeaders;
    std::string m_replyBody;
    bool m_threadRunning = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false}; // the server closed the connection
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_paused{false};
    std::atomic<long long> m_lastDataUs{0};
    bool m_timeoutSent = false;
    bool m_endSent = false;
    std::thread m_thread;
};
