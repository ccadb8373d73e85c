// Stand-in for the audio intercom library: numbered sound cards, capture handles whose thread
// encodes a tone or a WAV file, paced on the monotonic clock, and delivers the frames through
// the registered callback, and play handles that decode audio given in pieces of any size
// (into a WAV file when a test names one). Stop and release of a capture join its thread, so
// no frame is delivered after they return.
#include "VoxlaneCodec.h"
#include "siblings/include/StandInScript.h"
#include "siblings/include/VoxlaneAbi.h"
#include "siblings/include/VoxlaneTest.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#define VOXIO_EXPORT extern "C" __attribute__((visibility("default")))

// Declared from the ABI list first, so that a definition that drifts from it does not compile.
#define VOXIO_DECLARE(ret, name, args) VOXIO_EXPORT ret VOXIO_##name args;
VOXIO_FUNCTIONS(VOXIO_DECLARE)
#undef VOXIO_DECLARE

namespace {

// Handle numbers run from 0 to 255, and a released number can be given out again.
constexpr int kMaxHandles = 256;
constexpr int kMaxFrameBytes = 65536;

// One capture or play handle, shared by the table, running calls and its capture thread. Apart
// from lastError, and capture and card, which are set at creation, m guards the fields. Where both
// locks are needed, m is taken before State::lock; the reverse order could deadlock.
struct Handle {
    bool capture = false;
    int card = 0;
    // Atomic because it is written and read under State::lock as well as under m.
    std::atomic<int> lastError{0};

    std::mutex m;
    std::condition_variable cv;
    bool hasParam = false;
    AUDIO_PARAM param = {};
    VOXIO_CAPTURE_CB callback = nullptr;
    void* user = nullptr;
    bool running = false; // capture started / playback started
    // Stays set after a stop until the next StartCapture clears it.
    bool stopReq = false;
    std::thread th;
    // Playback: the decoder and the optional WAV sink, used under m.
    std::unique_ptr<voxlane::Decoder> decoder;
    voxlane::WavWriter wav;
};

// StartCapture copies this, so a change reaches only captures started later.
struct Source {
    int kind = VOXLANE_SOURCE_TONE;
    std::string path;
    int toneHz = 1000;
};

// Settings, counters and the handle table for the whole process. lock guards the plain members;
// the atomics are also updated by code that does not hold it, such as the capture threads.
struct State {
    std::mutex lock;
    std::map<int, std::shared_ptr<Handle>> handles;
    int cards = 1;
    int intervalMs = 20;
    int frameBytes = 0;
    Source source;
    std::string playSink;
    std::atomic<long long> decodedFrames{0};
    // Receives the error of a call that has no handle to store it on.
    std::atomic<int> noHandleError{0};
    std::atomic<int> captureThreads{0};
    std::atomic<int> frames{0};
    long long playedBytes = 0;
    int playedPieces = 0;
    unsigned long long playedSum = 0;
    bool hasCaptureParam = false, hasPlayParam = false;
    AUDIO_PARAM captureParam = {}, playParam = {};
    CStandInScript script;
    struct Failure {
        int answer;
        int code;
    };
    std::map<std::string, Failure> failAnswers;

    ~State();
};

State& S()
{
    static State s;
    return s;
}

// A handle of the other kind counts as not found. The returned pointer keeps the handle alive even
// if another thread releases it meanwhile. The caller must not hold State::lock, which is not
// recursive.
std::shared_ptr<Handle> Find(int h, bool capture)
{
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().handles.find(h);
    if (it == S().handles.end() || it->second->capture != capture)
        return nullptr;
    return it->second;
}

// Touches only atomics, so it can be called with either lock held. The constant 0 lets callers
// return the failure in one statement.
int Fail(const std::shared_ptr<Handle>& h, int code)
{
    if (h)
        h->lastError = code;
    else
        S().noHandleError = code;
    return 0;
}

// Counts the call; a scripted failure answers its answer and leaves its code on the handle.
bool Scripted(const char* name, int handle, int* answer)
{
    int times = 0;
    if (!S().script.Enter(name, &times))
        return false;
    // Used when the script fails a call for which failAnswers has no entry.
    State::Failure f{0, VOXIO_ERR_SCRIPTED};
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().failAnswers.find(name);
        if (it != S().failAnswers.end())
            f = it->second;
        // Calls without a handle pass -1, which is never in the table, so their code goes to
        // noHandleError.
        auto h = S().handles.find(handle);
        if (h != S().handles.end())
            h->second->lastError = f.code;
        else
            S().noHandleError = f.code;
    }
    *answer = f.answer;
    return true;
}

// A positive fixed size wins, then the bit rate, then raw 16-bit PCM. At 20 ms, 64000 bit/s gives
// 64000 / 8 * 20 / 1000 = 160 bytes; 8000 Hz mono without a bit rate gives 320. The result is kept
// between 1 and kMaxFrameBytes.
[[maybe_unused]] int FrameBytes(const AUDIO_PARAM& p, int intervalMs, int fixed)
{
    long long n = fixed;
    if (n <= 0) {
        if (p.bitRate > 0)
            n = static_cast<long long>(p.bitRate) / 8 * intervalMs / 1000;
        else
            n = static_cast<long long>(std::max(p.sampleRate, 0)) * std::max<int>(p.channels, 1) * 2 * intervalMs /
                1000;
    }
    return static_cast<int>(std::min<long long>(std::max<long long>(n, 1), kMaxFrameBytes));
}

// Enters and leaves with m held but calls back without it, so the callback can itself call
// functions that lock this handle, such as StopCapture. The callback and user pointer are copied
// first, while m is still held. A caller must check stopReq again afterwards.
void Deliver(Handle& h, std::unique_lock<std::mutex>& lk, unsigned char* data, int length)
{
    VOXIO_CAPTURE_CB cb = h.callback;
    void* user = h.user;
    lk.unlock();
    AUDIO_FRAME frame{data, static_cast<int32_t>(length)};
    S().frames.fetch_add(1);
    if (cb)
        cb(&frame, user);
    lk.lock();
}

// Counting bytes (optionally stamped with the delivery time), not encoded.
void PatternLoop(std::shared_ptr<Handle> hp, int intervalMs, int bytes, bool stamp)
{
    Handle& h = *hp;
    std::vector<unsigned char> buf(static_cast<size_t>(bytes));
    unsigned counter = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(h.m);
    for (;;) {
        // Each deadline builds on the previous one, not on the current time, so a slow callback
        // does not shift the later ones.
        next += std::chrono::milliseconds(intervalMs);
        // True means that a stop was requested; false means that the deadline passed and a frame
        // is due.
        if (h.cv.wait_until(lk, next, [&] { return h.stopReq; }))
            break;
        // Each frame starts one higher than the last: 0, 1, 2, then 1, 2, 3, with values wrapping
        // at 256.
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = static_cast<unsigned char>(counter + i);
        // The first 8 bytes become the monotonic time in nanoseconds, lowest byte first. Shorter
        // frames keep the plain pattern.
        if (stamp && buf.size() >= 8) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
            for (int i = 0; i < 8; ++i)
                buf[static_cast<size_t>(i)] = static_cast<unsigned char>(ns >> (8 * i));
        }
        ++counter;
        Deliver(h, lk, buf.data(), static_cast<int>(buf.size()));
    }
}

// PCM from a tone or a looped WAV file, intervalMs of samples per step, encoded frame by frame.
void EncodeLoop(std::shared_ptr<Handle> hp, int intervalMs, std::unique_ptr<voxlane::Encoder> enc, Source src,
                std::vector<int16_t> wav, int wavChannels)
{
    Handle& h = *hp;
    const int rate = h.param.sampleRate;
    const int ch = std::max<int>(h.param.channels, 1);
    std::vector<int16_t> pcm;
    long long produced = 0; // sample frames so far
    size_t wavAt = 0;
    const double step = 2.0 * M_PI * src.toneHz / rate;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<unsigned char>> out;
    std::unique_lock<std::mutex> lk(h.m);
    for (long long tick = 1;; ++tick) {
        if (h.cv.wait_until(lk, start + std::chrono::milliseconds(intervalMs * tick), [&] { return h.stopReq; }))
            break;
        // Counting from the start keeps rounding from adding up: at 11025 Hz and 20 ms, tick 1 is
        // due 220 samples and tick 2 is due 441, so the steps take 220 and then 221.
        const long long due = static_cast<long long>(rate) * intervalMs * tick / 1000;
        const int frames = static_cast<int>(due - produced);
        pcm.resize(static_cast<size_t>(frames) * ch);
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < ch; ++c) {
                int16_t v;
                if (src.kind == VOXLANE_SOURCE_WAV) {
                    // Positions count sample frames, not single values, so the loop back to the
                    // start keeps channels aligned. Missing channels repeat the file's last one,
                    // so a mono file fills both sides of stereo, and a file without samples gives
                    // silence.
                    const size_t frameCount = wav.size() / static_cast<size_t>(wavChannels);
                    const size_t f = frameCount ? (wavAt + static_cast<size_t>(i)) % frameCount : 0;
                    v = frameCount ? wav[f * wavChannels + std::min(c, wavChannels - 1)] : 0;
                } else {
                    // The phase comes from the total sample count, so the tone runs on without a
                    // jump between steps. The peak is about half of the 16-bit range.
                    v = static_cast<int16_t>(std::lround(16383.0 * std::sin(step * static_cast<double>(produced + i))));
                }
                pcm[static_cast<size_t>(i) * ch + c] = v;
            }
        }
        wavAt += static_cast<size_t>(frames);
        produced = due;
        out.clear();
        // Frames are gathered first and delivered once Encode has returned, so the user callback
        // never runs inside the encoder.
        enc->Encode(pcm.data(), frames, [&](const uint8_t* d, int n) { out.emplace_back(d, d + n); });
        for (auto& f : out) {
            // Deliver gives up the lock, so a stop may have arrived during the previous frame; the
            // remaining frames are then dropped.
            if (h.stopReq)
                break;
            Deliver(h, lk, f.data(), static_cast<int>(f.size()));
        }
    }
}

// The thread's body. Its only use is in StartCapture, which VOXIO_NO_STARTCAPTURE can compile out,
// hence maybe_unused.
[[maybe_unused]] void CaptureMain(std::shared_ptr<Handle> hp, int intervalMs, int bytes, Source src,
                                  std::unique_ptr<voxlane::Encoder> enc, std::vector<int16_t> wav, int wavChannels)
{
    if (src.kind == VOXLANE_SOURCE_PATTERN || src.kind == VOXLANE_SOURCE_STAMP)
        PatternLoop(hp, intervalMs, bytes, src.kind == VOXLANE_SOURCE_STAMP);
    else
        EncodeLoop(hp, intervalMs, std::move(enc), src, std::move(wav), wavChannels);
    // Lowered before the thread ends, so once a stop has joined it the count no longer includes
    // it.
    S().captureThreads.fetch_sub(1);
}

// Stops capture or playback; joins the capture thread unless called on it. false when it was
// not running.
bool StopHandle(Handle& h)
{
    std::thread t;
    bool wasRunning;
    {
        std::lock_guard<std::mutex> g(h.m);
        wasRunning = h.running;
        h.running = false;
        h.stopReq = true;
        // Moving the thread out under m means that only one caller can join it. On the capture
        // thread itself it stays in place, and a later stop or release from another thread joins
        // it.
        if (h.th.joinable() && h.th.get_id() != std::this_thread::get_id())
            t = std::move(h.th);
        // Closed under m, so no InputStreamData call is writing at that moment.
        h.wav.Close();
    }
    h.cv.notify_all();
    // The join happens without m, because the loop needs m to wake up and see stopReq.
    if (t.joinable())
        t.join();
    return wasRunning;
}

State::~State()
{
    // Threads must be joined before the handles go, since destroying a joinable std::thread ends
    // the process.
    for (auto& kv : handles)
        StopHandle(*kv.second);
}

int CreateHandle(const char* name, int* handle, SOUND_CARD_INFO* info, bool capture)
{
    int answer = 0;
    if (Scripted(name, -1, &answer))
        return answer;
    // Held until the handle is stored, so two creating threads cannot pick the same number.
    std::lock_guard<std::mutex> g(S().lock);
    if (!handle || !info) {
        S().noHandleError = VOXIO_ERR_PARAMETER;
        return 0;
    }
    // Cards count from 1, so with no cards set each number is refused.
    if (info->cardNumber < 1 || info->cardNumber > S().cards) {
        S().noHandleError = VOXIO_ERR_NO_CARD;
        return 0;
    }
    for (int i = 0; i < kMaxHandles; ++i) {
        if (S().handles.count(i))
            continue;
        auto h = std::make_shared<Handle>();
        h->capture = capture;
        h->card = info->cardNumber;
        S().handles[i] = h;
        *handle = i;
        return 1;
    }
    S().noHandleError = VOXIO_ERR_RESOURCE;
    return 0;
}

int ReleaseHandle(const char* name, int handle, bool capture)
{
    int answer = 0;
    if (Scripted(name, handle, &answer))
        return answer;
    auto h = Find(handle, capture);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    {
        std::lock_guard<std::mutex> g(h->m);
        if (h->th.joinable() && h->th.get_id() == std::this_thread::get_id())
            return Fail(h, VOXIO_ERR_ORDER); // its own capture thread cannot join itself
    }
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().handles.find(handle);
        // Between the lookup and this lock another thread may have released the number, and a
        // create may have reused it; comparing pointers prevents erasing the wrong handle.
        if (it == S().handles.end() || it->second != h)
            return Fail(nullptr, VOXIO_ERR_HANDLE); // released meanwhile
        S().handles.erase(it);
    }
    // Stopped only after leaving the table, so new calls no longer find it, while the local
    // pointer keeps it alive through the join.
    StopHandle(*h);
    return 1;
}

} // namespace

VOXIO_EXPORT int VOXIO_GetSoundCardNum(int* count)
{
    int answer = 0;
    if (Scripted("GetSoundCardNum", -1, &answer))
        return answer;
    if (!count)
        return Fail(nullptr, VOXIO_ERR_PARAMETER);
    std::lock_guard<std::mutex> g(S().lock);
    *count = S().cards;
    return 1;
}

VOXIO_EXPORT int VOXIO_GetOneSoundCardInfo(int card, SOUND_CARD_INFO* info)
{
    int answer = 0;
    if (Scripted("GetOneSoundCardInfo", -1, &answer))
        return answer;
    if (!info)
        return Fail(nullptr, VOXIO_ERR_PARAMETER);
    int cards;
    {
        std::lock_guard<std::mutex> g(S().lock);
        cards = S().cards;
    }
    if (card < 1 || card > cards)
        return Fail(nullptr, VOXIO_ERR_NO_CARD);
    std::memset(info, 0, sizeof *info);
    info->cardNumber = card;
    info->maxChannels = 2;
    info->sampleRate = 48000;
    std::snprintf(info->name, sizeof info->name, "Test sound card %d", card);
    std::snprintf(info->driver, sizeof info->driver, "voxlane-stand-in");
    return 1;
}

VOXIO_EXPORT int VOXIO_CreateCaptureHandle(int* handle, SOUND_CARD_INFO* info)
{
    return CreateHandle("CreateCaptureHandle", handle, info, true);
}

VOXIO_EXPORT int VOXIO_CreatePlayHandle(int* handle, SOUND_CARD_INFO* info)
{
    return CreateHandle("CreatePlayHandle", handle, info, false);
}

static int Register(const char* name, int handle, AUDIO_PARAM* param, VOXIO_CAPTURE_CB callback, void* user)
{
    int answer = 0;
    if (Scripted(name, handle, &answer))
        return answer;
    auto h = Find(handle, true);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    // A null param is allowed and leaves the stored format as it is; StartCapture needs a format
    // from the Ex call.
    if (param && (param->channels < 1 || param->channels > 8 || param->sampleRate <= 0 || param->bitsPerSample != 16))
        return Fail(h, VOXIO_ERR_PARAMETER);
    std::lock_guard<std::mutex> g(h->m);
    // The callback and format stay fixed while a capture runs, because its thread reads them.
    if (h->running)
        return Fail(h, VOXIO_ERR_ORDER);
    h->callback = callback;
    h->user = user;
    if (param) {
        h->param = *param;
        h->hasParam = true;
        std::lock_guard<std::mutex> g2(S().lock);
        S().captureParam = *param;
        S().hasCaptureParam = true;
    }
    return 1;
}

VOXIO_EXPORT int VOXIO_RegisterOutputDataCallBack(int handle, VOXIO_CAPTURE_CB callback, void* user)
{
    return Register("RegisterOutputDataCallBack", handle, nullptr, callback, user);
}

VOXIO_EXPORT int VOXIO_RegisterOutputDataCallBackEx(int handle, AUDIO_PARAM* param, VOXIO_CAPTURE_CB callback,
                                                    void* user)
{
    // Register would take a null param as a plain registration, so it is refused here. Each path
    // runs Scripted once, so the call is counted once.
    if (!param) {
        int answer = 0;
        if (Scripted("RegisterOutputDataCallBackEx", handle, &answer))
            return answer;
        return Fail(Find(handle, true), VOXIO_ERR_PARAMETER);
    }
    return Register("RegisterOutputDataCallBackEx", handle, param, callback, user);
}

#ifndef VOXIO_NO_STARTCAPTURE
VOXIO_EXPORT int VOXIO_StartCapture(int handle)
{
    int answer = 0;
    if (Scripted("StartCapture", handle, &answer))
        return answer;
    auto h = Find(handle, true);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    int interval, fixed;
    Source src;
    {
        // Settings are copied and State::lock is dropped before the handle's m is taken, which
        // keeps the lock order.
        std::lock_guard<std::mutex> g(S().lock);
        interval = S().intervalMs;
        fixed = S().frameBytes;
        src = S().source;
    }
    std::lock_guard<std::mutex> g(h->m);
    // A capture stopped from its own callback is no longer running but still has an unjoined
    // thread; assigning over that thread would end the process.
    if (h->running || !h->hasParam || h->th.joinable())
        return Fail(h, VOXIO_ERR_ORDER);
    std::unique_ptr<voxlane::Encoder> enc;
    std::vector<int16_t> wav;
    int wavRate = 0, wavChannels = 1;
    // The pattern and stamp sources send raw bytes and need no encoder. A WAV file must match the
    // registered sample rate, as nothing resamples it, but its channel count may differ.
    if (src.kind == VOXLANE_SOURCE_TONE || src.kind == VOXLANE_SOURCE_WAV) {
        if (src.kind == VOXLANE_SOURCE_WAV &&
            (!voxlane::ReadWav(src.path, &wav, &wavRate, &wavChannels) || wavRate != h->param.sampleRate))
            return Fail(h, VOXIO_ERR_PARAMETER);
        enc.reset(new (std::nothrow) voxlane::Encoder);
        if (!enc)
            return Fail(h, VOXIO_ERR_RESOURCE);
        if (!enc->Open(h->param))
            return Fail(h, VOXIO_ERR_PARAMETER); // the codec refuses this format
    }
    // Must be cleared before the thread starts, or its loop would leave at the first wait.
    h->stopReq = false;
    try {
        // Raised before the thread exists, because the thread lowers it itself; the catch undoes
        // this when no thread could be started.
        S().captureThreads.fetch_add(1);
        h->th = std::thread(CaptureMain, h, interval, FrameBytes(h->param, interval, fixed), src, std::move(enc),
                            std::move(wav), wavChannels);
    } catch (...) {
        S().captureThreads.fetch_sub(1);
        return Fail(h, VOXIO_ERR_RESOURCE);
    }
    // m is still held, so the new thread cannot deliver a frame before this is set.
    h->running = true;
    return 1;
}
#endif

VOXIO_EXPORT int VOXIO_StopCapture(int handle)
{
    int answer = 0;
    if (Scripted("StopCapture", handle, &answer))
        return answer;
    auto h = Find(handle, true);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    return StopHandle(*h) ? 1 : Fail(h, VOXIO_ERR_ORDER);
}

VOXIO_EXPORT int VOXIO_ReleaseCaptureHandle(int handle) { return ReleaseHandle("ReleaseCaptureHandle", handle, true); }

VOXIO_EXPORT int VOXIO_OpenStream(int handle, int codec)
{
    int answer = 0;
    if (Scripted("OpenStream", handle, &answer))
        return answer;
    auto h = Find(handle, false);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    std::lock_guard<std::mutex> g(h->m);
    h->param = AUDIO_PARAM{1, 16, 8000, 64000, codec};
    h->hasParam = true;
    return 1;
}

VOXIO_EXPORT int VOXIO_OpenStreamEx(int handle, AUDIO_PARAM* param)
{
    int answer = 0;
    if (Scripted("OpenStreamEx", handle, &answer))
        return answer;
    auto h = Find(handle, false);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    if (!param || param->channels < 1 || param->channels > 8 || param->sampleRate <= 0 || param->bitsPerSample != 16)
        return Fail(h, VOXIO_ERR_PARAMETER);
    // The decoder is prepared before m is taken and replaces the old one only when playback is not
    // running.
    std::unique_ptr<voxlane::Decoder> dec(new (std::nothrow) voxlane::Decoder);
    if (!dec)
        return Fail(h, VOXIO_ERR_RESOURCE);
    if (!dec->Open(*param))
        dec.reset(); // a codec number without a decoder: the bytes are counted, not decoded
    std::lock_guard<std::mutex> g(h->m);
    if (h->running)
        return Fail(h, VOXIO_ERR_ORDER);
    h->param = *param;
    h->hasParam = true;
    h->decoder = std::move(dec);
    std::lock_guard<std::mutex> g2(S().lock);
    S().playParam = *param;
    S().hasPlayParam = true;
    return 1;
}

VOXIO_EXPORT int VOXIO_InputStreamData(int handle, const unsigned char* data, int length)
{
    int answer = 0;
    if (Scripted("InputStreamData", handle, &answer))
        return answer;
    auto h = Find(handle, false);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    // An empty piece is valid even with null data, and still counts as a piece.
    if (length < 0 || (!data && length > 0))
        return Fail(h, VOXIO_ERR_PARAMETER);
    unsigned long long sum = 0;
    // A plain sum of byte values, so the total does not depend on how the data was cut: 1, 2 and
    // 255 add 258 in one piece or three.
    for (int i = 0; i < length; ++i)
        sum += data[i];
    {
        // Decoding is bounded by the piece: the caller's thread is never held for long.
        std::lock_guard<std::mutex> hg(h->m);
        if (h->decoder && length > 0) {
            long long frames = 0;
            h->decoder->Decode(data, length, [&](const int16_t* pcm, int n, int ch) {
                frames += n;
                // Data is decoded and counted even before StartPlay; only the WAV output depends
                // on running.
                if (h->running)
                    h->wav.Write(pcm, n, ch);
            });
            S().decodedFrames.fetch_add(frames);
        }
    }
    std::lock_guard<std::mutex> g(S().lock);
    S().playedBytes += length;
    S().playedPieces += 1;
    S().playedSum += sum;
    return 1;
}

VOXIO_EXPORT int VOXIO_StartPlay(int handle)
{
    int answer = 0;
    if (Scripted("StartPlay", handle, &answer))
        return answer;
    auto h = Find(handle, false);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    std::string sink;
    {
        std::lock_guard<std::mutex> g(S().lock);
        sink = S().playSink;
    }
    std::lock_guard<std::mutex> g(h->m);
    if (h->running || !h->hasParam)
        return Fail(h, VOXIO_ERR_ORDER);
    if (!sink.empty()) {
        // Only the first "%d" is replaced, as text and not by a format call: "out%d.wav" becomes
        // "out3.wav" for handle 3, so several handles can write separate files.
        const size_t at = sink.find("%d");
        if (at != std::string::npos)
            sink.replace(at, 2, std::to_string(handle));
        if (!h->wav.Open(sink, h->param.sampleRate, std::max<int>(h->param.channels, 1)))
            return Fail(h, VOXIO_ERR_RESOURCE);
    }
    h->running = true;
    return 1;
}

VOXIO_EXPORT int VOXIO_StopPlay(int handle)
{
    int answer = 0;
    if (Scripted("StopPlay", handle, &answer))
        return answer;
    auto h = Find(handle, false);
    if (!h)
        return Fail(nullptr, VOXIO_ERR_HANDLE);
    return StopHandle(*h) ? 1 : Fail(h, VOXIO_ERR_ORDER);
}

VOXIO_EXPORT int VOXIO_ReleasePlayHandle(int handle) { return ReleaseHandle("ReleasePlayHandle", handle, false); }

#ifndef VOXIO_NO_GETLASTERROR
VOXIO_EXPORT int VOXIO_GetLastError(int handle)
{
    int unused = 0;
    // The call is counted, but the script's verdict is ignored, so a scripted failure cannot hide
    // the error being asked for.
    S().script.Enter("GetLastError", &unused);
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().handles.find(handle);
    // Reading does not clear the code, and later successful calls leave it too, so it tells of the
    // last failure and not of the last call.
    return it != S().handles.end() ? it->second->lastError.load() : S().noHandleError.load();
}
#endif

// ---- test control ---------------------------------------------------------------------------

VOXIO_EXPORT void VoxlaneTest_Reset(void)
{
    // Settings, counters and scripted failures return to their defaults. Open handles stay in the
    // table, and captureThreads is left alone because running threads still have to lower it.
    S().script.Reset();
    S().frames = 0;
    S().noHandleError = 0;
    std::lock_guard<std::mutex> g(S().lock);
    S().failAnswers.clear();
    S().cards = 1;
    S().intervalMs = 20;
    S().frameBytes = 0;
    S().source = Source();
    S().playSink.clear();
    S().decodedFrames = 0;
    S().playedBytes = 0;
    S().playedPieces = 0;
    S().playedSum = 0;
    S().hasCaptureParam = S().hasPlayParam = false;
}

VOXIO_EXPORT void VoxlaneTest_SetSoundCards(int count)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().cards = std::max(count, 0);
}

VOXIO_EXPORT void VoxlaneTest_FailCall(const char* name, int answer, int errorCode, int times)
{
    if (!name)
        return;
    // The script decides when a call fails; failAnswers holds what it then returns and which code
    // it leaves.
    S().script.Fail(name, 0, times);
    std::lock_guard<std::mutex> g(S().lock);
    S().failAnswers[name] = State::Failure{answer, errorCode};
}

VOXIO_EXPORT void VoxlaneTest_SetCapture(int intervalMs, int frameBytes)
{
    std::lock_guard<std::mutex> g(S().lock);
    // The interval is at least 1 ms, and a size of 0 lets FrameBytes work it out. Captures already
    // running keep their old values.
    S().intervalMs = std::max(intervalMs, 1);
    S().frameBytes = std::min(std::max(frameBytes, 0), kMaxFrameBytes);
}

VOXIO_EXPORT int VoxlaneTest_CallCount(const char* name) { return S().script.Count(name); }

VOXIO_EXPORT int VoxlaneTest_LiveHandles(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(S().handles.size());
}

VOXIO_EXPORT int VoxlaneTest_CaptureThreads(void) { return S().captureThreads.load(); }

VOXIO_EXPORT int VoxlaneTest_FramesDelivered(void) { return S().frames.load(); }

VOXIO_EXPORT long long VoxlaneTest_PlayedBytes(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().playedBytes;
}

VOXIO_EXPORT int VoxlaneTest_PlayedPieces(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().playedPieces;
}

VOXIO_EXPORT unsigned long long VoxlaneTest_PlayedSum(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().playedSum;
}

VOXIO_EXPORT int VoxlaneTest_GetLastParam(int capture, AUDIO_PARAM* out)
{
    std::lock_guard<std::mutex> g(S().lock);
    bool has = capture ? S().hasCaptureParam : S().hasPlayParam;
    // Success is 0 and no recorded format is -1, unlike the VOXIO calls, where 1 is success. out
    // may be null to ask only whether a format was recorded.
    if (!has)
        return -1;
    if (out)
        *out = capture ? S().captureParam : S().playParam;
    return 0;
}

VOXIO_EXPORT void VoxlaneTest_SetSource(int kind, const char* path, int toneHz)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().source.kind = kind;
    S().source.path = path ? path : "";
    // A tone of 0 or less falls back to 1000 Hz.
    S().source.toneHz = toneHz > 0 ? toneHz : 1000;
}

VOXIO_EXPORT void VoxlaneTest_SetPlaySink(const char* path)
{
    std::lock_guard<std::mutex> g(S().lock);
    // Null or an empty path turns the WAV output off. StartPlay reads the path, so playback
    // already running keeps its file.
    S().playSink = path ? path : "";
}

VOXIO_EXPORT long long VoxlaneTest_DecodedFrames(void) { return S().decodedFrames.load(); }
