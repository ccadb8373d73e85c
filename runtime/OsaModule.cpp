#include "runtime/OsaModule.h"

#include <dlfcn.h>

#include <cstring>

int OSA_GetModuleFolder(char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return -1;
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    // Any function of this module identifies it; this one is always linked in with the runtime.
    if (dladdr(reinterpret_cast<void*>(&OSA_GetModuleFolder), &info) == 0 || info.dli_fname == nullptr)
        return -1;
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (slash == nullptr)
        return -1;
    size_t n = static_cast<size_t>(slash - info.dli_fname);
    if (n + 1 > static_cast<size_t>(size))
        return -1;
    std::memcpy(buffer, info.dli_fname, n);
    buffer[n] = '\0';
    return 0;
}
