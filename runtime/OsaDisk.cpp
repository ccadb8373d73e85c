// Free space of a volume through statvfs.
#include "runtime/OsaDisk.h"

#include <sys/statvfs.h>

#include <cerrno>

int OSA_GetDiskFreeSpace(const char* folder, uint64_t* bytes, int* errorNumber) {
    if (folder == nullptr || bytes == nullptr) {
        if (errorNumber != nullptr) *errorNumber = EINVAL;
        return -1;
    }
    struct statvfs st;
    if (statvfs(folder, &st) != 0) {
        if (errorNumber != nullptr) *errorNumber = errno;
        return -1;
    }
    // f_bavail: the blocks available to an unprivileged caller, in units of f_frsize.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    const uint64_t blocks = st.f_bavail;
    *bytes = (unit != 0 && blocks > UINT64_MAX / unit) ? UINT64_MAX : blocks * unit;
    return 0;
}
