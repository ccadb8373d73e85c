// Paths under which the four sibling libraries are loaded, fixed by KV_InitLib.
#pragma once

// Builds the four paths from folder, else the folder of libKorvantis.so, else bare names.
// Returns -1 (paths left as bare names) when folder is too long for the path fields.
int InitModulePaths(const char* folder);
const char* GetVidoraPath();
const char* GetConduixPath();
const char* GetRemuxelPath();
const char* GetVoxlanePath();
