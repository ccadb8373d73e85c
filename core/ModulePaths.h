// Paths under which the four sibling libraries are loaded, fixed by KV_InitLib.
#pragma once

// Size of each path field, terminator included.
constexpr int KV_MODULE_PATH_SIZE = 260;

// Builds the four paths from folder, else the folder of libKorvantis.so, else bare names.
// '\' in folder becomes '/', and one trailing separator is dropped. Returns -1 (paths left as
// bare names) when folder is too long for the path fields; nothing is ever cut.
int InitModulePaths(const char* folder);
// 0 when every path built from folder fits its field (NULL always fits), else -1.
int CheckModuleFolder(const char* folder);
const char* GetVidoraPath();
const char* GetConduixPath();
const char* GetRemuxelPath();
const char* GetVoxlanePath();

// The sibling libraries' file names, in the order of the getters above.
enum KvModule : int { KV_MODULE_VIDORA, KV_MODULE_CONDUIX, KV_MODULE_REMUXEL, KV_MODULE_VOXLANE, KV_MODULE_COUNT };
const char* GetModuleFileName(int module);
