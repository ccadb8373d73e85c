// Test seam of the text utilities (internal, never exported): the free-space figure that
// GetLocalDiskFreeSpace asks for can be replaced, so that tests can pin it to the byte.
#pragma once

#include <cstdint>

// Same contract as OSA_GetDiskFreeSpace. NULL restores the runtime's query.
using KvDiskFreeSource = int (*)(const char* folder, uint64_t* bytes, int* errorNumber);
void KvSetDiskFreeSourceForTest(KvDiskFreeSource source);
