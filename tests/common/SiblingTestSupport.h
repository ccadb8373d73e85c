// Helpers shared by the tests and benchmarks of the sibling-library adapters: whether a library
// file is loaded now, a reference of one's own on a loaded library (dlopen with RTLD_NOLOAD,
// so it never loads anything itself) to bind the stand-ins' functions, and the stream head the
// stand-ins read.
#pragma once

#include "siblings/include/StreamHead.h"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace sibling_test {

// Whether the file is loaded in this process now.
inline bool IsLoaded(const std::string& file)
{
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    dlclose(h);
    return true;
}

// A reference of the caller's own on a loaded library: keeps it mapped (and its counters
// readable) across the adapter's last unload, and binds its functions.
class HeldLib {
public:
    explicit HeldLib(const std::string& file) : m_h(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~HeldLib()
    {
        if (m_h)
            dlclose(m_h);
    }
    HeldLib(const HeldLib&) = delete;
    HeldLib& operator=(const HeldLib&) = delete;
    bool ok() const { return m_h != nullptr; }
    template <class F>
    F Sym(const char* name) const
    {
        return m_h ? reinterpret_cast<F>(dlsym(m_h, name)) : nullptr;
    }

private:
    void* m_h;
};

// An H.264 stream head of the given picture size and frame rate.
inline std::vector<unsigned char> MakeHead(int width, int height, int rate, int encrypt = 0)
{
    KV_STREAM_HEAD_INFO info{KV_CODEC_H264, width, height, rate, encrypt, 0, 0, KV_FORM_FRAMES};
    std::vector<unsigned char> head(KV_STREAM_HEAD_SIZE);
    KvMakeStreamHead(head.data(), &info);
    return head;
}

} // namespace sibling_test
