// Stand-in for the stream conversion library. It has no threads. An H.264 or H.265 stream in
// the stand-ins' layout is written into a container (RemuxelWriter); any other data is written
// as it comes, after the stream head. The first block decides which. The bytes each block
// puts into the file are reported through the output callback while RMXL_InputData runs
// (without a file, the block's own). A file for which nothing was reported (no picture, no
// data) is removed when it is finished: a kept file is one the owner heard of. A per-handle
// lock orders input against stop and release, so no callback comes after RMXL_Stop has
// returned.
#include "MediaStream.h"
#include "RemuxelWriter.h"
#include "siblings/include/RemuxelAbi.h"
#include "siblings/include/RemuxelTest.h"
#include "siblings/include/StandInScript.h"
#include "siblings/include/StreamHead.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#define RMXL_EXPORT extern "C" __attribute__((visibility("default")))

// Declared from the ABI list first, so that a definition that drifts from it does not compile.
#define RMXL_DECLARE(ret, name, args) RMXL_EXPORT ret RMXL_##name args;
RMXL_FUNCTIONS(RMXL_DECLARE)
#undef RMXL_DECLARE

namespace {

// What a conversion writes: decided by the first block of the stream.
enum class Mode { Undecided, Raw, Media };

struct Conversion : kvmedia::AccessUnitSink {
    std::recursive_mutex lock; // held by input (and its callback), stop, switch and release
    unsigned char head[KV_STREAM_HEAD_SIZE] = {};
    KV_STREAM_HEAD_INFO info{};
    bool headKnown = false;
    int targetType = 0;
    bool started = false;
    bool stopped = false;
    bool toFile = false; // started with a file
    std::FILE* file = nullptr;
    std::string fileName;
    unsigned long long written = 0;   // bytes in the current file, head included
    unsigned long long dataBytes = 0; // of them, the bytes the stream's blocks gave (raw data)
    bool gotData = false;             // a block went into the current file as it came
    RMXL_OUTPUT_CB callback = nullptr;
    void* user = nullptr;
    Mode mode = Mode::Undecided;
    std::unique_ptr<remuxel::MediaWriter> writer;
    std::unique_ptr<kvmedia::RtpDepacketizer> depay;
    kvmedia::FrameSplitter frames;
    bool writeFailed = false;

    ~Conversion() override { CloseFile(true); }

    kvmedia::Codec Codec() const { return kvmedia::CodecOfHead(info.codec); }
    bool Coded() const { return headKnown && (info.codec == KV_CODEC_H264 || info.codec == KV_CODEC_H265); }

    // Bytes the stream put into the current file so far.
    unsigned long long OutputBytes() const { return writer ? writer->FileBytes() : dataBytes; }
    // Finishes the current file: a container gets its last frames and index. atEnd: the stream
    // ends, so the access unit being built goes in if it is whole. A file for which nothing was
    // reported is removed.
    bool CloseFile(bool atEnd)
    {
        bool ok = true;
        bool keep = gotData;
        const bool hadFile = file != nullptr;
        if (writer) {
            if (depay && atEnd)
                depay->Flush(*this);
            keep = writer->FileBytes() > 0; // kept only once reported
            if (file) {
                file = nullptr; // the writer owns it
                ok = writer->Finish() && ok && !writeFailed;
            }
        }
        if (file && std::fclose(file) != 0)
            ok = false;
        if (hadFile && !keep && !fileName.empty())
            unlink(fileName.c_str());
        file = nullptr;
        return ok;
    }
    // Opens fileName for writing; what goes into it is decided by the next block.
    int OpenFile(const char* fileName)
    {
        CloseFile(false);
        written = dataBytes = 0;
        gotData = false;
        writeFailed = false;
        this->fileName = fileName;
        file = std::fopen(fileName, "wb");
        if (!file)
            return RMXL_ERR_FILE;
        if (mode == Mode::Raw) {
            if (!WriteRaw(head, sizeof head)) {
                CloseFile(false);
                return RMXL_ERR_FILE;
            }
        } else if (mode == Mode::Media) {
            // The stream goes on: a unit being built belongs to the new file.
            writer->Open(file);
        }
        return RMXL_OK;
    }
    bool WriteRaw(const unsigned char* data, size_t n)
    {
        if (std::fwrite(data, 1, n, file) != n)
            return false;
        written += n;
        return true;
    }
    // The first block decides: frames or RTP packets of a codec we write go into a container.
    void Decide(const unsigned char* data, size_t n)
    {
        bool media = false;
        if (Coded()) {
            if (info.form == KV_FORM_RTP)
                media = kvmedia::RtpDepacketizer::LooksLikeRtp(data, n);
            else
                media = n >= 4 && std::memcmp(data, KV_FRAME_MAGIC, 4) == 0 &&
                        (n < KV_FRAME_HEAD_SIZE + 4 ||
                         kvmedia::StartsWithStartCode(data + KV_FRAME_HEAD_SIZE, n - KV_FRAME_HEAD_SIZE));
        }
        if (!media) {
            mode = Mode::Raw;
            if (file && !WriteRaw(head, sizeof head))
                writeFailed = true;
            return;
        }
        mode = Mode::Media;
        writer = std::make_unique<remuxel::MediaWriter>(Codec(), targetType, info.width, info.height, info.frameRate);
        if (info.form == KV_FORM_RTP)
            depay = std::make_unique<kvmedia::RtpDepacketizer>(Codec());
        writer->Open(file);
    }
    // Takes one block of the stream into the file.
    bool Write(const unsigned char* data, size_t n)
    {
        if (mode == Mode::Undecided)
            Decide(data, n);
        if (mode == Mode::Raw) {
            if (!WriteRaw(data, n))
                return false;
            dataBytes += n;
            gotData = true;
            return true;
        }
        if (depay) {
            depay->Push(data, n, *this);
        } else {
            frames.Push(data, n, [&](const kvmedia::FrameSplitter::Frame& f) {
                if (!writer->AccessUnit(f.payload, f.length, f.stampMs, &f.dtsMs))
                    writeFailed = true;
            });
        }
        written = writer->FileBytes();
        return !writeFailed;
    }
    // RTP: presentation times only. A unit that lost packets is never written: it breaks the
    // stream, and the file goes on at the next whole key picture, so every file decodes
    // without a fault (a lossy network costs the pictures up to that key picture).
    void OnAccessUnit(const uint8_t* au, size_t n, uint32_t stampMs, bool damaged) override
    {
        if (!(damaged ? writer->Break() : writer->AccessUnit(au, n, stampMs, nullptr)))
            writeFailed = true;
    }
};

struct State {
    State() { remuxel::PrepareFfmpeg(); }
    std::mutex lock;
    std::map<void*, std::shared_ptr<Conversion>> live;
    CStandInScript script;
    std::atomic<int> outputCalls{0};
    int lastTarget = -1;
    std::string lastFile = "(null)";
};

State& S()
{
    static State s;
    return s;
}

std::shared_ptr<Conversion> Find(RMXL_HANDLE h)
{
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().live.find(h);
    return it == S().live.end() ? nullptr : it->second;
}

void NoteFile(const char* fileName)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().lastFile = fileName ? fileName : "(null)";
}

} // namespace

RMXL_EXPORT int RMXL_Create(RMXL_HANDLE* handle, RMXL_CREATE_PARAM* param)
{
    int answer = 0;
    if (S().script.Enter("Create", &answer))
        return answer;
    if (!handle || !param || !param->head || param->headLength != KV_STREAM_HEAD_SIZE || param->targetType < 0 ||
        param->targetType > RMXL_TARGET_MAX)
        return RMXL_ERR_PARAMETER;
    std::shared_ptr<Conversion> c;
    try {
        c = std::make_shared<Conversion>();
    } catch (...) {
        return RMXL_ERR_ALLOC;
    }
    std::memcpy(c->head, param->head, KV_STREAM_HEAD_SIZE);
    c->headKnown = KvParseStreamHead(c->head, KV_STREAM_HEAD_SIZE, &c->info) != 0;
    c->targetType = param->targetType;
    std::lock_guard<std::mutex> g(S().lock);
    S().live[c.get()] = c;
    S().lastTarget = param->targetType;
    *handle = c.get();
    return RMXL_OK;
}

RMXL_EXPORT int RMXL_Start(RMXL_HANDLE handle, void* reserved, const char* fileName)
{
    (void)reserved;
    int answer = 0;
    if (S().script.Enter("Start", &answer))
        return answer;
    auto c = Find(handle);
    if (!c)
        return RMXL_ERR_HANDLE;
    NoteFile(fileName);
    std::lock_guard<std::recursive_mutex> g(c->lock);
    if (c->started)
        return RMXL_ERR_ORDER;
    if (fileName) {
        int rc = c->OpenFile(fileName);
        if (rc != RMXL_OK)
            return rc;
        c->toFile = true;
    }
    c->started = true;
    return RMXL_OK;
}

RMXL_EXPORT int RMXL_RegisterOutputDataCallBack(RMXL_HANDLE handle, RMXL_OUTPUT_CB callback, void* user)
{
    int answer = 0;
    if (S().script.Enter("RegisterOutputDataCallBack", &answer))
        return answer;
    auto c = Find(handle);
    if (!c)
        return RMXL_ERR_HANDLE;
    std::lock_guard<std::recursive_mutex> g(c->lock);
    c->callback = callback;
    c->user = user;
    return RMXL_OK;
}

RMXL_EXPORT int RMXL_InputData(RMXL_HANDLE handle, int dataType, const unsigned char* data, int length)
{
    (void)dataType;
    int answer = 0;
    if (S().script.Enter("InputData", &answer))
        return answer;
    auto c = Find(handle);
    if (!c)
        return RMXL_ERR_HANDLE;
    if ((!data && length != 0) || length < 0)
        return RMXL_ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(c->lock);
    if (!c->started || c->stopped)
        return RMXL_ERR_ORDER;
    if (length == 0)
        return RMXL_OK;
    // Without a file the block itself is the output; with one, the bytes it put into the file.
    unsigned long long output = static_cast<unsigned long long>(length);
    if (c->toFile) {
        if (!c->file)
            return RMXL_ERR_FILE; // a switch could not open its file
        const unsigned long long before = c->OutputBytes();
        bool ok = false;
        try {
            ok = c->Write(data, static_cast<size_t>(length));
        } catch (const std::bad_alloc&) {
            return RMXL_ERR_ALLOC;
        }
        if (!ok)
            return RMXL_ERR_FILE;
        output = c->OutputBytes() - before;
    }
    if (c->callback && output > 0) {
        RMXL_OUTPUT_DATA out;
        out.dataType = 1;
        out.length = static_cast<unsigned int>(output);
        out.data = c->mode == Mode::Raw || !c->toFile ? data : nullptr;
        out.totalBytes = c->written;
        S().outputCalls.fetch_add(1);
        c->callback(&out, c->user);
    }
    return RMXL_OK;
}

#ifndef RMXL_NO_STOP
RMXL_EXPORT int RMXL_Stop(RMXL_HANDLE handle)
{
    int answer = 0;
    if (S().script.Enter("Stop", &answer))
        return answer;
    auto c = Find(handle);
    if (!c)
        return RMXL_ERR_HANDLE;
    std::lock_guard<std::recursive_mutex> g(c->lock);
    if (c->stopped)
        return RMXL_ERR_ORDER;
    c->stopped = true;
    c->callback = nullptr;
    c->CloseFile(true); // a file that cannot be finished is not reported, as a refused block is not
    return RMXL_OK;
}
#endif

RMXL_EXPORT int RMXL_Release(RMXL_HANDLE handle)
{
    int answer = 0;
    if (S().script.Enter("Release", &answer))
        return answer;
    std::shared_ptr<Conversion> c;
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().live.find(handle);
        if (it == S().live.end())
            return RMXL_ERR_HANDLE; // unknown or already released
        c = it->second;
        S().live.erase(it);
    }
    std::lock_guard<std::recursive_mutex> g(c->lock);
    c->stopped = true;
    c->callback = nullptr;
    c->CloseFile(true);
    return RMXL_OK;
}

RMXL_EXPORT int RMXL_AutoSwitch(RMXL_HANDLE handle, int mode, unsigned int value)
{
    (void)mode;
    (void)value;
    int answer = 0;
    if (S().script.Enter("AutoSwitch", &answer))
        return answer;
    return Find(handle) ? RMXL_OK : RMXL_ERR_HANDLE;
}

RMXL_EXPORT int RMXL_ManualSwitch(RMXL_HANDLE handle, const char* fileName)
{
    int answer = 0;
    if (S().script.Enter("ManualSwitch", &answer))
        return answer;
    auto c = Find(handle);
    if (!c)
        return RMXL_ERR_HANDLE;
    if (!fileName || !*fileName)
        return RMXL_ERR_PARAMETER;
    NoteFile(fileName);
    std::lock_guard<std::recursive_mutex> g(c->lock);
    if (!c->started || c->stopped)
        return RMXL_ERR_ORDER;
    c->toFile = true;
    return c->OpenFile(fileName);
}

// ---- test control ---------------------------------------------------------------------------

RMXL_EXPORT void RemuxelTest_Reset(void)
{
    S().script.Reset();
    S().outputCalls = 0;
    std::lock_guard<std::mutex> g(S().lock);
    S().lastTarget = -1;
    S().lastFile = "(null)";
}

RMXL_EXPORT void RemuxelTest_FailCall(const char* name, int answer, int times) { S().script.Fail(name, answer, times); }

RMXL_EXPORT void RemuxelTest_SetGate(const char* name, int closed) { S().script.SetGate(name, closed != 0); }

RMXL_EXPORT int RemuxelTest_WaitAtGate(const char* name, int ms) { return S().script.WaitAtGate(name, ms) ? 1 : 0; }

RMXL_EXPORT int RemuxelTest_CallCount(const char* name) { return S().script.Count(name); }

RMXL_EXPORT int RemuxelTest_LiveHandles(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(S().live.size());
}

RMXL_EXPORT int RemuxelTest_OutputCalls(void) { return S().outputCalls.load(); }

RMXL_EXPORT int RemuxelTest_GetLastTargetType(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().lastTarget;
}

RMXL_EXPORT void RemuxelTest_GetLastFile(char* out, int size)
{
    std::lock_guard<std::mutex> g(S().lock);
    StandInCopyText(out, size, S().lastFile);
}
