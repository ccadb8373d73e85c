// The file of the module (shared library or program) that holds the runtime's own code.
#pragma once

// Writes the absolute folder of that module's file, without a trailing '/', into buffer (NUL-terminated)
// and returns 0. -1, with buffer left unchanged, for a null buffer, a size below 1, a module whose
// file is unknown or has no folder part, or a folder that does not fit in size bytes.
int OSA_GetModuleFolder(char* buffer, int size);
