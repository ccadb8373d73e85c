// Stand-in for the decoding and display library: 512 ports handed out round-robin, a source
// buffer of whole frames per open stream that never blocks its feeder, and one render thread per
// playing port. The render thread decodes H.264 and H.265 access units with libavcodec a few
// pictures ahead, and shows each picture at its own presentation time (after the one before it,
// divided by the speed) in the order the decoder gives them, so B-frames play at the stream's
// rate; time stamps in decode order are never used for pacing. The decoder starts at the picture
// size of the stream's parameter sets (the head's only when the stream does not tell it). Live
// streams (timer type 2) keep a short delay: pictures come a little faster while several wait,
// and after a burst those beyond a second are dropped; a playback is paced strictly. The data
// comes as the frames of StreamHead.h or, when the head says so, as RTP packets, which InputData
// turns back into access units. Data that does not decode still plays, a frame per block at the
// frame interval, without a picture. No callback runs after Kinet_Stop or Kinet_FreePort
// returns, and every thread is joined before the library is unloaded.
#include "MediaStream.h"
#include "StreamHead.h"
#include "VidoraAbi.h"
#include "VidoraDecoder.h"
#include "VidoraPicture.h"
#include "VidoraTest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define KINET_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum FnIndex : int {
#define KINET_INDEX(ret, name, args) kFn_##name,
    KINET_FUNCTIONS(KINET_INDEX)
#undef KINET_INDEX
        kFnCount
};

const char* const kFnNames[kFnCount] = {
#define KINET_NAME(ret, name, args) #name,
    KINET_FUNCTIONS(KINET_NAME)
#undef KINET_NAME
};

constexpr int kMaxBufSize = 256 * 1024 * 1024;
constexpr float kMaxSpeed = 16.0f;
constexpr float kMinSpeed = 1.0f / 16.0f;
constexpr int kDefaultWidth = 352, kDefaultHeight = 288, kDefaultRate = 25;
// A time stamp step beyond this is a jump, not the frame interval: pacing falls back to the
// frame rate.
constexpr uint32_t kMaxStampStepMs = 5000;

// ---- call records and scripted results (test control) ---------------------------------------

constexpr int kMaxArgs = 8;

struct CallRecord {
    std::mutex m; // guards the arguments and the scripted answer
    std::atomic<int> count{0};
    std::atomic<int> scriptTimes{0}; // > 0: that many; -1: always; 0: none
    int scriptAnswer = 0;
    int scriptError = 0;
    int argCount = 0;
    long long args[kMaxArgs] = {};
};

CallRecord g_calls[kFnCount];

template <class T>
long long ArgValue(T v)
{
    if constexpr (std::is_pointer<T>::value)
        return static_cast<long long>(reinterpret_cast<intptr_t>(v));
    else if constexpr (std::is_floating_point<T>::value)
        return static_cast<long long>(v);
    else if constexpr (std::is_integral<T>::value)
        return static_cast<long long>(v);
    else
        return 0; // records passed by value
}

template <class... A>
void Record(int fn, A... a)
{
    CallRecord& r = g_calls[fn];
    r.count.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(r.m);
    long long vals[] = {0, ArgValue(a)...};
    r.argCount = static_cast<int>(sizeof...(A));
    for (int i = 0; i < r.argCount && i < kMaxArgs; ++i)
        r.args[i] = vals[i + 1];
}

int FindFn(const char* name)
{
    if (!name)
        return -1;
    if (std::strncmp(name, "Kinet_", 6) == 0)
        name += 6;
    for (int i = 0; i < kFnCount; ++i)
        if (std::strcmp(kFnNames[i], name) == 0)
            return i;
    return -1;
}

// ---- clock ----------------------------------------------------------------------------------

std::atomic<bool> g_manualClock{false};
std::atomic<long long> g_manualMs{0};
std::atomic<long long> g_clockGen{0};

long long NowMs()
{
    if (g_manualClock.load())
        return g_manualMs.load();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- ports ----------------------------------------------------------------------------------

struct SubPort {
    bool used = false;
    int placement = 0, correction = 0;
    KINET_FEC_PARAM param{};
    void* wnd = nullptr;
    KINET_FEC_DRAW_CB cb = nullptr;
    void* user = nullptr;
};

struct Port {
    std::mutex m; // guards the state below, except the callbacks
    std::condition_variable cv;
    bool handedOut = false;
    bool open = false;
    // stream
    KV_STREAM_HEAD_INFO info{};
    bool headKnown = false;
    int bufSize = 0;
    // The source buffer: whole frames (or, for data in no frame, the rest of a block) in the
    // order they came, and the start of a frame whose rest has not come yet. used counts the
    // bytes of both.
    std::deque<std::vector<uint8_t>> units;
    std::vector<uint8_t> partial;
    size_t used = 0;
    bool inputEnded = false;
    // play
    bool playing = false, paused = false, single = false, reverse = false;
    int singleSteps = 0;
    float speed = 1.0f;
    void* wnd = nullptr;
    std::thread render;
    std::thread::id renderId;
    bool renderStop = false;
    bool renderDone = false; // the render thread has left its loop and only returns
    bool idle = false;
    long long idleGen = -1;
    // Schedule: the due time of the next picture, once the render thread has worked it out.
    double nextDue = 0;
    bool dueKnown = false;
    bool rebase = true;    // the next picture is due at rebaseAt (start, resume, reset), or when it
    double rebaseAt = 0;   // comes if that is later
    bool reanchor = false; // the speed changed: later pictures are timed from the next one shown
    size_t skip = 0;       // live streams: pictures to drop to get back to a short delay
    long long frames = 0;
    long long skipped = 0;
    int displayPending = 0;         // pictures decoded and not shown yet, and the one being shown
    int ready = 0;                  // pictures decoded and not shown yet
    std::vector<uint8_t> lastFrame; // the last frame shown without a picture
    vidora::Picture lastPicture;    // the last decoded picture shown
    long long pictures = 0;
    bool decoderHolds = false; // the decoder may still hold pictures of fed data
    int decodeThreads = 0;
    unsigned resetGen = 0;                           // a new stream or a reset: the decoder starts afresh
    std::unique_ptr<kvmedia::RtpDepacketizer> depay; // RTP form only
    uint32_t lastStamp = 0, lastOsd = 0;             // of the picture shown last
    bool keySet = false;
    bool encryptNotified = false;
    // The last block refused for a full buffer, until it is offered again or another comes.
    std::vector<uint8_t> refusedBlock;
    bool refusedPending = false;
    // settings
    int openMode = 0, timerType = 0, timerFlag = 0, engine = 0, rotation = 0, displayBuf = 0, syncGroup = -1;
    int frameType = 0, region[4] = {}, srType = 0, posEnabled = 0;
    int privType = 0, privValue = 0, privExType = 0, privExSub = 0, privExValue = 0, overlayType = 0, overlayValue = 0;
    // The value last set for each private-data type (1..32), type-16 and type-32 sub-type
    // (bits) and the type-32 overlay flag, for the test control.
    int privByType[6] = {}, privEx16[4] = {}, privEx32[3] = {}, overlay32 = 0;
    unsigned int volume = 0x7FFF;
    // fisheye
    bool fec = false;
    SubPort subs[KINET_MAX_SUBPORTS];
    int currentPtz = -1;
    int outlineMode = 0;
    int scan[6] = {};

    // Callbacks: guarded by cbLock, which the render thread holds while it calls them, so a
    // setter returns only once no call of the old callback is running (re-entrant, so a
    // callback may change callbacks of its own port).
    std::recursive_mutex cbLock;
    std::atomic<bool> stopCallbacks{false};
    KINET_DISPLAY_CB display = nullptr;
    KINET_DRAW_CB draw = nullptr;
    void* drawUser = nullptr;
    KINET_ADDITION_CB addition = nullptr;
    int additionType = 0;
    void* additionUser = nullptr;
    KINET_ENCRYPT_TYPE_CB encrypt = nullptr;
    void* encryptUser = nullptr;

    std::atomic<int> error{KINET_NOERROR};
};

struct Library {
    Port ports[KINET_MAX_PORTS];
    std::mutex portAlloc; // orders the round-robin hand-out
    int nextPort = 0;
    std::atomic<int> globalError{KINET_NOERROR};
    std::atomic<int> soundPort{-1};
    std::atomic<int> renderThreads{0};
    std::mutex threadsLock; // with threadsEnded: tells waiters that a render thread ended
    std::condition_variable threadsEnded;
    Library() { vidora::PrepareFfmpeg(); }
    ~Library();
};

Library g_lib;

bool ValidPort(int port) { return port >= 0 && port < KINET_MAX_PORTS; }

// Input counts for the test control; counting-only mode takes blocks without buffering them.
struct InputCounts {
    std::atomic<bool> countOnly{false};
    std::atomic<long long> blocks{0}, bytes{0}, refused{0}, abandoned{0};
    void Clear()
    {
        blocks.store(0);
        bytes.store(0);
        refused.store(0);
        abandoned.store(0);
    }
};
InputCounts g_input;

// The input trace for the test control: arrival time and first bytes of fed blocks.
struct InputTrace {
    std::atomic<int> max{0};
    std::mutex lock;
    std::vector<VIDORA_TEST_INPUT_EVENT> events;
    void Add(int port, const unsigned char* data, int length)
    {
        if (max.load(std::memory_order_relaxed) <= 0)
            return;
        VIDORA_TEST_INPUT_EVENT e{};
        e.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
        e.port = port;
        e.length = length;
        if (data && length > 0)
            std::memcpy(e.head, data, std::min<size_t>(sizeof e.head, static_cast<size_t>(length)));
        std::lock_guard<std::mutex> g(lock);
        if (events.size() < static_cast<size_t>(max.load()))
            events.push_back(e);
    }
};
InputTrace g_trace;

// A refused block that was not offered again was given up by the feeder (port lock held).
void SettleRefused(Port& p)
{
    if (p.refusedPending)
        g_input.abandoned.fetch_add(1, std::memory_order_relaxed);
    p.refusedPending = false;
}

void SetError(int port, int code)
{
    if (ValidPort(port))
        g_lib.ports[port].error.store(code);
    else
        g_lib.globalError.store(code);
}

// A scripted answer for this call, when the test control asked for one.
template <class R>
bool Scripted(int fn, int port, R* answer)
{
    CallRecord& r = g_calls[fn];
    if (r.scriptTimes.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> g(r.m);
    int times = r.scriptTimes.load();
    if (times == 0)
        return false;
    if (times > 0)
        r.scriptTimes.store(times - 1);
    SetError(port, r.scriptError);
    *answer = static_cast<R>(r.scriptAnswer);
    return true;
}

#define KINET_ENTER(name, port, ...)                \
    Record(kFn_##name, __VA_ARGS__);                \
    {                                               \
        int scripted_ = 0;                          \
        if (Scripted(kFn_##name, port, &scripted_)) \
            return scripted_;                       \
    }

// Fails the call with code on port.
int Fail(int port, int code)
{
    SetError(port, code);
    return 0;
}

// The port when it is handed out, else null with the error set.
Port* Handed(int port, std::unique_lock<std::mutex>& lock)
{
    if (!ValidPort(port)) {
        SetError(port, KINET_ERR_PORT);
        return nullptr;
    }
    Port& p = g_lib.ports[port];
    lock = std::unique_lock<std::mutex>(p.m);
    if (!p.handedOut) {
        SetError(port, KINET_ERR_PORT);
        lock.unlock();
        return nullptr;
    }
    return &p;
}

// The port when a stream is open on it, else null with the error set.
Port* Opened(int port, std::unique_lock<std::mutex>& lock)
{
    Port* p = Handed(port, lock);
    if (p && !p->open) {
        SetError(port, KINET_ERR_ORDER);
        lock.unlock();
        return nullptr;
    }
    return p;
}

// Runs body(port record) on the port that find gives (Handed, Opened or Fisheye), under its
// lock; 0 when there is none (find has set the error).
template <class Find, class Body>
auto OnPort(int port, Find find, Body&& body) -> decltype(body(std::declval<Port&>()))
{
    std::unique_lock<std::mutex> lock;
    Port* p = find(port, lock);
    if (!p)
        return {};
    return body(*p);
}

// As OnPort, for a body that also needs the port's lock: body(port record, lock).
template <class Find, class Body>
int OnPortLocked(int port, Find find, Body&& body)
{
    std::unique_lock<std::mutex> lock;
    Port* p = find(port, lock);
    return p ? body(*p, lock) : 0;
}

// ---- source buffer --------------------------------------------------------------------------

void PushUnit(Port& p, std::vector<uint8_t>&& unit) { p.units.push_back(std::move(unit)); }

// Access units that the depacketizer completes go into the source buffer as frames of the
// stand-ins' layout, so that the render thread takes them like any other frame. RTP carries
// no decode time: the frame's decode time says "not known" by being the presentation time.
class RtpFrames : public kvmedia::AccessUnitSink {
public:
    explicit RtpFrames(Port& p) : m_p(p) {}
    void OnAccessUnit(const uint8_t* au, size_t n, uint32_t stampMs, bool) override
    {
        std::vector<uint8_t> frame(KV_FRAME_HEAD_SIZE + n);
        KvMakeFrameHead(frame.data(), static_cast<uint32_t>(n), stampMs, 0, stampMs);
        std::memcpy(frame.data() + KV_FRAME_HEAD_SIZE, au, n);
        m_p.used += frame.size();
        PushUnit(m_p, std::move(frame));
    }

private:
    Port& m_p;
};

// A block of an RTP-form stream: depacketized into the buffer. False when the stream is of the
// frame form or the block is not RTP; the caller then keeps the block as it is.
bool PushRtp(Port& p, const uint8_t* data, size_t length)
{
    if (p.info.form != KV_FORM_RTP)
        return false;
    if (!p.depay)
        p.depay = std::make_unique<kvmedia::RtpDepacketizer>(
            kvmedia::CodecOfHead(p.info.codec), std::min<size_t>(static_cast<size_t>(p.bufSize), KV_FRAME_MAX_PAYLOAD));
    RtpFrames sink(p);
    return p.depay->Push(data, length, sink);
}

bool IsFrameHead(const uint8_t* q, size_t n)
{
    return n >= KV_FRAME_HEAD_SIZE && std::memcmp(q, KV_FRAME_MAGIC, 4) == 0 &&
           KvGetLe32(q + 4) <= KV_FRAME_MAX_PAYLOAD;
}

// Whole frames of a block become units; the rest of a block that holds no frame there is one
// unit; a frame that does not complete in it waits as the partial one.
void SplitBlock(Port& p, const uint8_t* d, size_t n)
{
    while (n > 0) {
        if (IsFrameHead(d, n)) {
            const size_t total = KV_FRAME_HEAD_SIZE + KvGetLe32(d + 4);
            if (n < total)
                break;
            PushUnit(p, std::vector<uint8_t>(d, d + total));
            d += total;
            n -= total;
            continue;
        }
        if (n >= KV_FRAME_HEAD_SIZE || std::memcmp(d, KV_FRAME_MAGIC, std::min<size_t>(4, n)) != 0) {
            PushUnit(p, std::vector<uint8_t>(d, d + n));
            return;
        }
        break; // the start of a frame head
    }
    p.partial.assign(d, d + n);
}

// A partial frame that cannot complete (the input ended, or the buffer cannot hold it) is taken
// as far as it goes.
void SettlePartial(Port& p)
{
    if (p.partial.empty())
        return;
    bool stuck = p.inputEnded || p.used >= static_cast<size_t>(p.bufSize);
    if (!stuck && p.partial.size() >= KV_FRAME_HEAD_SIZE)
        stuck = KV_FRAME_HEAD_SIZE + static_cast<uint64_t>(KvGetLe32(p.partial.data() + 4)) >
                static_cast<uint64_t>(p.bufSize);
    if (stuck) {
        PushUnit(p, std::move(p.partial));
        p.partial.clear();
    }
}

// Takes a fed block into the source buffer (the caller counts its bytes in used).
void Absorb(Port& p, const uint8_t* d, size_t n)
{
    std::vector<uint8_t>& f = p.partial;
    while (!f.empty() && n > 0) {
        if (f.size() < KV_FRAME_HEAD_SIZE) {
            const size_t k = std::min(n, KV_FRAME_HEAD_SIZE - f.size());
            f.insert(f.end(), d, d + k);
            d += k;
            n -= k;
            if (std::memcmp(f.data(), KV_FRAME_MAGIC, std::min<size_t>(4, f.size())) != 0 ||
                (f.size() == KV_FRAME_HEAD_SIZE && !IsFrameHead(f.data(), f.size()))) {
                // No frame after all: it and the rest of the block are one unit.
                f.insert(f.end(), d, d + n);
                n = 0;
                PushUnit(p, std::move(f));
                f.clear();
            }
            continue;
        }
        const size_t total = KV_FRAME_HEAD_SIZE + KvGetLe32(f.data() + 4);
        const size_t k = std::min(n, total - f.size());
        f.insert(f.end(), d, d + k);
        d += k;
        n -= k;
        if (f.size() == total) {
            PushUnit(p, std::move(f));
            f.clear();
        }
    }
    if (n > 0)
        SplitBlock(p, d, n);
    SettlePartial(p);
}

std::vector<uint8_t> TakeUnit(Port& p)
{
    std::vector<uint8_t> u = std::move(p.units.front());
    p.units.pop_front();
    p.used -= u.size();
    return u;
}

bool Framed(const std::vector<uint8_t>& u)
{
    return u.size() >= KV_FRAME_HEAD_SIZE && std::memcmp(u.data(), KV_FRAME_MAGIC, 4) == 0;
}

// Whether a unit goes to the decoder: an access unit of a codec we decode.
bool Decodable(const std::vector<uint8_t>& u, int codec)
{
    const size_t off = Framed(u) ? KV_FRAME_HEAD_SIZE : 0;
    return (codec == KV_CODEC_H264 || codec == KV_CODEC_H265) &&
           kvmedia::StartsWithStartCode(u.data() + off, u.size() - off);
}

// ---- render thread --------------------------------------------------------------------------

// Decoded pictures waiting to be shown, at most (more come only at the end of the input, or
// while a live stream drops pictures).
constexpr size_t kMaxReady = 4;
// A time stamp step back by at most this is a picture shown out of its order; further back,
// or forward by more than kMaxStampStepMs, the stream jumped.
constexpr int64_t kMaxReorderMs = 1000;
// Live streams: from this much waiting (in frame intervals) pictures come faster, by
// kCatchUpFactor, until no more than kLiveSettledMs wait; beyond kLiveDropMs pictures are
// dropped down to kLiveCatchUpMs. So neither a sender's clock that runs fast nor a burst after a
// gap leaves the picture behind for good.
constexpr double kLiveCatchUpMs = 120, kLiveSettledMs = 40, kLiveDropMs = 1000, kCatchUpFactor = 0.8;
// Units looked at for the picture size before the decoder starts without it.
constexpr int kSizeProbeUnits = 30;

bool Live(const Port& p) { return p.timerType == 2 && p.openMode != 1; }

// One thing to show: a decoded picture, or a frame that holds none.
struct Item {
    vidora::Picture picture;
    std::vector<uint8_t> bytes; // the frame it came from (head included)
    int64_t pts = vidora::kNoTime;
    uint32_t osd = 0;
};

// What the callbacks of one shown frame need, copied under the port's lock.
struct ShownFrame {
    Item item;
    uint32_t stamp = 0;
    int width = 0, height = 0;
    void* wnd = nullptr;
    bool askKey = false;
    int encryptType = 0;
    bool keySet = false;
    bool subUsed[KINET_MAX_SUBPORTS] = {};
    void* subWnd[KINET_MAX_SUBPORTS] = {};
};

void RunCallbacks(int port, Port& p, ShownFrame& f, std::vector<uint8_t>* planes)
{
    std::lock_guard<std::recursive_mutex> cb(p.cbLock);
    auto stopped = [&] { return p.stopCallbacks.load(); };
    if (f.askKey && p.encrypt && !stopped()) {
        KINET_ENCRYPT_INFO info{f.encryptType, 0, f.keySet ? 1 : 0, 0};
        p.encrypt(port, &info, p.encryptUser, 0);
    }
    std::vector<uint8_t>& bytes = f.item.bytes;
    if (p.display && !stopped()) {
        const vidora::Picture& pic = f.item.picture;
        if (!pic.Empty()) {
            pic.PackI420(planes);
            p.display(port, reinterpret_cast<char*>(planes->data()), static_cast<int>(planes->size()), pic.Width(),
                      pic.Height(), static_cast<int>(f.stamp), KINET_DISPLAY_I420, nullptr);
        } else {
            p.display(port, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), f.width, f.height,
                      static_cast<int>(f.stamp), KINET_DISPLAY_RAW, nullptr);
        }
    }
    if (p.draw && !stopped())
        p.draw(port, f.wnd, p.drawUser);
    if (p.addition && !stopped()) {
        KINET_ADDITION_DATA d{p.additionType, static_cast<int>(bytes.size()), bytes.data(), f.stamp, 0};
        p.addition(port, &d, p.additionUser);
    }
    for (int i = 0; i < KINET_MAX_SUBPORTS; ++i) {
        // Sub-port callbacks are changed only under the callback lock.
        if (f.subUsed[i] && p.subs[i].cb && !stopped())
            p.subs[i].cb(i, f.subWnd[i], p.subs[i].user);
    }
}

// Frame time stamps as 64-bit times, in the order the frames come: a 32-bit stamp that wraps
// goes on counting.
class Unwrap {
public:
    int64_t operator()(uint32_t v)
    {
        m_last = m_have ? m_last + static_cast<int32_t>(v - m_lastRaw) : static_cast<int64_t>(v);
        m_have = true;
        m_lastRaw = v;
        return m_last;
    }
    void Reset() { m_have = false; }

private:
    bool m_have = false;
    uint32_t m_lastRaw = 0;
    int64_t m_last = 0;
};

// The presentation time of a framed unit, and its decode time (kNoTime when it equals it).
void UnitTimes(const std::vector<uint8_t>& u, Unwrap& unwrap, int64_t* pts, int64_t* dts)
{
    *pts = *dts = vidora::kNoTime;
    if (!Framed(u))
        return;
    const uint32_t p = KvGetLe32(u.data() + 8), d = KvGetLe32(u.data() + 16);
    *pts = unwrap(p);
    if (d != p)
        *dts = *pts - static_cast<int32_t>(p - d);
}

// The render thread's decoder and the pictures it has completed but not shown yet. Only the
// render thread touches it; it ends with the thread.
struct RenderDecoder {
    std::unique_ptr<vidora::Decoder> dec;
    std::unique_ptr<vidora::SizeProbe> probe;
    std::vector<uint8_t> heldSets; // parameter sets seen before the decoder started
    int probed = 0;
    std::deque<Item> ready;    // decoded, in presentation order
    std::deque<Item> inflight; // in the decoder: each frame's bytes and on-screen time
    Unwrap unwrap;
    unsigned gen = 0;
    bool fed = false; // data went in since the last drain
    int threads = 0;

    // The decoder starts once the picture size is known: from the stream's parameter sets,
    // else the head's; a stream that tells neither starts after some units anyway.
    bool Start(kvmedia::Codec c, const uint8_t* au, size_t n, int headWidth, int headHeight)
    {
        if (!probe)
            probe = std::make_unique<vidora::SizeProbe>(c);
        std::vector<uint8_t> sets = kvmedia::ParameterSets(c, au, n);
        int w = 0, h = 0;
        if (!probe->Size(au, n, &w, &h)) {
            if (!sets.empty())
                heldSets = std::move(sets);
            if (headWidth > 0 && headHeight > 0) {
                w = headWidth;
                h = headHeight;
            } else if (++probed < kSizeProbeUnits) {
                return false;
            }
        }
        threads = vidora::DecoderThreadsFor(w, h);
        dec = std::make_unique<vidora::Decoder>(c, threads);
        probe.reset();
        // Parameter sets that came in units of their own go first.
        if (!heldSets.empty() && sets.empty()) {
            std::deque<vidora::Picture> none;
            dec->Decode(heldSets.data(), heldSets.size(), vidora::kNoTime, vidora::kNoTime, &none);
        }
        heldSets.clear();
        return true;
    }

    // Decodes a unit that Decodable accepted.
    void Decode(std::vector<uint8_t>&& unit, int codec, int headWidth, int headHeight)
    {
        Item rec;
        int64_t dts = vidora::kNoTime;
        UnitTimes(unit, unwrap, &rec.pts, &dts);
        const size_t off = Framed(unit) ? KV_FRAME_HEAD_SIZE : 0;
        if (off)
            rec.osd = KvGetLe32(unit.data() + 12);
        rec.bytes = std::move(unit);
        const uint8_t* au = rec.bytes.data() + off;
        const size_t n = rec.bytes.size() - off;
        try {
            if (!dec && !Start(kvmedia::CodecOfHead(codec), au, n, headWidth, headHeight))
                return;
            std::deque<vidora::Picture> out;
            dec->Decode(au, n, rec.pts, dts, &out);
            fed = true;
            inflight.push_back(std::move(rec));
            if (inflight.size() > 32) // pictures the decoder dropped
                inflight.pop_front();
            Collect(&out);
        } catch (const std::bad_alloc&) {
            // consumed without a picture
        }
    }
    // Each picture gets the frame it came from: the one of its presentation time.
    void Collect(std::deque<vidora::Picture>* out)
    {
        for (vidora::Picture& pic : *out) {
            Item it;
            it.pts = pic.PtsMs();
            auto from = std::find_if(inflight.begin(), inflight.end(), [&](const Item& r) { return r.pts == it.pts; });
            if (from != inflight.end()) {
                it.bytes = std::move(from->bytes);
                it.osd = from->osd;
                inflight.erase(from);
            }
            it.picture = std::move(pic);
            ready.push_back(std::move(it));
        }
    }
    void Drain()
    {
        if (dec) {
            std::deque<vidora::Picture> out;
            dec->Drain(&out);
            Collect(&out);
        }
        fed = false;
    }
    void Restart(unsigned newGen)
    {
        ready.clear();
        inflight.clear();
        if (dec)
            dec->Flush();
        fed = false;
        unwrap.Reset();
        gen = newGen;
    }
};

// When each picture is due on our clock: its presentation time after the one of an anchor
// picture, divided by the speed. Steps that are no time (no stamps, equal stamps) or a jump
// take the frame interval and anchor anew.
struct Schedule {
    bool haveLast = false;
    double lastDue = 0;
    int64_t lastPts = vidora::kNoTime;
    double anchorDue = 0;
    int64_t anchorPts = vidora::kNoTime;
    double stepMs = 0; // the last step between two pictures that came in order
    bool catchingUp = false;

    double Interval(const Port& p) const
    {
        if (p.info.frameRate > 0)
            return 1000.0 / p.info.frameRate;
        return stepMs > 0 ? stepMs : 1000.0 / kDefaultRate;
    }

    // The due time of the next picture (port lock held). waiting: pictures and frames waiting
    // behind it; starved: nothing was there to show before it came.
    double Due(Port& p, int64_t pts, double now, bool starved, size_t waiting)
    {
        const double speed = static_cast<double>(p.speed);
        const double iv = Interval(p);
        if (p.rebase || !haveLast) {
            const double due = p.rebase && !starved ? std::min(now, p.rebaseAt) : now;
            p.rebase = p.reanchor = false;
            catchingUp = false;
            return Anchor(due, pts);
        }
        if (p.reanchor) { // later pictures at the new speed
            p.reanchor = false;
            anchorDue = lastDue;
            anchorPts = lastPts;
        }
        const bool timed = pts != vidora::kNoTime && lastPts != vidora::kNoTime && anchorPts != vidora::kNoTime;
        const int64_t step = timed ? pts - lastPts : 0;
        double due;
        bool anchor = false;
        if (step > 0 && step <= static_cast<int64_t>(kMaxStampStepMs)) {
            due = std::max(lastDue, anchorDue + static_cast<double>(pts - anchorPts) / speed);
        } else if (step < 0 && step >= -kMaxReorderMs) {
            due = std::max(lastDue, anchorDue + static_cast<double>(pts - anchorPts) / speed);
        } else {
            due = lastDue + iv / speed;
            anchor = true;
        }
        // Data back after a gap: a picture that came after its time is shown now, without a
        // burst for the ones that were not there; one that came in time keeps its place.
        if (starved && due < now) {
            due = now;
            anchor = true;
        }
        if (Live(p)) {
            const double waitingMs = static_cast<double>(waiting) * iv;
            if (waitingMs > kLiveDropMs) {
                p.skip = waiting - static_cast<size_t>(kLiveCatchUpMs / iv);
                return -1;
            }
            if (waitingMs >= kLiveCatchUpMs)
                catchingUp = true;
            else if (waitingMs <= kLiveSettledMs)
                catchingUp = false;
            if (catchingUp && due > lastDue) {
                due = lastDue + (due - lastDue) * kCatchUpFactor;
                anchor = true;
            }
        }
        return anchor ? Anchor(due, pts) : due;
    }
    double Anchor(double due, int64_t pts)
    {
        anchorDue = due;
        anchorPts = pts;
        return due;
    }
    void Shown(double due, int64_t pts)
    {
        if (haveLast && pts != vidora::kNoTime && lastPts != vidora::kNoTime && pts > lastPts &&
            pts - lastPts <= static_cast<int64_t>(kMaxStampStepMs))
            stepMs = static_cast<double>(pts - lastPts);
        haveLast = true;
        lastDue = due;
        lastPts = pts;
    }
};

void Publish(Port& p, const RenderDecoder& rd, bool busy)
{
    p.ready = static_cast<int>(rd.ready.size());
    p.displayPending = p.ready + (busy ? 1 : 0);
    p.decodeThreads = rd.threads;
    p.decoderHolds = rd.fed && rd.gen == p.resetGen;
}

void RenderLoop(int port)
{
    Port& p = g_lib.ports[port];
    std::unique_lock<std::mutex> lock(p.m);
    RenderDecoder rd;
    rd.gen = p.resetGen;
    Schedule sched;
    std::vector<uint8_t> planes; // the display callback's picture buffer, reused
    bool starved = false;
    while (!p.renderStop) {
        if (rd.gen != p.resetGen) {
            rd.Restart(p.resetGen);
            p.rebase = true;
            p.rebaseAt = static_cast<double>(NowMs());
            p.dueKnown = false;
            p.skip = 0;
            Publish(p, rd, false);
        }
        const long long gen = g_clockGen.load();
        const long long now = NowMs();
        const int codec = p.info.codec;
        // A live stream drops what waits too long (decoded first: later pictures need it).
        if (p.skip > 0 && !rd.ready.empty()) {
            rd.ready.pop_front();
            --p.skip;
            ++p.skipped;
            Publish(p, rd, false);
            continue;
        }
        // Decoding runs ahead of the schedule, a few pictures at most, outside the port's
        // lock: the feeder is never held up by it.
        if (!p.units.empty() && (rd.ready.size() < kMaxReady || p.skip > 0) && Decodable(p.units.front(), codec)) {
            std::vector<uint8_t> unit = TakeUnit(p);
            const int w = p.info.width, h = p.info.height;
            Publish(p, rd, true);
            lock.unlock();
            rd.Decode(std::move(unit), codec, w, h);
            lock.lock();
            Publish(p, rd, false);
            p.cv.notify_all();
            continue;
        }
        // After the end of the input the decoder gives up the pictures it still holds.
        if (p.units.empty() && p.inputEnded && rd.fed) {
            Publish(p, rd, true);
            lock.unlock();
            rd.Drain();
            lock.lock();
            Publish(p, rd, false);
            p.cv.notify_all();
            continue;
        }
        if (p.skip > 0) {
            if (rd.ready.empty() && !p.units.empty()) { // a frame that holds no picture
                int64_t pts = 0, dts = 0;
                UnitTimes(TakeUnit(p), rd.unwrap, &pts, &dts);
                --p.skip;
                ++p.skipped;
                continue;
            }
            p.skip = 0;
        }
        const bool fromReady = !rd.ready.empty();
        const bool haveItem = fromReady || !p.units.empty();
        const bool stepping = p.single;
        const bool mayShow = haveItem && !p.paused && (!stepping || p.singleSteps > 0);
        if (!haveItem)
            starved = true;
        if (mayShow && !p.dueKnown && !stepping) {
            int64_t pts = vidora::kNoTime;
            if (fromReady) {
                pts = rd.ready.front().pts;
            } else if (Framed(p.units.front())) {
                Unwrap peek = rd.unwrap; // taken for real when shown
                pts = peek(KvGetLe32(p.units.front().data() + 8));
            }
            const size_t waiting = rd.ready.size() + p.units.size() - 1;
            const double due = sched.Due(p, pts, static_cast<double>(now), starved, waiting);
            if (p.skip > 0) {
                p.rebase = true; // the picture after the dropped ones is shown at once
                p.rebaseAt = static_cast<double>(now);
                continue;
            }
            p.nextDue = due;
            p.dueKnown = true;
        }
        if (!mayShow || (!stepping && now < p.nextDue)) {
            p.idle = true;
            p.idleGen = gen;
            p.cv.notify_all();
            // Every change that can make a frame showable notifies; only a frame due later on
            // the real clock needs a timed wait.
            if (mayShow && !g_manualClock.load())
                p.cv.wait_for(
                    lock, std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(p.nextDue) - now)));
            else
                p.cv.wait(lock);
            continue;
        }
        p.idle = false;
        ShownFrame f;
        if (fromReady) {
            f.item = std::move(rd.ready.front());
            rd.ready.pop_front();
        } else {
            f.item.bytes = TakeUnit(p);
            int64_t dts = 0;
            UnitTimes(f.item.bytes, rd.unwrap, &f.item.pts, &dts);
            if (Framed(f.item.bytes))
                f.item.osd = KvGetLe32(f.item.bytes.data() + 12);
        }
        if (stepping) {
            --p.singleSteps;
            sched.Shown(static_cast<double>(now), f.item.pts);
        } else {
            sched.Shown(p.nextDue, f.item.pts);
        }
        p.dueKnown = false;
        starved = false;
        const int rate = p.info.frameRate > 0 ? p.info.frameRate : kDefaultRate;
        f.stamp = f.item.pts != vidora::kNoTime ? static_cast<uint32_t>(f.item.pts)
                                                : static_cast<uint32_t>(p.frames * 1000 / rate);
        p.lastStamp = f.stamp;
        p.lastOsd = f.item.osd;
        f.askKey = p.info.encrypt != 0 && !p.encryptNotified;
        if (f.askKey)
            p.encryptNotified = true;
        f.encryptType = p.info.encrypt;
        f.keySet = p.keySet;
        f.width = p.info.width;
        f.height = p.info.height;
        f.wnd = p.wnd;
        for (int i = 0; i < KINET_MAX_SUBPORTS; ++i) {
            f.subUsed[i] = p.subs[i].used;
            f.subWnd[i] = p.subs[i].wnd;
        }
        // The picture is the port's picture from its display callback on: a snapshot or size
        // asked for from there is of it.
        if (!f.item.picture.Empty())
            p.lastPicture = f.item.picture;
        Publish(p, rd, true);
        lock.unlock();
        RunCallbacks(port, p, f, &planes);
        lock.lock();
        if (p.renderStop) // stopped or closed from a callback: nothing more is kept
            break;
        if (!f.item.picture.Empty()) {
            ++p.pictures;
        } else {
            p.lastFrame = std::move(f.item.bytes);
        }
        ++p.frames;
        Publish(p, rd, false);
        p.cv.notify_all();
    }
    p.idle = false;
    p.decoderHolds = false;
    p.displayPending = p.ready = 0;
    lock.unlock();
    rd = RenderDecoder{}; // the decoder and its pictures go with the thread
    lock.lock();
    g_lib.renderThreads.fetch_sub(1);
    p.renderDone = true;
    p.cv.notify_all();
    lock.unlock();
    std::lock_guard<std::mutex> ended(g_lib.threadsLock);
    g_lib.threadsEnded.notify_all();
}

// Ends the render thread of a port (lock held). Joins it unless called on that thread, which
// then ends after its current callback; a later stop, hand-out or the unload joins it.
void StopRender(Port& p, std::unique_lock<std::mutex>& lock)
{
    p.playing = false;
    p.paused = p.single = p.reverse = false;
    if (!p.render.joinable())
        return;
    p.renderStop = true;
    p.stopCallbacks.store(true);
    p.cv.notify_all();
    if (p.renderId == std::this_thread::get_id())
        return;
    std::thread t = std::move(p.render);
    lock.unlock();
    t.join();
    lock.lock();
}

void CloseStreamLocked(Port& p, int port, std::unique_lock<std::mutex>& lock)
{
    StopRender(p, lock);
    SettleRefused(p);
    p.open = false;
    p.units.clear();
    p.partial.clear();
    p.used = 0;
    p.inputEnded = false;
    p.lastPicture = vidora::Picture();
    p.lastFrame.clear();
    p.depay.reset();
    ++p.resetGen;
    p.fec = false;
    for (auto& s : p.subs)
        s = SubPort{};
    p.currentPtz = -1;
    int expected = port;
    g_lib.soundPort.compare_exchange_strong(expected, -1);
}

void ClearCallbacks(Port& p)
{
    std::lock_guard<std::recursive_mutex> cb(p.cbLock);
    p.display = nullptr;
    p.draw = nullptr;
    p.drawUser = nullptr;
    p.addition = nullptr;
    p.additionUser = nullptr;
    p.encrypt = nullptr;
    p.encryptUser = nullptr;
}

void FreePortLocked(Port& p, int port, std::unique_lock<std::mutex>& lock)
{
    CloseStreamLocked(p, port, lock);
    p.handedOut = false;
}

Library::~Library()
{
    // The library is being unloaded: no render thread may outlive its code.
    for (int i = 0; i < KINET_MAX_PORTS; ++i) {
        Port& p = ports[i];
        std::unique_lock<std::mutex> lock(p.m);
        StopRender(p, lock);
        if (p.render.joinable()) {
            std::thread t = std::move(p.render);
            lock.unlock();
            if (t.get_id() != std::this_thread::get_id())
                t.join();
            else
                t.detach();
        }
    }
}

// Joins a render thread that ended by a stop from its own callback.
void ReapRender(Port& p, std::unique_lock<std::mutex>& lock)
{
    if (p.render.joinable() && p.renderId != std::this_thread::get_id()) {
        p.renderStop = true;
        p.cv.notify_all();
        std::thread t = std::move(p.render);
        lock.unlock();
        t.join();
        lock.lock();
    }
}

// Picture source: the frame shown last, else the data waiting in the buffer.
bool PictureSource(Port& p, std::vector<uint8_t>* out)
{
    if (!p.lastFrame.empty()) {
        *out = p.lastFrame;
        return true;
    }
    const std::vector<uint8_t>& first = p.units.empty() ? p.partial : p.units.front();
    if (first.empty())
        return false;
    out->assign(first.begin(), first.begin() + static_cast<long>(std::min<size_t>(first.size(), 4096)));
    return true;
}

int WritePicture(int port, Port& p, int kind, int tint, unsigned char* buf, int size, int* picSize, const char* file)
{
    std::vector<uint8_t> pic;
    try {
        std::vector<uint8_t> rgb;
        int w = p.info.width, h = p.info.height;
        if (!p.lastPicture.Empty()) {
            // The decoded picture shown last, converted from YUV.
            w = p.lastPicture.Width();
            h = p.lastPicture.Height();
            rgb = p.lastPicture.ToRgb();
        } else {
            // Data that holds no picture is drawn at the head's size; without one, there is
            // no size to draw at.
            std::vector<uint8_t> src;
            if (w <= 0 || h <= 0 || !PictureSource(p, &src))
                return Fail(port, KINET_ERR_NO_PICTURE);
            rgb = vidora::DrawPicture(src, w, h, tint);
        }
        if (rgb.empty())
            return Fail(port, KINET_ERR_ALLOC);
        pic = kind == KINET_PICTURE_JPEG ? vidora::EncodeJpeg(rgb, w, h) : vidora::EncodeBmp(rgb, w, h);
    } catch (const std::bad_alloc&) {
        return Fail(port, KINET_ERR_ALLOC);
    }
    if (pic.empty())
        return Fail(port, KINET_ERR_ALLOC);
    if (file) {
        FILE* f = std::fopen(file, "wb");
        if (!f)
            return Fail(port, KINET_ERR_FILE);
        const bool ok = std::fwrite(pic.data(), 1, pic.size(), f) == pic.size();
        if (std::fclose(f) != 0 || !ok)
            return Fail(port, KINET_ERR_FILE);
        return 1;
    }
    if (picSize)
        *picSize = static_cast<int>(pic.size());
    if (static_cast<size_t>(size) < pic.size())
        return Fail(port, KINET_ERR_BUF_TOO_SMALL);
    std::memcpy(buf, pic.data(), pic.size());
    return 1;
}

} // namespace

// ---- exports --------------------------------------------------------------------------------

#define KINET_DECLARE_EXPORT(ret, name, args) KINET_EXPORT ret KINET_CALL Kinet_##name args;
KINET_FUNCTIONS(KINET_DECLARE_EXPORT)
#undef KINET_DECLARE_EXPORT

KINET_EXPORT int Kinet_GetPort(int* port)
{
    KINET_ENTER(GetPort, -1, port);
    if (!port)
        return Fail(-1, KINET_ERR_PARAMETER);
    std::lock_guard<std::mutex> alloc(g_lib.portAlloc);
    for (int i = 0; i < KINET_MAX_PORTS; ++i) {
        const int n = (g_lib.nextPort + i) % KINET_MAX_PORTS;
        Port& p = g_lib.ports[n];
        std::unique_lock<std::mutex> lock(p.m);
        if (p.handedOut)
            continue;
        // A port whose render thread stopped itself is handed out once that thread has left
        // its loop (the join is then immediate); until then another port is taken.
        if (p.render.joinable()) {
            if (!p.renderDone || p.renderId == std::this_thread::get_id())
                continue;
            p.render.join();
        }
        p.handedOut = true;
        p.open = false;
        p.error.store(KINET_NOERROR);
        p.keySet = false;
        p.openMode = p.timerType = p.timerFlag = p.engine = p.rotation = p.displayBuf = 0;
        p.syncGroup = -1;
        p.frameType = 0;
        p.volume = 0x7FFF;
        p.wnd = nullptr;
        std::fill(std::begin(p.privByType), std::end(p.privByType), 0);
        std::fill(std::begin(p.privEx16), std::end(p.privEx16), 0);
        std::fill(std::begin(p.privEx32), std::end(p.privEx32), 0);
        p.overlay32 = 0;
        // The callbacks were cleared when the port was freed.
        g_lib.nextPort = (n + 1) % KINET_MAX_PORTS;
        *port = n;
        return 1;
    }
    return Fail(-1, KINET_ERR_NO_FREE_PORT);
}

KINET_EXPORT int Kinet_FreePort(int port)
{
    KINET_ENTER(FreePort, port, port);
    return OnPortLocked(port, Handed, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        FreePortLocked(p, port, lock);
        lock.unlock();
        ClearCallbacks(p);
        return 1;
    });
}

KINET_EXPORT int Kinet_OpenStream(int port, const unsigned char* head, int headLen, int bufSize)
{
    KINET_ENTER(OpenStream, port, port, head, headLen, bufSize);
    return OnPortLocked(port, Handed, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        if (p.open)
            return Fail(port, KINET_ERR_ORDER);
        if (!head || headLen <= 0 || bufSize <= 0 || bufSize > kMaxBufSize)
            return Fail(port, KINET_ERR_PARAMETER);
        ReapRender(p, lock);
        KV_STREAM_HEAD_INFO info{
            KV_CODEC_H264, kDefaultWidth, kDefaultHeight, kDefaultRate, 0, 0, 0, KV_FORM_FRAMES, 0, 0};
        p.headKnown = KvParseStreamHead(head, headLen, &info) != 0;
        p.info = info;
        p.bufSize = bufSize;
        p.units.clear();
        p.partial.clear();
        p.used = 0;
        p.inputEnded = false;
        p.frames = 0;
        p.skipped = 0;
        p.skip = 0;
        p.pictures = 0;
        p.decodeThreads = 0;
        p.lastFrame.clear();
        p.lastPicture = vidora::Picture();
        p.depay.reset();
        ++p.resetGen;
        p.lastStamp = p.lastOsd = 0;
        p.displayPending = p.ready = 0;
        p.open = true;
        return 1;
    });
}

KINET_EXPORT int Kinet_CloseStream(int port)
{
    KINET_ENTER(CloseStream, port, port);
    return OnPortLocked(port, Opened, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        CloseStreamLocked(p, port, lock);
        return 1;
    });
}

// Stores value at the index of the single bit of key among count bits (other keys: nothing).
static void KeepByBit(int* values, int count, int key, int value)
{
    for (int i = 0; i < count; ++i)
        if (key == (1 << i))
            values[i] = value;
}

// Setters of plain values that need a handed-out port.
#define KINET_SETTER(name, params, args, body)          \
    KINET_EXPORT int Kinet_##name params                \
    {                                                   \
        KINET_ENTER(name, port, args);                  \
        return OnPort(port, Handed, [&](Port& record) { \
            Port* p = &record;                          \
            body;                                       \
            return 1;                                   \
        });                                             \
    }

#define ARGS(...) __VA_ARGS__
KINET_SETTER(SetStreamOpenMode, (int port, int mode), ARGS(port, mode), p->openMode = mode)
KINET_SETTER(SetTimerType, (int port, int timerType, int flag), ARGS(port, timerType, flag),
             (p->timerType = timerType, p->timerFlag = flag))
KINET_SETTER(SetDecodeEngineEx, (int port, int engine), ARGS(port, engine), p->engine = engine)
KINET_SETTER(SR_Rotate, (int port, int rotation), ARGS(port, rotation), p->rotation = rotation)
KINET_SETTER(SetSycGroup, (int port, int group), ARGS(port, group), p->syncGroup = group)
KINET_SETTER(SetDecodeFrameType, (int port, int frameType), ARGS(port, frameType), p->frameType = frameType)
KINET_SETTER(SetDisplayRegion, (int port, int a, int b, int c, int d), ARGS(port, a, b, c, d),
             (p->region[0] = a, p->region[1] = b, p->region[2] = c, p->region[3] = d))
KINET_SETTER(RenderPrivateData, (int port, int type, int value), ARGS(port, type, value),
             (p->privType = type, p->privValue = value, KeepByBit(p->privByType, 6, type, value)))
KINET_SETTER(RenderPrivateDataEx, (int port, int type, int subType, int value), ARGS(port, type, subType, value),
             (p->privExType = type, p->privExSub = subType, p->privExValue = value,
              type == 16 ? KeepByBit(p->privEx16, 4, subType, value)
                         : (type == 32 ? KeepByBit(p->privEx32, 3, subType, value) : void())))
KINET_SETTER(SetOverlayPriInfoFlag, (int port, int type, int value), ARGS(port, type, value),
             (p->overlayType = type, p->overlayValue = value, p->overlay32 = type == 32 ? value : p->overlay32))
KINET_SETTER(SetVideoWindow, (int port, int region, void* wnd), ARGS(port, region, wnd), (void)region; p->wnd = wnd)
KINET_SETTER(EnablePOS, (int port, int enable), ARGS(port, enable), p->posEnabled = enable)

// The last key handed to any port, for the test control.
static std::mutex g_lastKeyLock;
static std::vector<unsigned char> g_lastKey;
static int g_lastKeyType = 0;
static int g_lastKeyBits = -1;

KINET_EXPORT int Kinet_SetSecretKey(int port, int keyType, const char* key, int keyLenBits)
{
    KINET_ENTER(SetSecretKey, port, port, keyType, key, keyLenBits);
    return OnPort(port, Handed, [&](Port& p) {
        if (!key || keyLenBits <= 0 || keyLenBits > 4096)
            return Fail(port, KINET_ERR_PARAMETER);
        p.keySet = true;
        {
            std::lock_guard<std::mutex> g(g_lastKeyLock);
            g_lastKey.assign(key, key + keyLenBits / 8);
            g_lastKeyType = keyType;
            g_lastKeyBits = keyLenBits;
        }
        return 1;
    });
}

extern "C" __attribute__((visibility("default"))) int VidoraTest_LastSecretKey(unsigned char* out, int max,
                                                                               int* keyType)
{
    std::lock_guard<std::mutex> g(g_lastKeyLock);
    if (g_lastKeyBits < 0)
        return -1;
    if (out)
        std::memcpy(out, g_lastKey.data(), std::min<size_t>(g_lastKey.size(), max > 0 ? static_cast<size_t>(max) : 0));
    if (keyType)
        *keyType = g_lastKeyType;
    return g_lastKeyBits;
}

KINET_EXPORT int Kinet_SR_SetConfig(int port, int configType, void* config)
{
    KINET_ENTER(SR_SetConfig, port, port, configType, config);
    return OnPort(port, Handed, [&](Port& p) {
        if (!config)
            return Fail(port, KINET_ERR_PARAMETER);
        p.srType = configType;
        return 1;
    });
}

KINET_EXPORT int Kinet_SetDisplayBuf(int port, int count)
{
    KINET_ENTER(SetDisplayBuf, port, port, count);
    return OnPort(port, Handed, [&](Port& p) {
        if (count < 1 || count > 50)
            return Fail(port, KINET_ERR_PARAMETER);
        p.displayBuf = count;
        return 1;
    });
}

KINET_EXPORT int Kinet_Play(int port, void* wnd)
{
    KINET_ENTER(Play, port, port, wnd);
    return OnPortLocked(port, Opened, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        p.wnd = wnd;
        if (p.playing) {
            // Playing already: back to normal play from stepping or pause.
            p.single = false;
            p.paused = false;
            p.singleSteps = 0;
            p.rebase = true;
            p.rebaseAt = static_cast<double>(NowMs());
            p.dueKnown = false;
            p.cv.notify_all();
            return 1;
        }
        ReapRender(p, lock);
        p.playing = true;
        p.paused = p.single = p.reverse = false;
        p.singleSteps = 0;
        p.speed = 1.0f;
        p.rebase = true;
        p.rebaseAt = static_cast<double>(NowMs());
        p.reanchor = false;
        p.dueKnown = false;
        p.renderStop = false;
        p.renderDone = false;
        p.encryptNotified = false;
        p.stopCallbacks.store(false);
        try {
            g_lib.renderThreads.fetch_add(1);
            p.render = std::thread(RenderLoop, port);
            p.renderId = p.render.get_id();
        } catch (...) {
            g_lib.renderThreads.fetch_sub(1);
            p.playing = false;
            return Fail(port, KINET_ERR_ALLOC);
        }
        return 1;
    });
}

KINET_EXPORT int Kinet_InputData(int port, const unsigned char* data, int length)
{
    KINET_ENTER(InputData, port, port, data, length);
    g_trace.Add(port, data, length);
    return OnPort(port, Opened, [&](Port& p) {
        if (data == nullptr && length == -1) {
            if (p.depay) {
                RtpFrames sink(p);
                try {
                    p.depay->Flush(sink);
                } catch (const std::bad_alloc&) {
                    p.depay->Reset();
                }
            }
            SettleRefused(p);
            p.inputEnded = true;
            SettlePartial(p);
            p.idle = false;
            p.cv.notify_all();
            return 1;
        }
        if (!data || length <= 0)
            return Fail(port, KINET_ERR_PARAMETER);
        if (p.inputEnded)
            return Fail(port, KINET_ERR_ORDER);
        const size_t n = static_cast<size_t>(length);
        if (p.refusedPending && !(n == p.refusedBlock.size() && std::memcmp(data, p.refusedBlock.data(), n) == 0))
            SettleRefused(p);
        if (g_input.countOnly.load(std::memory_order_relaxed)) {
            p.refusedPending = false;
            g_input.blocks.fetch_add(1, std::memory_order_relaxed);
            g_input.bytes.fetch_add(length, std::memory_order_relaxed);
            return 1;
        }
        // All or nothing, never waiting: a block that does not fit is refused, except into an
        // empty buffer, which takes a block of any size.
        if (p.used > 0 && p.used + n > static_cast<size_t>(p.bufSize)) {
            g_input.refused.fetch_add(1, std::memory_order_relaxed);
            if (!p.refusedPending) {
                p.refusedBlock.assign(data, data + n);
                p.refusedPending = true;
            }
            return Fail(port, KINET_ERR_BUF_FULL);
        }
        p.refusedPending = false;
        g_input.blocks.fetch_add(1, std::memory_order_relaxed);
        g_input.bytes.fetch_add(length, std::memory_order_relaxed);
        try {
            if (!PushRtp(p, data, n)) {
                p.used += n;
                Absorb(p, data, n);
            }
        } catch (const std::bad_alloc&) {
            return Fail(port, KINET_ERR_ALLOC);
        }
        p.idle = false; // the render thread has work again
        p.cv.notify_all();
        return 1;
    });
}

KINET_EXPORT int Kinet_Stop(int port)
{
    KINET_ENTER(Stop, port, port);
    return OnPortLocked(port, Handed, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        StopRender(p, lock);
        return 1;
    });
}

// Play controls that need a playing port.
#define KINET_PLAY_CONTROL(name, params, args, body)    \
    KINET_EXPORT int Kinet_##name params                \
    {                                                   \
        KINET_ENTER(name, port, args);                  \
        return OnPort(port, Opened, [&](Port& record) { \
            Port* p = &record;                          \
            if (!p->playing)                            \
                return Fail(port, KINET_ERR_ORDER);     \
            body;                                       \
            p->cv.notify_all();                         \
            return 1;                                   \
        });                                             \
    }

KINET_PLAY_CONTROL(Pause, (int port, int pause), ARGS(port, pause), {
    if (p->paused && !pause) { // the picture due now, without a burst for the time paused
        p->rebase = true;
        p->rebaseAt = static_cast<double>(NowMs());
        p->dueKnown = false;
    }
    p->paused = pause != 0;
})
KINET_PLAY_CONTROL(Fast, (int port), ARGS(port), {
    if (p->speed * 2 > kMaxSpeed)
        return Fail(port, KINET_ERR_ORDER);
    p->speed *= 2;
    p->reanchor = true;
    p->single = false;
})
KINET_PLAY_CONTROL(Slow, (int port), ARGS(port), {
    if (p->speed / 2 < kMinSpeed)
        return Fail(port, KINET_ERR_ORDER);
    p->speed /= 2;
    p->reanchor = true;
    p->single = false;
})
KINET_PLAY_CONTROL(OneByOne, (int port), ARGS(port), {
    p->single = true;
    ++p->singleSteps;
})
KINET_PLAY_CONTROL(ReversePlay, (int port), ARGS(port), p->reverse = true)
KINET_PLAY_CONTROL(RefreshPlay, (int port), ARGS(port), (void)p)

KINET_EXPORT int Kinet_ResetSourceBuffer(int port)
{
    KINET_ENTER(ResetSourceBuffer, port, port);
    return OnPort(port, Opened, [&](Port& p) {
        p.units.clear();
        p.partial.clear();
        p.used = 0;
        p.inputEnded = false;
        if (p.depay)
            p.depay->Reset();
        ++p.resetGen;
        p.cv.notify_all();
        return 1;
    });
}

KINET_EXPORT int Kinet_GetSourceBufferRemain(int port)
{
    KINET_ENTER(GetSourceBufferRemain, port, port);
    return OnPort(port, Opened, [&](Port& p) {
        // Once the input has ended and everything fed has been shown, the remain goes negative.
        if (p.inputEnded && p.used == 0 && p.units.empty() && p.partial.empty() && p.displayPending == 0 &&
            !p.decoderHolds)
            return -1;
        return static_cast<int>(std::min<size_t>(p.used, 0x7FFFFFFF));
    });
}

KINET_EXPORT int Kinet_GetBufferValue(int port, int which)
{
    KINET_ENTER(GetBufferValue, port, port, which);
    return OnPort(port, Opened, [&](Port& p) {
        if (which == KINET_BUF_VALUE_SOURCE_FRAMES)
            return static_cast<int>(p.units.size() + (p.partial.empty() ? 0 : 1));
        if (which == KINET_BUF_VALUE_DISPLAY_FRAMES)
            return p.displayPending;
        return 0;
    });
}

KINET_EXPORT int Kinet_GetPlayedTime(int port)
{
    KINET_ENTER(GetPlayedTime, port, port);
    return OnPort(port, Opened, [&](Port& p) { return static_cast<int>(p.lastStamp); });
}

KINET_EXPORT unsigned int Kinet_GetSpecialData(int port)
{
    KINET_ENTER(GetSpecialData, port, port);
    return OnPort(port, Opened, [&](Port& p) { return p.lastOsd; });
}

KINET_EXPORT int Kinet_PlaySound(int port)
{
    KINET_ENTER(PlaySound, port, port);
    return OnPort(port, Opened, [&](Port&) {
        g_lib.soundPort.store(port);
        return 1;
    });
}

KINET_EXPORT int Kinet_StopSound(void)
{
    Record(kFn_StopSound);
    int scripted = 0;
    if (Scripted(kFn_StopSound, -1, &scripted))
        return scripted;
    g_lib.soundPort.store(-1);
    return 1;
}

KINET_EXPORT unsigned short Kinet_GetVolume(int port)
{
    KINET_ENTER(GetVolume, port, port);
    return OnPort(port, Handed, [&](Port& p) { return static_cast<unsigned short>(p.volume); });
}

KINET_EXPORT int Kinet_SetVolume(int port, unsigned int volume)
{
    KINET_ENTER(SetVolume, port, port, volume);
    return OnPort(port, Handed, [&](Port& p) {
        if (volume > 0xFFFF)
            return Fail(port, KINET_ERR_PARAMETER);
        p.volume = volume;
        return 1;
    });
}

KINET_EXPORT int Kinet_GetJPEG(int port, unsigned char* buf, int size, int* picSize)
{
    KINET_ENTER(GetJPEG, port, port, buf, size, picSize);
    return OnPort(port, Opened, [&](Port& p) {
        if (!buf || size <= 0 || !picSize)
            return Fail(port, KINET_ERR_PARAMETER);
        return WritePicture(port, p, KINET_PICTURE_JPEG, 0, buf, size, picSize, nullptr);
    });
}

KINET_EXPORT int Kinet_GetBMP(int port, unsigned char* buf, int size, int* picSize)
{
    KINET_ENTER(GetBMP, port, port, buf, size, picSize);
    return OnPort(port, Opened, [&](Port& p) {
        if (!buf || size <= 0 || !picSize)
            return Fail(port, KINET_ERR_PARAMETER);
        return WritePicture(port, p, KINET_PICTURE_BMP, 0, buf, size, picSize, nullptr);
    });
}

KINET_EXPORT int Kinet_GetPictureSize(int port, int* width, int* height)
{
    KINET_ENTER(GetPictureSize, port, port, width, height);
    return OnPort(port, Opened, [&](Port& p) {
        if (!width || !height)
            return Fail(port, KINET_ERR_PARAMETER);
        // The decoded size once a picture has been decoded, the head's before; a head that
        // leaves it open has no size to tell until then.
        const int w = p.lastPicture.Empty() ? p.info.width : p.lastPicture.Width();
        const int h = p.lastPicture.Empty() ? p.info.height : p.lastPicture.Height();
        if (w <= 0 || h <= 0)
            return Fail(port, KINET_ERR_NO_PICTURE);
        *width = w;
        *height = h;
        return 1;
    });
}

// Callback setters take the callback lock first: they return once no call of the old
// callback is running.
template <class F>
int SetCallbacks(int port, F&& set)
{
    if (!ValidPort(port))
        return Fail(port, KINET_ERR_PORT);
    Port& p = g_lib.ports[port];
    std::lock_guard<std::recursive_mutex> cb(p.cbLock);
    std::unique_lock<std::mutex> lock(p.m);
    if (!p.handedOut)
        return Fail(port, KINET_ERR_PORT);
    return set(p);
}

KINET_EXPORT int Kinet_SetDisplayCallBack(int port, KINET_DISPLAY_CB cb)
{
    KINET_ENTER(SetDisplayCallBack, port, port, cb);
    return SetCallbacks(port, [&](Port& p) {
        p.display = cb;
        return 1;
    });
}

KINET_EXPORT int Kinet_RigisterDrawFun(int port, KINET_DRAW_CB cb, void* user)
{
    KINET_ENTER(RigisterDrawFun, port, port, cb, user);
    return SetCallbacks(port, [&](Port& p) {
        p.draw = cb;
        p.drawUser = user;
        return 1;
    });
}

KINET_EXPORT int Kinet_SetAdditionDataCallBack(int port, int dataType, KINET_ADDITION_CB cb, void* user)
{
    KINET_ENTER(SetAdditionDataCallBack, port, port, dataType, cb, user);
    return SetCallbacks(port, [&](Port& p) {
        p.addition = cb;
        p.additionType = dataType;
        p.additionUser = user;
        return 1;
    });
}

KINET_EXPORT int Kinet_SetEncryptTypeCallBack(int port, int type, KINET_ENCRYPT_TYPE_CB cb, void* user)
{
    KINET_ENTER(SetEncryptTypeCallBack, port, port, type, cb, user);
    if (type != 1)
        return Fail(port, KINET_ERR_PARAMETER);
    return SetCallbacks(port, [&](Port& p) {
        p.encrypt = cb;
        p.encryptUser = user;
        return 1;
    });
}

#ifndef VIDORA_WITHOUT_GET_LAST_ERROR
KINET_EXPORT int Kinet_GetLastError(int port)
{
    Record(kFn_GetLastError, port);
    int scripted = 0;
    if (g_calls[kFn_GetLastError].scriptTimes.load() != 0) {
        CallRecord& r = g_calls[kFn_GetLastError];
        std::lock_guard<std::mutex> g(r.m);
        const int times = r.scriptTimes.load();
        if (times != 0) {
            if (times > 0)
                r.scriptTimes.store(times - 1);
            scripted = r.scriptAnswer;
            return scripted;
        }
    }
    return ValidPort(port) ? g_lib.ports[port].error.load() : g_lib.globalError.load();
}
#endif

// ---- fisheye --------------------------------------------------------------------------------

namespace {

Port* Fisheye(int port, std::unique_lock<std::mutex>& lock)
{
    Port* p = Opened(port, lock);
    if (p && !p->fec) {
        SetError(port, KINET_ERR_ORDER);
        lock.unlock();
        return nullptr;
    }
    return p;
}

SubPort* Sub(Port& p, int port, int subPort)
{
    if (subPort < 0 || subPort >= KINET_MAX_SUBPORTS || !p.subs[subPort].used) {
        SetError(port, KINET_ERR_SUBPORT);
        return nullptr;
    }
    return &p.subs[subPort];
}

// Runs body(port record, sub-port record) on an open fisheye sub-port; 0 when there is none.
template <class Body>
int OnSubPort(int port, int subPort, Body&& body)
{
    return OnPort(port, Fisheye, [&](Port& p) {
        SubPort* s = Sub(p, port, subPort);
        return s ? body(p, *s) : 0;
    });
}

} // namespace

KINET_EXPORT int Kinet_FEC_Enable(int port)
{
    KINET_ENTER(FEC_Enable, port, port);
    return OnPort(port, Opened, [&](Port& p) {
        p.fec = true;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_Disable(int port)
{
    KINET_ENTER(FEC_Disable, port, port);
    return OnPortLocked(port, Fisheye, [&](Port& p, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        std::lock_guard<std::recursive_mutex> cb(p.cbLock);
        lock.lock();
        p.fec = false;
        for (auto& s : p.subs)
            s = SubPort{};
        p.currentPtz = -1;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_GetPort(int port, int* subPort, int placement, int correction)
{
    KINET_ENTER(FEC_GetPort, port, port, subPort, placement, correction);
    if (!ValidPort(port))
        return Fail(port, KINET_ERR_PORT);
    std::lock_guard<std::recursive_mutex> cb(g_lib.ports[port].cbLock);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!subPort)
            return Fail(port, KINET_ERR_PARAMETER);
        for (int i = 0; i < KINET_MAX_SUBPORTS; ++i) {
            SubPort& s = p.subs[i];
            if (!s.used) {
                s = SubPort{};
                s.used = true;
                s.placement = placement;
                s.correction = correction;
                *subPort = i;
                return 1;
            }
        }
        return Fail(port, KINET_ERR_NO_FREE_PORT);
    });
}

KINET_EXPORT int Kinet_FEC_DelPort(int port, int subPort)
{
    KINET_ENTER(FEC_DelPort, port, port, subPort);
    if (!ValidPort(port))
        return Fail(port, KINET_ERR_PORT);
    std::lock_guard<std::recursive_mutex> cb(g_lib.ports[port].cbLock);
    return OnSubPort(port, subPort, [&](Port& p, SubPort& s) {
        s = SubPort{};
        if (p.currentPtz == subPort)
            p.currentPtz = -1;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_SetParam(int port, int subPort, KINET_FEC_PARAM* param)
{
    KINET_ENTER(FEC_SetParam, port, port, subPort, param);
    return OnSubPort(port, subPort, [&](Port&, SubPort& s) {
        if (!param)
            return Fail(port, KINET_ERR_PARAMETER);
        s.param = *param;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_GetParam(int port, int subPort, KINET_FEC_PARAM* param)
{
    KINET_ENTER(FEC_GetParam, port, port, subPort, param);
    return OnSubPort(port, subPort, [&](Port&, SubPort& s) {
        if (!param)
            return Fail(port, KINET_ERR_PARAMETER);
        *param = s.param;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_SetWnd(int port, int subPort, void* wnd)
{
    KINET_ENTER(FEC_SetWnd, port, port, subPort, wnd);
    return OnSubPort(port, subPort, [&](Port&, SubPort& s) {
        s.wnd = wnd;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_SetCallBack(int port, int subPort, KINET_FEC_DRAW_CB cb, void* user)
{
    KINET_ENTER(FEC_SetCallBack, port, port, subPort, cb, user);
    if (!ValidPort(port))
        return Fail(port, KINET_ERR_PORT);
    std::lock_guard<std::recursive_mutex> cbl(g_lib.ports[port].cbLock);
    return OnSubPort(port, subPort, [&](Port&, SubPort& s) {
        s.cb = cb;
        s.user = user;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_GetCurrentPTZPort(int port, int x, int y, int* subPort)
{
    KINET_ENTER(FEC_GetCurrentPTZPort, port, port, x, y, subPort);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!subPort)
            return Fail(port, KINET_ERR_PARAMETER);
        if (p.currentPtz >= 0) {
            *subPort = p.currentPtz;
            return 1;
        }
        for (int i = 0; i < KINET_MAX_SUBPORTS; ++i)
            if (p.subs[i].used) {
                *subPort = i;
                return 1;
            }
        return Fail(port, KINET_ERR_SUBPORT);
    });
}

KINET_EXPORT int Kinet_FEC_SetCurrentPTZPort(int port, int subPort)
{
    KINET_ENTER(FEC_SetCurrentPTZPort, port, port, subPort);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!Sub(p, port, subPort))
            return 0;
        p.currentPtz = subPort;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_SetPTZOutLineShowMode(int port, int mode)
{
    KINET_ENTER(FEC_SetPTZOutLineShowMode, port, port, mode);
    return OnPort(port, Fisheye, [&](Port& p) {
        p.outlineMode = mode;
        return 1;
    });
}

KINET_EXPORT int Kinet_FEC_Capture(int port, int subPort, int kind, const char* fileName)
{
    KINET_ENTER(FEC_Capture, port, port, subPort, kind, fileName);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!Sub(p, port, subPort))
            return 0;
        if (!fileName || !*fileName || (kind != KINET_PICTURE_BMP && kind != KINET_PICTURE_JPEG))
            return Fail(port, KINET_ERR_PARAMETER);
        return WritePicture(port, p, kind, subPort + 1, nullptr, 0, nullptr, fileName);
    });
}

#ifndef VIDORA_WITHOUT_FEC_SCAN
KINET_EXPORT int Kinet_FEC_Scan(int port, int subPort, int a, int b, int c, int d)
{
    KINET_ENTER(FEC_Scan, port, port, subPort, a, b, c, d);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!Sub(p, port, subPort))
            return 0;
        const int v[6] = {subPort, a, b, c, d, 0};
        std::memcpy(p.scan, v, sizeof v);
        return 1;
    });
}
#endif

KINET_EXPORT int Kinet_FEC_PTZ2WindowEx(int port, int subPort1, int subPort2, KINET_FEC_POINT p1, KINET_FEC_POINT p2,
                                        KINET_FEC_POINT p3, int a, int b)
{
    KINET_ENTER(FEC_PTZ2WindowEx, port, port, subPort1, subPort2, p1, p2, p3, a, b);
    return OnPort(port, Fisheye, [&](Port& p) {
        if (!Sub(p, port, subPort1) || !Sub(p, port, subPort2))
            return 0;
        // The records are copies: changing them here reaches no caller.
        p1.x = p2.x = p3.x = -1;
        (void)a;
        (void)b;
        return 1;
    });
}

// ---- test control ---------------------------------------------------------------------------

#define VIDORA_TEST_EXPORT extern "C" __attribute__((visibility("default")))

VIDORA_TEST_EXPORT void VidoraTest_Reset(void)
{
    for (int i = 0; i < KINET_MAX_PORTS; ++i) {
        Port& p = g_lib.ports[i];
        std::unique_lock<std::mutex> lock(p.m);
        FreePortLocked(p, i, lock);
        ReapRender(p, lock);
        p.error.store(KINET_NOERROR);
        lock.unlock();
        ClearCallbacks(p);
    }
    {
        std::lock_guard<std::mutex> alloc(g_lib.portAlloc);
        g_lib.nextPort = 0;
    }
    g_lib.globalError.store(KINET_NOERROR);
    g_lib.soundPort.store(-1);
    for (auto& r : g_calls) {
        std::lock_guard<std::mutex> g(r.m);
        r.count.store(0);
        r.scriptTimes.store(0);
        r.argCount = 0;
        std::memset(r.args, 0, sizeof r.args);
    }
    g_manualClock.store(false);
    g_input.countOnly.store(false);
    g_input.Clear();
    VidoraTest_TraceInput(0);
}

VIDORA_TEST_EXPORT void VidoraTest_TraceInput(int max)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.events.clear();
    g_trace.events.reserve(static_cast<size_t>(std::max(0, max)));
    g_trace.max.store(std::max(0, max));
}

VIDORA_TEST_EXPORT int VidoraTest_GetInputTrace(VIDORA_TEST_INPUT_EVENT* events, int max)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    const int n = std::min(max, static_cast<int>(g_trace.events.size()));
    for (int i = 0; events && i < n; ++i)
        events[i] = g_trace.events[static_cast<size_t>(i)];
    return events ? std::max(0, n) : static_cast<int>(g_trace.events.size());
}

VIDORA_TEST_EXPORT void VidoraTest_CountOnly(int on) { g_input.countOnly.store(on != 0); }

VIDORA_TEST_EXPORT void VidoraTest_GetInputCounts(VIDORA_TEST_INPUT_COUNTS* counts)
{
    if (!counts)
        return;
    counts->blocks = g_input.blocks.load();
    counts->bytes = g_input.bytes.load();
    counts->refused = g_input.refused.load();
    counts->abandoned = g_input.abandoned.load();
}

VIDORA_TEST_EXPORT int VidoraTest_ScriptResult(const char* name, int answer, int errorCode, int times)
{
    const int fn = FindFn(name);
    if (fn < 0)
        return -1;
    std::lock_guard<std::mutex> g(g_calls[fn].m);
    g_calls[fn].scriptAnswer = answer;
    g_calls[fn].scriptError = errorCode;
    g_calls[fn].scriptTimes.store(times);
    return 0;
}

VIDORA_TEST_EXPORT int VidoraTest_CallCount(const char* name)
{
    const int fn = FindFn(name);
    return fn < 0 ? -1 : g_calls[fn].count.load();
}

VIDORA_TEST_EXPORT int VidoraTest_LastArgs(const char* name, long long* args, int max)
{
    const int fn = FindFn(name);
    if (fn < 0)
        return -1;
    CallRecord& r = g_calls[fn];
    std::lock_guard<std::mutex> g(r.m);
    for (int i = 0; args && i < max && i < r.argCount && i < kMaxArgs; ++i)
        args[i] = r.args[i];
    return r.argCount;
}

VIDORA_TEST_EXPORT int VidoraTest_GetPortState(int port, VIDORA_TEST_PORT_STATE* s)
{
    if (!ValidPort(port) || !s)
        return -1;
    Port& p = g_lib.ports[port];
    std::lock_guard<std::mutex> lock(p.m);
    std::memset(s, 0, sizeof *s);
    s->handedOut = p.handedOut;
    s->open = p.open;
    s->playing = p.playing;
    s->paused = p.paused;
    s->singleFrame = p.single;
    s->reverse = p.reverse;
    s->speed = p.speed;
    s->inputEnded = p.inputEnded;
    s->headKnown = p.headKnown;
    s->bufferSize = p.bufSize;
    s->bufferUsed = static_cast<int>(p.used);
    s->framesShown = p.frames;
    s->width = p.info.width;
    s->height = p.info.height;
    s->frameRate = p.info.frameRate;
    s->fecEnabled = p.fec;
    for (const auto& sp : p.subs)
        s->subPorts += sp.used ? 1 : 0;
    s->displayBuf = p.displayBuf;
    s->decodeFrameType = p.frameType;
    s->openMode = p.openMode;
    s->timerType = p.timerType;
    s->syncGroup = p.syncGroup;
    s->volume = p.volume;
    s->window = p.wnd;
    s->picturesShown = p.pictures;
    s->waiting = static_cast<int>(p.units.size()) + p.ready;
    s->skipped = p.skipped;
    s->decodeThreads = p.decodeThreads;
    s->codec = p.info.codec;
    s->form = p.info.form;
    std::copy(std::begin(p.privByType), std::end(p.privByType), s->privateData);
    std::copy(std::begin(p.privEx16), std::end(p.privEx16), s->privateDataEx16);
    std::copy(std::begin(p.privEx32), std::end(p.privEx32), s->privateDataEx32);
    s->overlayFlag32 = p.overlay32;
    return 0;
}

VIDORA_TEST_EXPORT int VidoraTest_GetFecState(int port, int subPort, VIDORA_TEST_FEC_STATE* s)
{
    if (!ValidPort(port) || subPort < 0 || subPort >= KINET_MAX_SUBPORTS || !s)
        return -1;
    Port& p = g_lib.ports[port];
    std::lock_guard<std::recursive_mutex> cb(p.cbLock);
    std::lock_guard<std::mutex> lock(p.m);
    std::memset(s, 0, sizeof *s);
    s->outlineMode = p.outlineMode;
    s->currentPtz = p.currentPtz;
    const SubPort& sp = p.subs[subPort];
    s->used = sp.used;
    s->placement = sp.placement;
    s->correction = sp.correction;
    static_assert(sizeof s->param == sizeof sp.param.word, "parameter record size");
    std::memcpy(s->param, sp.param.word, sizeof s->param);
    s->window = sp.wnd;
    s->callback = reinterpret_cast<void*>(sp.cb);
    s->user = sp.user;
    return 0;
}

VIDORA_TEST_EXPORT int VidoraTest_RenderThreads(void) { return g_lib.renderThreads.load(); }

VIDORA_TEST_EXPORT int VidoraTest_WaitRenderThreads(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_lib.threadsLock);
    return g_lib.threadsEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return g_lib.renderThreads.load() <= count; })
               ? 1
               : 0;
}

namespace {

// Wakes every render thread to look at the clock again.
void ClockChanged()
{
    g_clockGen.fetch_add(1);
    for (auto& p : g_lib.ports) {
        std::lock_guard<std::mutex> lock(p.m);
        if (p.playing) {
            p.idle = false;
            p.cv.notify_all();
        }
    }
}

} // namespace

VIDORA_TEST_EXPORT void VidoraTest_UseManualClock(int on)
{
    if (on)
        g_manualMs.store(NowMs());
    g_manualClock.store(on != 0);
    ClockChanged();
}

VIDORA_TEST_EXPORT void VidoraTest_AdvanceClock(int ms)
{
    g_manualMs.fetch_add(ms);
    ClockChanged();
}

VIDORA_TEST_EXPORT int VidoraTest_WaitFrames(int port, long long frames, int timeoutMs)
{
    if (!ValidPort(port))
        return 0;
    Port& p = g_lib.ports[port];
    std::unique_lock<std::mutex> lock(p.m);
    return p.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return p.frames >= frames; }) ? 1 : 0;
}

VIDORA_TEST_EXPORT int VidoraTest_WaitIdle(int port, int timeoutMs)
{
    if (!ValidPort(port))
        return 0;
    Port& p = g_lib.ports[port];
    std::unique_lock<std::mutex> lock(p.m);
    if (!p.playing)
        return 0;
    p.cv.notify_all();
    return p.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !p.playing || (p.idle && p.idleGen == g_clockGen.load()); })
               ? 1
               : 0;
}
