#include "core/ModulePaths.h"

#include "runtime/OsaModule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The one table of the sibling libraries' file names.
const char* const kModuleFileNames[KV_MODULE_COUNT] = {
    "libVidora.so",
    "libConduix.so",
    "libRemuxel.so",
    "libVoxlane.so",
};

// Written only by KV_InitLib, read by the loaders it calls afterwards.
char g_szModulePath[KV_MODULE_COUNT][KV_MODULE_PATH_SIZE];

size_t LongestFileName()
{
    size_t longest = 0;
    for (const char* name : kModuleFileNames)
        longest = std::max(longest, std::strlen(name));
    return longest;
}

// The folder as it is joined with the file names: '\' as '/', one trailing separator dropped.
std::string NormaliseFolder(const char* folder)
{
    std::string copy(folder);
    for (char& c : copy)
        if (c == '\\')
            c = '/';
    if (!copy.empty() && copy.back() == '/')
        copy.pop_back();
    return copy;
}

bool FolderFits(const std::string& folder)
{
    // folder + '/' + file name + terminator
    return folder.size() + 1 + LongestFileName() + 1 <= static_cast<size_t>(KV_MODULE_PATH_SIZE);
}

void SetBareNames()
{
    for (int i = 0; i < KV_MODULE_COUNT; ++i)
        std::snprintf(g_szModulePath[i], KV_MODULE_PATH_SIZE, "%s", kModuleFileNames[i]);
}

void SetPathsIn(const std::string& folder)
{
    for (int i = 0; i < KV_MODULE_COUNT; ++i)
        std::snprintf(g_szModulePath[i], KV_MODULE_PATH_SIZE, "%s/%s", folder.c_str(), kModuleFileNames[i]);
}

} // namespace

int CheckModuleFolder(const char* folder)
{
    if (folder == nullptr || folder[0] == '\0')
        return 0;
    return FolderFits(NormaliseFolder(folder)) ? 0 : -1;
}

int InitModulePaths(const char* folder)
{
    SetBareNames();
    // An empty folder text is taken as no folder at all.
    if (folder != nullptr && folder[0] != '\0') {
        std::string copy = NormaliseFolder(folder);
        if (!FolderFits(copy))
            return -1;
        SetPathsIn(copy);
        return 0;
    }
    char own[KV_MODULE_PATH_SIZE];
    if (OSA_GetModuleFolder(own, sizeof own) == 0 && FolderFits(own))
        SetPathsIn(own);
    return 0;
}

const char* GetModuleFileName(int module)
{
    if (module < 0 || module >= KV_MODULE_COUNT)
        return nullptr;
    return kModuleFileNames[module];
}

const char* GetVidoraPath() { return g_szModulePath[KV_MODULE_VIDORA]; }
const char* GetConduixPath() { return g_szModulePath[KV_MODULE_CONDUIX]; }
const char* GetRemuxelPath() { return g_szModulePath[KV_MODULE_REMUXEL]; }
const char* GetVoxlanePath() { return g_szModulePath[KV_MODULE_VOXLANE]; }
