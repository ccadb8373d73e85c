// Free space of a volume, for the checks made before a file is written.
#pragma once

#include <cstdint>

// Bytes available to the calling user on the volume that holds folder. Returns 0 and sets
// *bytes, or -1 with *errorNumber (when given) set to the system's error number.
int OSA_GetDiskFreeSpace(const char* folder, uint64_t* bytes, int* errorNumber);
