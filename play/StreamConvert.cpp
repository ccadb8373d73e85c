#include "play/StreamConvert.h"

#include "core/ModulePaths.h"
#include "core/SiblingLib.h"

#include <cstdint>
#include <new>
#include <vector>

#include "Korvantis.h"

// The host's record target types go to the library unchanged.
static_assert(KV_RECORD_PS == RMXL_TARGET_PS && KV_RECORD_TS == RMXL_TARGET_TS && KV_RECORD_MP4 == RMXL_TARGET_MP4 &&
                  KV_RECORD_AVI == RMXL_TARGET_AVI && KV_RECORD_RAW == RMXL_TARGET_RAW,
              "record target types of the public header and the conversion library");

namespace {

// No error code of its own (callers set 3); the wrappers test only their pointer, so the last
// unload clears the pointers.
KV_SIBLING_LIBRARY(RMXL_FUNCTIONS, "RMXL_", SiblingLibPolicy{0, true});

template <class F>
F Fn(std::size_t index)
{
    return Lib().Fn<F>(index);
}

// The converter table: entries reused, never shrunk; its lock guards every register,
// unregister and look-up, the entries' index variables and their output callbacks.
struct ConvertTable {
    COsaMutex lock;
    std::vector<CStreamConvert*> entries;
};

ConvertTable& Table()
{
    static ConvertTable table;
    return table;
}

constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

std::size_t IndexOf(const int* index, const ConvertTable& t)
{
    if (index == nullptr || *index < 0 || static_cast<std::size_t>(*index) >= t.entries.size())
        return kNoIndex;
    return static_cast<std::size_t>(*index);
}

} // namespace

CStreamConvert* StreamConvertTable(int* index, bool modify, CStreamConvert* obj)
{
    if (index == nullptr)
        return nullptr;
    ConvertTable& t = Table();
    COsaMutexGuard guard(t.lock);
    if (!modify) {
        const std::size_t i = IndexOf(index, t);
        return i == kNoIndex ? nullptr : t.entries[i];
    }
    if (obj == nullptr) {
        const std::size_t i = IndexOf(index, t);
        if (i != kNoIndex)
            t.entries[i] = nullptr;
        *index = -1;
        return nullptr;
    }
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        if (t.entries[i] == nullptr) {
            t.entries[i] = obj;
            *index = static_cast<int>(i);
            return obj;
        }
    }
    try {
        t.entries.push_back(obj);
    } catch (const std::bad_alloc&) {
        return nullptr; // not registered
    }
    *index = static_cast<int>(t.entries.size() - 1);
    return obj;
}

CStreamConvert::CStreamConvert() = default;

CStreamConvert::~CStreamConvert()
{
    // A conversion whose stop was refused is still in the table: leaving it there would hand
    // the trampoline a pointer to a deleted object.
    ConvertTable& t = Table();
    COsaMutexGuard guard(t.lock);
    if (m_iTableIndex != -1) {
        const std::size_t i = IndexOf(&m_iTableIndex, t);
        if (i != kNoIndex && t.entries[i] == this)
            t.entries[i] = nullptr;
        m_iTableIndex = -1;
    }
    m_pfnOutput = nullptr;
    m_pOutputUser = nullptr;
    m_hConvert.store(nullptr);
}

bool CStreamConvert::LoadConvertLib() { return Lib().Load(GetRemuxelPath()); }

bool CStreamConvert::UnloadConvertLib() { return Lib().Unload(); }

int CStreamConvert::InitCount() { return Lib().InitCount(); }

void CStreamConvert::OutputDataCallBack(RMXL_OUTPUT_DATA* outputRecord, void* user)
{
    int index = static_cast<int>(reinterpret_cast<std::intptr_t>(user));
    STREAM_CONVERT_OUTPUT_CB callback = nullptr;
    void* owner = nullptr;
    {
        ConvertTable& t = Table();
        COsaMutexGuard guard(t.lock);
        const std::size_t i = IndexOf(&index, t);
        CStreamConvert* obj = i == kNoIndex ? nullptr : t.entries[i];
        if (obj != nullptr) {
            callback = obj->m_pfnOutput;
            owner = obj->m_pOutputUser;
        }
    }
    if (callback != nullptr)
        callback(outputRecord, owner);
}

int CStreamConvert::TableIndex() const
{
    COsaMutexGuard guard(Table().lock);
    return m_iTableIndex;
}

int CStreamConvert::GreateHead(const char* dstFile, const unsigned char* streamHead, int targetType, int toFile)
{
    // A conversion still running is ended first; one that cannot be ended keeps its handle and
    // its registration, and no second conversion is started over it.
    if (m_hConvert.load() != nullptr && Stop() != 0)
        return -1;
    if (streamHead == nullptr)
        return -1;
    auto create = Fn<PFN_RMXL_Create>(kFn_Create);
    if (create == nullptr)
        return -1;
    RMXL_CREATE_PARAM param = {streamHead, 40, targetType, 0};
    RMXL_HANDLE handle = nullptr;
    if (create(&handle, &param) != 0 || handle == nullptr)
        return -1;
    m_hConvert.store(handle);

    auto start = Fn<PFN_RMXL_Start>(kFn_Start);
    if (start == nullptr || start(handle, nullptr, toFile ? dstFile : nullptr) != 0) {
        Release();
        return -1;
    }
    if (StreamConvertTable(&m_iTableIndex, true, this) == nullptr) {
        if (auto stop = Fn<PFN_RMXL_Stop>(kFn_Stop))
            stop(handle);
        Release();
        return -1;
    }
    auto registerCb = Fn<PFN_RMXL_RegisterOutputDataCallBack>(kFn_RegisterOutputDataCallBack);
    const std::intptr_t index = TableIndex();
    if (registerCb == nullptr ||
        registerCb(handle, &CStreamConvert::OutputDataCallBack, reinterpret_cast<void*>(index)) != 0) {
        if (auto stop = Fn<PFN_RMXL_Stop>(kFn_Stop))
            stop(handle);
        StreamConvertTable(&m_iTableIndex, true, nullptr);
        Release();
        return -1;
    }
    return 0;
}

int CStreamConvert::Convert(const unsigned char* data, int length)
{
    auto input = Fn<PFN_RMXL_InputData>(kFn_InputData);
    RMXL_HANDLE handle = m_hConvert.load();
    if (input == nullptr || handle == nullptr)
        return -1;
    return input(handle, 0, data, length) == 0 ? 0 : -1;
}

int CStreamConvert::SetCallBack(STREAM_CONVERT_OUTPUT_CB callback, void* user)
{
    COsaMutexGuard guard(Table().lock);
    m_pfnOutput = callback;
    m_pOutputUser = user;
    return 0;
}

int CStreamConvert::ManualSwitch(const char* newFile)
{
    auto manualSwitch = Fn<PFN_RMXL_ManualSwitch>(kFn_ManualSwitch);
    RMXL_HANDLE handle = m_hConvert.load();
    if (manualSwitch == nullptr || handle == nullptr || newFile == nullptr)
        return -1;
    return manualSwitch(handle, newFile) == 0 ? 0 : -1;
}

int CStreamConvert::Stop()
{
    auto stop = Fn<PFN_RMXL_Stop>(kFn_Stop);
    if (stop == nullptr)
        return -1;
    // Only one stop at a time: a second one would stop and release the same handle again.
    {
        COsaMutexGuard guard(Table().lock);
        if (m_bStopping)
            return -1;
        m_bStopping = true;
    }
    int result = 0;
    RMXL_HANDLE handle = m_hConvert.load();
    if (handle != nullptr) {
        if (stop(handle) != 0) {
            result = -1; // handle and registration stay
        } else {
            StreamConvertTable(&m_iTableIndex, true, nullptr);
            auto release = Fn<PFN_RMXL_Release>(kFn_Release);
            if (release != nullptr && release(handle) == 0)
                m_hConvert.store(nullptr);
        }
    }
    COsaMutexGuard guard(Table().lock);
    m_bStopping = false;
    return result;
}

int CStreamConvert::Release()
{
    auto release = Fn<PFN_RMXL_Release>(kFn_Release);
    if (release == nullptr)
        return -1;
    RMXL_HANDLE handle = m_hConvert.load();
    if (handle == nullptr)
        return 0;
    if (release(handle) != 0)
        return -1;
    m_hConvert.store(nullptr);
    return 0;
}
