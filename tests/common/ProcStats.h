// Test helper: what this process holds, read from /proc/self. Header-only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace kvproc {

// Entries of a /proc folder of this process (threads: task, descriptors: fd).
inline int CountEntries(const char* folder)
{
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
inline int Threads() { return CountEntries("/proc/self/task"); }
inline int Descriptors() { return CountEntries("/proc/self/fd") - 1; } // without the listing's own

// Resident memory in KiB.
inline long ResidentKiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace kvproc
