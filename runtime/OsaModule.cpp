#include "runtime/OsaModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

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
    std::string folder(info.dli_fname, static_cast<size_t>(slash - info.dli_fname));
    // The loader may know the module by a relative name; the folder is made absolute now, so
    // that a later change of the working folder does not move it.
    if (!folder.empty()) {
        char resolved[PATH_MAX];
        if (realpath(folder.c_str(), resolved) != nullptr)
            folder = resolved;
    }
    if (folder.size() + 1 > static_cast<size_t>(size))
        return -1;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
}
