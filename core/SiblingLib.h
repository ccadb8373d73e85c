// The loader that every sibling-library adapter is built on: a reference-counted load and
// unload under a lock of its own, the module handle, and one bound function pointer per name.
//
// The handle and the pointers are atomics, so the wrappers read them without a lock (the hot
// ones, such as the decoder's data input, take none). Load and unload hold the adapter's lock
// for their whole run. Each adapter keeps one CSiblingLib as its process-wide state and states
// its own differences through SiblingLibPolicy and the two hooks of Load and Unload.
//
// Libraries are loaded through the runtime only (OSA_LoadLib), with the path exactly as given:
// the path is never shortened here, and the runtime refuses one that does not fit.
#pragma once

#include "core/KvErrors.h"
#include "runtime/OSA.h"

#include <atomic>
#include <cstddef>

struct SiblingLibPolicy {
    // Last error set when the library file cannot be loaded; 0 leaves the last error alone.
    int loadFailError;
    // Whether the last unload clears the bound pointers. An adapter whose wrappers test only
    // their pointer must clear them; one whose wrappers test the module handle first may keep them.
    bool clearOnUnload;
};

// The exported names of a sibling library, "<prefix><name>", laid out at compile time in one
// block of text; names[i] points at the i-th. It points into itself, so it is built in place
// (by KV_SIBLING_LIBRARY) and never copied.
template <std::size_t N, std::size_t Chars>
struct SiblingNameTable {
    // prefix: the text before every name; list: the names without it, each ended by '\0'.
    template <std::size_t P, std::size_t L>
    constexpr SiblingNameTable(const char (&prefix)[P], const char (&list)[L]) : text{}, names{}
    {
        std::size_t at = 0;
        std::size_t from = 0;
        for (std::size_t i = 0; i < N; ++i, ++from) {
            names[i] = text + at;
            for (std::size_t k = 0; k + 1 < P; ++k)
                text[at++] = prefix[k];
            while (list[from] != '\0')
                text[at++] = list[from++];
            text[at++] = '\0';
        }
    }
    SiblingNameTable(const SiblingNameTable&) = delete;
    SiblingNameTable& operator=(const SiblingNameTable&) = delete;

    char text[Chars];
    const char* names[N];
};

#define KV_SIBLING_INDEX_(ret, name, args) kFn_##name,
#define KV_SIBLING_NAME_(ret, name, args) #name "\0"

template <std::size_t N>
class CSiblingLib {
public:
    static constexpr std::size_t kNames = N;

    // names: the exported names to bind, in lookup order; index i of Sym/Fn is names[i].
    CSiblingLib(const char* const (&names)[N], SiblingLibPolicy policy) : m_names(names), m_policy(policy)
    {
        for (auto& p : m_pfn)
            p.store(nullptr, std::memory_order_relaxed);
    }
    CSiblingLib(const CSiblingLib&) = delete;
    CSiblingLib& operator=(const CSiblingLib&) = delete;

    // Reference-counted load. A later load only counts. On a first load every name is bound
    // (a missing one stays null and does not fail the load), then afterBind() runs under the
    // lock; when it answers false the library is freed again, its pointers are cleared and the
    // count stays 0 (afterBind sets the error code of its refusal itself).
    template <class AfterBind>
    bool Load(const char* path, AfterBind&& afterBind)
    {
        COsaMutexGuard guard(m_Lock);
        if (m_iInitCount.load(std::memory_order_relaxed) >= 1) {
            m_iInitCount.fetch_add(1, std::memory_order_relaxed);
            guard.Release();
            return true;
        }
        OSA_LIB lib = path ? OSA_LoadLib(path) : nullptr;
        if (!lib) {
            if (m_policy.loadFailError != 0)
                SetSDKLastError(m_policy.loadFailError);
            guard.Release();
            return false;
        }
        for (std::size_t i = 0; i < N; ++i)
            m_pfn[i].store(OSA_GetLibSym(lib, m_names[i]), std::memory_order_release);
        m_hModule.store(lib, std::memory_order_release);
        if (!afterBind()) {
            ClearPointers();
            m_hModule.store(nullptr, std::memory_order_release);
            OSA_FreeLib(lib);
            guard.Release();
            return false;
        }
        m_iInitCount.store(1, std::memory_order_relaxed);
        guard.Release();
        return true;
    }
    bool Load(const char* path)
    {
        return Load(path, [] { return true; });
    }

    // Reference-counted unload: nothing when not loaded, one reference less above 1; at the
    // last reference beforeFree() runs under the lock while the library is still loaded,
    // then the handle is cleared (and the pointers, by policy) before the library is freed.
    // Always true.
    template <class BeforeFree>
    bool Unload(BeforeFree&& beforeFree)
    {
        COsaMutexGuard guard(m_Lock);
        const int count = m_iInitCount.load(std::memory_order_relaxed);
        if (count > 1) {
            m_iInitCount.store(count - 1, std::memory_order_relaxed);
        } else if (count == 1) {
            beforeFree();
            OSA_LIB lib = m_hModule.load(std::memory_order_relaxed);
            if (m_policy.clearOnUnload)
                ClearPointers();
            m_hModule.store(nullptr, std::memory_order_release);
            if (lib)
                OSA_FreeLib(lib);
            m_iInitCount.store(0, std::memory_order_relaxed);
        }
        guard.Release();
        return true;
    }
    bool Unload()
    {
        return Unload([] {});
    }

    // Lock-free reads for the wrappers.
    bool IsLoaded() const { return m_hModule.load(std::memory_order_acquire) != nullptr; }
    void* Sym(std::size_t i) const { return m_pfn[i].load(std::memory_order_acquire); }
    template <class F>
    F Fn(std::size_t i) const
    {
        return reinterpret_cast<F>(Sym(i));
    }
    const char* Name(std::size_t i) const { return m_names[i]; }
    // Loads not yet matched by an unload (m_iInitCount).
    int InitCount() const { return m_iInitCount.load(std::memory_order_relaxed); }

private:
    void ClearPointers()
    {
        for (auto& p : m_pfn)
            p.store(nullptr, std::memory_order_release);
    }

    COsaMutex m_Lock;
    std::atomic<int> m_iInitCount{0};
    std::atomic<OSA_LIB> m_hModule{nullptr};
    std::atomic<void*> m_pfn[N];
    const char* const* m_names;
    SiblingLibPolicy m_policy;
};

// The process-wide state of one adapter, for the X-macro function list LIST of its library's
// interface (X(result, name, args), in lookup order): the enum FnIndex of kFn_<name> and
// kFnCount, kNames (PREFIX "<name>" each, in that order) and Lib(), the adapter's one
// CSiblingLib<kFnCount>, made on first use with the SiblingLibPolicy given last.
// Use it once, in the adapter's unnamed namespace.
#define KV_SIBLING_LIBRARY(LIST, PREFIX, ...)                                                                \
    enum FnIndex : std::size_t { LIST(KV_SIBLING_INDEX_) kFnCount };                                         \
    constexpr SiblingNameTable<kFnCount, kFnCount*(sizeof(PREFIX) - 1) + sizeof(LIST(KV_SIBLING_NAME_)) - 1> \
        kNameTable(PREFIX, LIST(KV_SIBLING_NAME_));                                                          \
    constexpr const char* const(&kNames)[kFnCount] = kNameTable.names;                                       \
    CSiblingLib<kFnCount>& Lib()                                                                             \
    {                                                                                                        \
        static CSiblingLib<kFnCount> lib(kNames, __VA_ARGS__);                                               \
        return lib;                                                                                          \
    }                                                                                                        \
    static_assert(kFnCount > 0, "a sibling library binds at least one function")
