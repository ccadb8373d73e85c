// Stand-in for the stream-transport library: sessions numbered 0..511, each an RTSP 1.0 client
// session (RtspClient.cpp) or, once a test has selected it through ConduixTest_, a scripted
// backend for fault injection. Each started session runs a thread of its own that delivers its
// messages and, once playing, its data through the callbacks given at creation. Stop,
// DestroySession and FiniLib join that thread, so no callback of a session runs after they
// return.
#include "RtspClient.h"
#include "siblings/include/ConduixAbi.h"
#include "siblings/include/ConduixTest.h"
#include "siblings/include/StandInBytes.h"
#include "siblings/include/StandInScript.h"
#include "siblings/include/StreamHead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define CONDUIX_EXPORT extern "C" __attribute__((visibility("default")))

// Declared from the ABI list first, so that a definition that drifts from it does not compile.
#define CONDUIX_DECLARE(ret, name, args) CONDUIX_EXPORT ret Conduix_##name args;
CONDUIX_FUNCTIONS(CONDUIX_DECLARE)
#undef CONDUIX_DECLARE

#ifndef CONDUIX_INIT_RESULT
#define CONDUIX_INIT_RESULT 0
#endif

namespace {

struct Event {
    bool isData = false;
    int code = 0;
    bool hasText = false;
    std::string text;
    std::vector<unsigned char> data;
};

struct Settings {
    int initResult = CONDUIX_INIT_RESULT;
    bool describe = true;
    bool rawText = false;
    std::string headText;
    unsigned char head[KV_STREAM_HEAD_SIZE] = {};
    std::vector<std::string> ssrcs;
    int frames = -1;
    int payloadBytes = 1024;
    int intervalMs = 40;
    int endCode = 0;
    bool forceCreate = false;
    int createAnswer = 0;
};

struct Session {
    int id = -1;
    CONDUIX_MSG_CB msgCb = nullptr;
    CONDUIX_DATA_CB dataCb = nullptr;
    void* user = nullptr;
    std::atomic<int> lastError{0};

    std::mutex m;
    std::condition_variable cv;
    std::thread th;
    bool started = false;
    bool playing = false;
    bool paused = false;
    bool stopReq = false;
    float rate = 1.0f;
    std::deque<Event> msgs;
    std::deque<Event> data;
    Settings cfg;
    std::shared_ptr<CRtspClient> rtsp; // the RTSP backend; null for a scripted session
    int framesSent = 0;
    bool endSent = false;
    std::chrono::steady_clock::time_point nextFrame;
};

struct State {
    std::mutex lock;
    bool initialised = false;
    std::shared_ptr<Session> sessions[CONDUIX_MAX_SESSIONS];
    Settings settings;
    std::atomic<int> noSessionError{0};
    std::atomic<int> liveThreads{0};
    std::atomic<int> dataBlocks{0};
    bool scripted = false; // the library's own path is RTSP; tests select the script
    RtspTimes rtspTimes;
    CONDUIX_LOG_CB logCb = nullptr;
    // What the last calls were given.
    int startSession = -1;
    std::string startUrl, startAgent, startAuth;
    int startMode = 0;
    int playSession = -1;
    std::string playStart, playEnd;
    float playSpeed = 0.0f;
    int playFlag = 0;
    float lastRate = 0.0f;
    int paramsSession = -1;
    unsigned char params[CONDUIX_PARAMS_SIZE] = {};
    long long finiTimeUs = 0;
    CStandInScript script;

    State() { ResetSettings(); }
    void ResetSettings()
    {
        settings = Settings();
        KV_STREAM_HEAD_INFO info = {KV_CODEC_H264, 352, 288, 25, 0, 0, 0, KV_FORM_FRAMES, 0, 0};
        KvMakeStreamHead(settings.head, &info);
    }
    ~State(); // stops every session still alive when the library is unloaded
};

State& S()
{
    static State s;
    return s;
}

std::string TextOf(const char* s) { return s ? std::string(s) : std::string("(null)"); }

std::shared_ptr<Session> Find(int session)
{
    if (session < 0 || session >= CONDUIX_MAX_SESSIONS)
        return nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    return S().sessions[session];
}

// Counts the call and takes a scripted failure; the code goes to the session (or to the
// code of session -1).
bool Scripted(const char* name, int session)
{
    int code = 0;
    if (!S().script.Enter(name, &code))
        return false;
    auto s = Find(session);
    if (s)
        s->lastError = code;
    else
        S().noSessionError = code;
    return true;
}

int Fail(const std::shared_ptr<Session>& s, int code)
{
    if (s)
        s->lastError = code;
    else
        S().noSessionError = code;
    return -1;
}

void Deliver(Session& s, Event& ev)
{
    if (ev.isData) {
        S().dataBlocks.fetch_add(1);
        if (s.dataCb)
            s.dataCb(s.id, 0, s.user, ev.data.data(), static_cast<int>(ev.data.size()));
        return;
    }
    if (!s.msgCb)
        return;
    if (ev.code == CONDUIX_MSG_DESCRIBE) {
        CONDUIX_DESCRIBE_INFO info;
        std::memset(&info, 0, sizeof info);
        info.infoType = 1;
        info.headLength = KV_STREAM_HEAD_SIZE;
        StandInCopyText(info.headText, sizeof info.headText, ev.text);
        s.msgCb(s.id, ev.code, &info, nullptr, nullptr, s.user);
        return;
    }
    s.msgCb(s.id, ev.code, ev.hasText ? &ev.text[0] : nullptr, nullptr, nullptr, s.user);
}

Event MakeFrame(Session& s)
{
    Event ev;
    ev.isData = true;
    int n = std::max(0, s.cfg.payloadBytes);
    ev.data.resize(KV_FRAME_HEAD_SIZE + static_cast<size_t>(n));
    KvMakeFrameHead(ev.data.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(s.framesSent * 40), 0,
                    static_cast<uint32_t>(s.framesSent * 40));
    std::fill(ev.data.begin() + KV_FRAME_HEAD_SIZE, ev.data.end(), static_cast<unsigned char>(s.framesSent));
    ++s.framesSent;
    return ev;
}

void Run(std::shared_ptr<Session> sp)
{
    Session& s = *sp;
    std::unique_lock<std::mutex> lk(s.m);
    while (!s.stopReq) {
        Event ev;
        bool have = false;
        if (!s.msgs.empty()) {
            ev = std::move(s.msgs.front());
            s.msgs.pop_front();
            have = true;
        } else if (s.playing && !s.paused) {
            if (!s.data.empty()) {
                ev = std::move(s.data.front());
                s.data.pop_front();
                have = true;
            } else if (s.cfg.frames < 0 || s.framesSent < s.cfg.frames) {
                auto now = std::chrono::steady_clock::now();
                if (now < s.nextFrame) {
                    s.cv.wait_until(lk, s.nextFrame);
                    continue;
                }
                float rate = s.rate > 0.0f ? s.rate : 1.0f;
                auto step = std::chrono::microseconds(static_cast<long long>(s.cfg.intervalMs * 1000.0f / rate));
                s.nextFrame = std::max(s.nextFrame + step, now);
                ev = MakeFrame(s);
                have = true;
            } else if (s.cfg.endCode != 0 && !s.endSent) {
                s.endSent = true;
                ev.code = s.cfg.endCode;
                have = true;
            }
        }
        if (!have) {
            s.cv.wait(lk);
            continue;
        }
        lk.unlock();
        Deliver(s, ev);
        lk.lock();
    }
    S().liveThreads.fetch_sub(1);
}

// Ends the session's thread and waits for it (not when called on that thread itself).
void StopThread(Session& s)
{
    std::thread t;
    std::shared_ptr<CRtspClient> client;
    {
        std::lock_guard<std::mutex> g(s.m);
        client = s.rtsp;
    }
    if (client)
        client->Close(); // teardown, then the session's thread is joined
    {
        std::lock_guard<std::mutex> g(s.m);
        if (client && !client->OnOwnThread() && s.rtsp == client)
            s.rtsp.reset();
        s.stopReq = true;
        s.started = false;
        s.playing = false;
        s.msgs.clear();
        s.data.clear();
        if (s.th.joinable() && s.th.get_id() != std::this_thread::get_id())
            t = std::move(s.th);
    }
    s.cv.notify_all();
    if (t.joinable())
        t.join();
}

void StopAll()
{
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> g(S().lock);
        for (auto& p : S().sessions) {
            if (p)
                all.push_back(std::move(p));
            p.reset();
        }
    }
    for (auto& p : all)
        StopThread(*p);
}

State::~State()
{
    // The sessions array is still intact here; a thread left running would outlive the code.
    for (auto& p : sessions)
        if (p)
            StopThread(*p);
}

// Session-number functions share these checks: counted, scripted failure, session in use.
std::shared_ptr<Session> Enter(const char* name, int session)
{
    if (Scripted(name, session))
        return nullptr;
    auto s = Find(session);
    if (!s)
        S().noSessionError = CONDUIX_ERR_SESSION;
    return s;
}

int SetPlaying(const std::shared_ptr<Session>& s, bool playing, bool paused)
{
    if (!s)
        return -1;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->started)
            return Fail(s, CONDUIX_ERR_ORDER);
        if (playing && !s->playing)
            s->nextFrame = std::chrono::steady_clock::now();
        s->playing = playing;
        s->paused = paused;
    }
    s->cv.notify_all();
    return 0;
}

// The RTSP backend: the exchanges up to SETUP on the caller's thread, then the session's thread.
int StartRtsp(const std::shared_ptr<Session>& s, const char* url, const char* userAgent, int mode, const char* auth,
              const RtspTimes& times)
{
    {
        std::lock_guard<std::mutex> g(s->m);
        if (s->started || s->th.joinable() || s->rtsp)
            return Fail(s, CONDUIX_ERR_ORDER);
        s->started = true;
    }
    std::shared_ptr<CRtspClient> client;
    int code = 0;
    try {
        client = std::make_shared<CRtspClient>(
            CRtspClient::Callbacks{s->id, s->msgCb, s->dataCb, s->user, &S().dataBlocks}, mode, times);
        code = client->Open(url, userAgent, auth);
        if (code == 0)
            code = client->Run();
    } catch (...) {
        code = CONDUIX_ERR_ALLOC;
    }
    std::lock_guard<std::mutex> g(s->m);
    if (code != 0) {
        s->started = false;
        return Fail(s, code); // the client closes its connection as it goes
    }
    s->rtsp = client;
    return 0;
}

// The RTSP client of a session, or null for a scripted one.
std::shared_ptr<CRtspClient> ClientOf(const std::shared_ptr<Session>& s)
{
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> g(s->m);
    return s->rtsp;
}

int RtspResult(const std::shared_ptr<Session>& s, int code) { return code == 0 ? 0 : Fail(s, code); }

} // namespace

#ifndef CONDUIX_NO_INITLIB
CONDUIX_EXPORT int Conduix_InitLib(void)
{
    int code = 0;
    if (S().script.Enter("InitLib", &code))
        return -1;
    std::lock_guard<std::mutex> g(S().lock);
    S().initialised = true;
    return S().settings.initResult;
}
#endif

#ifndef CONDUIX_NO_FINILIB
CONDUIX_EXPORT int Conduix_FiniLib(void)
{
    int code = 0;
    S().script.Enter("FiniLib", &code);
    StopAll();
    std::lock_guard<std::mutex> g(S().lock);
    S().initialised = false;
    S().finiTimeUs = StandInNowUs();
    return 0;
}
#endif

CONDUIX_EXPORT int Conduix_CreateSessionEx(CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb, void* user)
{
    if (Scripted("CreateSessionEx", -1))
        return -1;
    std::lock_guard<std::mutex> g(S().lock);
    if (!S().initialised)
        return Fail(nullptr, CONDUIX_ERR_NOT_INIT);
    if (S().settings.forceCreate) {
        S().settings.forceCreate = false;
        return S().settings.createAnswer;
    }
    for (int i = 0; i < CONDUIX_MAX_SESSIONS; ++i) {
        if (S().sessions[i])
            continue;
        auto s = std::make_shared<Session>();
        s->id = i;
        s->msgCb = msgCb;
        s->dataCb = dataCb;
        s->user = user;
        S().sessions[i] = s;
        return i;
    }
    return Fail(nullptr, CONDUIX_ERR_NO_SESSION);
}

CONDUIX_EXPORT int Conduix_CreateSession(CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb)
{
    return Conduix_CreateSessionEx(msgCb, dataCb, nullptr);
}

CONDUIX_EXPORT int Conduix_DestroySession(int session)
{
    if (Scripted("DestroySession", session))
        return -1;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (session < 0 || session >= CONDUIX_MAX_SESSIONS || !S().sessions[session])
            return Fail(nullptr, CONDUIX_ERR_SESSION);
        s = S().sessions[session];
        std::lock_guard<std::mutex> gs(s->m);
        if (s->th.joinable() && s->th.get_id() == std::this_thread::get_id())
            return Fail(s, CONDUIX_ERR_ORDER); // cannot join itself from its own callback
        S().sessions[session].reset();
    }
    StopThread(*s);
    return 0;
}

CONDUIX_EXPORT int Conduix_StartEx(int session, const char* url, const char* userAgent, int mode, const char* auth)
{
    auto s = Enter("StartEx", session);
    if (!s)
        return -1;
    if (url == nullptr || *url == '\0')
        return Fail(s, CONDUIX_ERR_PARAMETER);
    Settings cfg;
    bool scripted;
    RtspTimes times;
    {
        std::lock_guard<std::mutex> g(S().lock);
        scripted = S().scripted;
        times = S().rtspTimes;
        S().startSession = session;
        S().startUrl = TextOf(url);
        S().startAgent = TextOf(userAgent);
        S().startAuth = TextOf(auth);
        S().startMode = mode;
        cfg = S().settings;
    }
    if (!scripted)
        return StartRtsp(s, url, userAgent, mode, auth, times);
    std::lock_guard<std::mutex> g(s->m);
    if (s->started || s->th.joinable() || s->rtsp)
        return Fail(s, CONDUIX_ERR_ORDER);
    s->cfg = cfg;
    s->started = true;
    s->playing = false;
    s->paused = false;
    s->stopReq = false;
    s->framesSent = 0;
    s->endSent = false;
    s->rate = 1.0f;
    if (cfg.describe) {
        Event d;
        d.code = CONDUIX_MSG_DESCRIBE;
        d.text = cfg.rawText ? cfg.headText : KvHexText(cfg.head, KV_STREAM_HEAD_SIZE);
        s->msgs.push_back(std::move(d));
    }
    for (const auto& t : cfg.ssrcs) {
        Event e;
        e.code = CONDUIX_MSG_SSRC;
        e.hasText = true;
        e.text = t;
        s->msgs.push_back(std::move(e));
    }
    try {
        S().liveThreads.fetch_add(1);
        s->th = std::thread(Run, s);
    } catch (...) {
        S().liveThreads.fetch_sub(1);
        s->started = false;
        s->msgs.clear();
        return Fail(s, CONDUIX_ERR_ALLOC);
    }
    return 0;
}

CONDUIX_EXPORT int Conduix_Start(int session, const char* url, const char* userAgent, int mode)
{
    return Conduix_StartEx(session, url, userAgent, mode, nullptr);
}

CONDUIX_EXPORT int Conduix_Stop(int session)
{
    auto s = Enter("Stop", session);
    if (!s)
        return -1;
    StopThread(*s);
    return 0;
}

CONDUIX_EXPORT int Conduix_PlayEx(int session, const char* startTime, const char* endTime, float speed, int flag)
{
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().playSession = session;
        S().playStart = TextOf(startTime);
        S().playEnd = TextOf(endTime);
        S().playSpeed = speed;
        S().playFlag = flag;
    }
    auto s = Enter("PlayEx", session);
    if (!s)
        return -1;
    if (auto c = ClientOf(s))
        return RtspResult(s, c->Play(startTime, endTime, speed));
    if (speed > 0.0f) {
        std::lock_guard<std::mutex> g(s->m);
        s->rate = speed;
    }
    return SetPlaying(s, true, false);
}

CONDUIX_EXPORT int Conduix_PauseEx(int session)
{
    auto s = Enter("PauseEx", session);
    if (auto c = ClientOf(s))
        return RtspResult(s, c->Pause());
    return SetPlaying(s, true, true);
}

CONDUIX_EXPORT int Conduix_ResumeEx(int session)
{
    auto s = Enter("ResumeEx", session);
    if (auto c = ClientOf(s))
        return RtspResult(s, c->Resume());
    return SetPlaying(s, true, false);
}

CONDUIX_EXPORT int Conduix_Pause(int session) { return Conduix_PauseEx(session); }

CONDUIX_EXPORT int Conduix_Resume(int session) { return Conduix_ResumeEx(session); }

CONDUIX_EXPORT int Conduix_RandomPlayEx(int session, const char* startTime, const char* endTime)
{
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().playSession = session;
        S().playStart = TextOf(startTime);
        S().playEnd = TextOf(endTime);
    }
    auto s = Enter("RandomPlayEx", session);
    if (auto c = ClientOf(s))
        return RtspResult(s, c->RandomPlay(startTime, endTime));
    return SetPlaying(s, true, false);
}

CONDUIX_EXPORT int Conduix_RandomPlay(int session, const char* startTime, const char* endTime)
{
    return Conduix_RandomPlayEx(session, startTime, endTime);
}

CONDUIX_EXPORT int Conduix_ChangeRateEx(int session, float rate)
{
    auto s = Enter("ChangeRateEx", session);
    if (!s)
        return -1;
    if (!(rate > 0.0f) || rate > 64.0f)
        return Fail(s, CONDUIX_ERR_PARAMETER);
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().lastRate = rate;
    }
    if (auto c = ClientOf(s))
        return RtspResult(s, c->ChangeRate(rate));
    {
        std::lock_guard<std::mutex> g(s->m);
        s->rate = rate;
    }
    return SetPlaying(s, true, false);
}

CONDUIX_EXPORT int Conduix_ChangeRate(int session, float rate) { return Conduix_ChangeRateEx(session, rate); }

CONDUIX_EXPORT int Conduix_SetUDPRetrans(int session, int enable)
{
    (void)enable;
    return Enter("SetUDPRetrans", session) ? 0 : -1;
}

CONDUIX_EXPORT int Conduix_PrivateTrans(int session, const unsigned char* data, int length)
{
    auto s = Enter("PrivateTrans", session);
    if (!s)
        return -1;
    return (data == nullptr || length < 0) ? Fail(s, CONDUIX_ERR_PARAMETER) : 0;
}

CONDUIX_EXPORT int Conduix_ResetDataCallBackEx(int session, CONDUIX_DATA_CB dataCb, void* user)
{
    auto s = Enter("ResetDataCallBackEx", session);
    if (!s)
        return -1;
    std::lock_guard<std::mutex> g(s->m);
    if (s->th.joinable())
        return Fail(s, CONDUIX_ERR_ORDER); // callbacks are fixed while the session runs
    s->dataCb = dataCb;
    s->user = user;
    return 0;
}

CONDUIX_EXPORT int Conduix_ResetDataCallBack(int session, CONDUIX_DATA_CB dataCb)
{
    return Conduix_ResetDataCallBackEx(session, dataCb, nullptr);
}

static int PortRange(const char* name, int minPort, int maxPort)
{
    if (Scripted(name, -1))
        return -1;
    if (minPort < 0 || maxPort > 65535 || minPort > maxPort)
        return Fail(nullptr, CONDUIX_ERR_PARAMETER);
    return 0;
}

CONDUIX_EXPORT int Conduix_SetTCPPortRange(int minPort, int maxPort)
{
    return PortRange("SetTCPPortRange", minPort, maxPort);
}

CONDUIX_EXPORT int Conduix_SetUDPPortRange(int minPort, int maxPort)
{
    return PortRange("SetUDPPortRange", minPort, maxPort);
}

#ifndef CONDUIX_NO_GETLASTERROR
CONDUIX_EXPORT int Conduix_GetLastError(int session)
{
    int code = 0;
    S().script.Enter("GetLastError", &code);
    auto s = Find(session);
    return s ? s->lastError.load() : S().noSessionError.load();
}
#endif

CONDUIX_EXPORT int Conduix_SetParams(int session, void* params)
{
    auto s = Enter("SetParams", session);
    if (!s)
        return -1;
    if (params == nullptr)
        return Fail(s, CONDUIX_ERR_PARAMETER);
    std::lock_guard<std::mutex> g(S().lock);
    S().paramsSession = session;
    std::memcpy(S().params, params, CONDUIX_PARAMS_SIZE);
    return 0;
}

CONDUIX_EXPORT int Conduix_SetWriteLogFun(CONDUIX_LOG_CB logCb)
{
    if (Scripted("SetWriteLogFun", -1))
        return -1;
    std::lock_guard<std::mutex> g(S().lock);
    S().logCb = logCb;
    return 0;
}

// ---- test control ---------------------------------------------------------------------------

CONDUIX_EXPORT void ConduixTest_Reset(void)
{
    StopAll();
    std::lock_guard<std::mutex> g(S().lock);
    S().ResetSettings();
    S().scripted = true;
    S().rtspTimes = RtspTimes();
    S().script.Reset();
    S().noSessionError = 0;
    S().dataBlocks = 0;
    S().startSession = S().playSession = S().paramsSession = -1;
    S().lastRate = 0.0f;
    S().finiTimeUs = 0;
}

CONDUIX_EXPORT void ConduixTest_SetScripted(int scripted)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().scripted = scripted != 0;
}

CONDUIX_EXPORT void ConduixTest_SetRtspTimes(int connectMs, int dataTimeoutMs, int keepAliveMs)
{
    std::lock_guard<std::mutex> g(S().lock);
    const RtspTimes defaults;
    S().rtspTimes.connectMs = connectMs > 0 ? connectMs : defaults.connectMs;
    S().rtspTimes.dataTimeoutMs = dataTimeoutMs > 0 ? dataTimeoutMs : defaults.dataTimeoutMs;
    S().rtspTimes.keepAliveMs = keepAliveMs > 0 ? keepAliveMs : defaults.keepAliveMs;
}

CONDUIX_EXPORT void ConduixTest_SetInitResult(int result)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().settings.initResult = result;
}

CONDUIX_EXPORT void ConduixTest_SetCreateAnswer(int answer)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().settings.forceCreate = true;
    S().settings.createAnswer = answer;
}

CONDUIX_EXPORT void ConduixTest_FailCall(const char* name, int errorCode, int times)
{
    S().script.Fail(name, errorCode, times);
}

CONDUIX_EXPORT void ConduixTest_SetDescribe(int enabled, const unsigned char* head, const char* headText)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().settings.describe = enabled != 0;
    if (head)
        std::memcpy(S().settings.head, head, KV_STREAM_HEAD_SIZE);
    S().settings.rawText = headText != nullptr;
    S().settings.headText = headText ? headText : "";
}

CONDUIX_EXPORT void ConduixTest_SetSsrcs(const char* const* texts, int count)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().settings.ssrcs.clear();
    for (int i = 0; texts && i < count; ++i)
        S().settings.ssrcs.push_back(TextOf(texts[i]));
}

CONDUIX_EXPORT void ConduixTest_SetAutoStream(int frames, int payloadBytes, int intervalMs, int endCode)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().settings.frames = frames;
    S().settings.payloadBytes = std::min(std::max(payloadBytes, 0), 1 << 20);
    S().settings.intervalMs = std::max(intervalMs, 0);
    S().settings.endCode = endCode;
}

CONDUIX_EXPORT int ConduixTest_QueueData(int session, const unsigned char* data, int length)
{
    auto s = Find(session);
    if (!s || (data == nullptr && length > 0) || length < 0)
        return -1;
    Event ev;
    ev.isData = true;
    ev.data.assign(data, data + length);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->data.push_back(std::move(ev));
    }
    s->cv.notify_all();
    return 0;
}

CONDUIX_EXPORT int ConduixTest_PostMessage(int session, int code, const char* text)
{
    auto s = Find(session);
    if (!s)
        return -1;
    Event ev;
    ev.code = code;
    ev.hasText = text != nullptr;
    ev.text = text ? text : "";
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->started)
            return -1;
        s->msgs.push_back(std::move(ev));
    }
    s->cv.notify_all();
    return 0;
}

CONDUIX_EXPORT int ConduixTest_CallCount(const char* name) { return S().script.Count(name); }

CONDUIX_EXPORT int ConduixTest_LiveSessions(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    int n = 0;
    for (auto& p : S().sessions)
        n += p ? 1 : 0;
    return n;
}

CONDUIX_EXPORT int ConduixTest_LiveThreads(void) { return S().liveThreads.load(); }

CONDUIX_EXPORT int ConduixTest_DataBlocks(void) { return S().dataBlocks.load(); }

CONDUIX_EXPORT int ConduixTest_GetLastStart(char* url, int urlSize, char* userAgent, int agentSize, int* mode,
                                            char* auth, int authSize)
{
    std::lock_guard<std::mutex> g(S().lock);
    StandInCopyText(url, urlSize, S().startUrl);
    StandInCopyText(userAgent, agentSize, S().startAgent);
    StandInCopyText(auth, authSize, S().startAuth);
    if (mode)
        *mode = S().startMode;
    return S().startSession;
}

CONDUIX_EXPORT int ConduixTest_GetLastPlay(char* startTime, int startSize, char* endTime, int endSize, float* speed,
                                           int* flag)
{
    std::lock_guard<std::mutex> g(S().lock);
    StandInCopyText(startTime, startSize, S().playStart);
    StandInCopyText(endTime, endSize, S().playEnd);
    if (speed)
        *speed = S().playSpeed;
    if (flag)
        *flag = S().playFlag;
    return S().playSession;
}

CONDUIX_EXPORT float ConduixTest_GetLastRate(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().lastRate;
}

CONDUIX_EXPORT int ConduixTest_GetLastParams(unsigned char* out128)
{
    std::lock_guard<std::mutex> g(S().lock);
    if (out128)
        std::memcpy(out128, S().params, CONDUIX_PARAMS_SIZE);
    return S().paramsSession;
}

CONDUIX_EXPORT long long ConduixTest_GetFiniTimeUs(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().finiTimeUs;
}
