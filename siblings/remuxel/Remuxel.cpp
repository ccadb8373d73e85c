// Stand-in for the stream conversion library. It has no threads: a conversion writes the
// stream head when it starts and every block it is given into its file, and reports each
// block's byte count through the output callback while RMXL_InputData runs. A per-handle lock
// orders input against stop and release, so no callback comes after RMXL_Stop has returned.
#include "siblings/include/RemuxelAbi.h"
#include "siblings/include/RemuxelTest.h"
#include "siblings/include/StandInScript.h"
#include "siblings/include/StreamHead.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#define RMXL_EXPORT extern "C" __attribute__((visibility("default")))

// Declared from the ABI list first, so that a definition that drifts from it does not compile.
#define RMXL_DECLARE(ret, name, args) RMXL_EXPORT ret RMXL_##name args;
RMXL_FUNCTIONS(RMXL_DECLARE)
#undef RMXL_DECLARE

namespace {

struct Conversion {
    std::recursive_mutex lock; // held by input (and its callback), stop, switch and release
    unsigned char head[KV_STREAM_HEAD_SIZE] = {};
    int targetType = 0;
    bool started = false;
    bool stopped = false;
    std::FILE* file = nullptr;
    unsigned long long written = 0;
    RMXL_OUTPUT_CB callback = nullptr;
    void* user = nullptr;

    ~Conversion() { CloseFile(); }
    void CloseFile()
    {
        if (file)
            std::fclose(file);
        file = nullptr;
    }
    // Opens fileName for writing and writes the head into it.
    int OpenFile(const char* fileName)
    {
        CloseFile();
        written = 0;
        file = std::fopen(fileName, "wb");
        if (!file)
            return RMXL_ERR_FILE;
        if (std::fwrite(head, 1, sizeof head, file) != sizeof head) {
            CloseFile();
            return RMXL_ERR_FILE;
        }
        written = sizeof head;
        return RMXL_OK;
    }
};

struct State {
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
    if (c->file) {
        if (std::fwrite(data, 1, static_cast<size_t>(length), c->file) != static_cast<size_t>(length))
            return RMXL_ERR_FILE;
        c->written += static_cast<unsigned long long>(length);
    }
    if (c->callback) {
        RMXL_OUTPUT_DATA out;
        out.dataType = 1;
        out.length = static_cast<unsigned int>(length);
        out.data = data;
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
    c->CloseFile();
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
    c->CloseFile();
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
