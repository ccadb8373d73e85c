#include "runtime/OsaDisk.h"

#include <sys/statvfs.h>

#include <cerrno>

int OSA_GetDiskFreeSpace(const char* folder, uint64_t* bytes, int* errorNumber)
{
    if (folder == nullptr || bytes == nullptr) {
        if (errorNumber != nullptr)
            *errorNumber = EINVAL;
        return -1;
    }
    struct statvfs vfs;
    if (statvfs(*folder != '\0' ? folder : ".", &vfs) != 0) {
        if (errorNumber != nullptr)
            *errorNumber = errno;
        return -1;
    }
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return 0;
}
