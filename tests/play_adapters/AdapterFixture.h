// Helpers for the tests of the stream-transport, conversion and audio adapters: they load the
// stand-ins through the adapters' own path (the runtime's dlopen) and reach the stand-ins'
// test control with dlopen(RTLD_NOLOAD) on the loaded file.
#pragma once

#include "common/SiblingTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace adapter_test {

inline std::string LibFile(const char* name) { return std::string(KV_LIB_DIR) + "/" + name; }
inline std::string VariantDir(const char* variant) { return std::string(KV_LIB_DIR) + "/variants/" + variant; }
inline std::string VariantFile(const char* variant, const char* name) { return VariantDir(variant) + "/" + name; }

using sibling_test::HeldLib;
using sibling_test::IsLoaded;

// Binds one test-control function of a loaded library (null when not loaded). The reference
// taken here is dropped at once: the pointer is valid while the adapter keeps the library.
template <class F>
F BindTestFn(const std::string& file, const char* name)
{
    HeldLib lib(file);
    return lib.Sym<F>(name);
}
#define KV_BIND_TEST_FN(file, fn) ::adapter_test::BindTestFn<decltype(&fn)>(file, #fn)

// Waits for a predicate that other threads make true, under one mutex and condition.
class Gate {
public:
    template <class P>
    bool WaitFor(P pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    template <class F>
    void Update(F f)
    {
        {
            std::lock_guard<std::mutex> g(m);
            f();
        }
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
};

} // namespace adapter_test
