#include "runtime/OsaFile.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

int64_t Micros(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000; }

// Creation time: the birth time where the file system keeps one, else the change time.
int64_t BirthMicros(int dirFd, const char* path, int flags, const struct stat& st)
{
#ifdef STATX_BTIME
    struct statx sx;
    if (statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
        return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000 + sx.stx_btime.tv_nsec / 1000;
#else
    (void)dirFd;
    (void)path;
    (void)flags;
#endif
    return Micros(st.st_ctim);
}

int ModeWord(const struct stat& st, const char* name)
{
    int mode = (st.st_mode & S_IWUSR) ? 0x6000 : 0x1000;
    // A name that begins with '.' is the hidden file of this platform; "." and ".." are not.
    if (name != nullptr && name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        mode |= 0x8000;
    return mode;
}

std::string SlashPath(const char* path)
{
    std::string p(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

} // namespace

// ---- files -----------------------------------------------------------------------------------

OSA_FILE OSA_OpenFile(const char* name, int flags, int mode)
{
    if (name == nullptr || *name == '\0')
        return -1;
    if ((flags & OSA_EXCL) && !(flags & OSA_CREATE))
        return -1;
    int oflags = O_CLOEXEC;
    const bool rd = (flags & OSA_READ) != 0;
    const bool wr = (flags & OSA_WRITE) != 0;
    oflags |= (rd && wr) ? O_RDWR : (wr ? O_WRONLY : O_RDONLY);
    if (flags & OSA_CREATE) {
        oflags |= O_CREAT;
        if (flags & OSA_EXCL)
            oflags |= O_EXCL;
        else if (flags & OSA_TRUNCATE)
            oflags |= O_TRUNC;
    } else if (flags & OSA_TRUNCATE) {
        oflags |= O_TRUNC;
    }
    mode_t perm = (mode & OSA_MODE_READONLY) ? 0444 : 0666;
    if (mode & OSA_MODE_OWNER_ONLY)
        perm &= 0600;

    // Opened without blocking, so that a named pipe without a peer cannot hang the caller;
    // the handle is blocking again before it is returned.
    int fd;
    do {
        fd = open(name, oflags | O_NONBLOCK, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if ((flags & OSA_CREATE) && (mode & OSA_MODE_DELETE_ON_CLOSE))
        unlink(name);
    if ((flags & OSA_APPEND) && lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OSA_CloseFile(OSA_FILE file)
{
    if (file < 0)
        return -1;
    return close(file) == 0 ? 0 : -1;
}

int OSA_DeleteFile(const char* name)
{
    if (name == nullptr)
        return -1;
    return unlink(name) == 0 ? 0 : -1;
}

int OSA_ReadFile(OSA_FILE file, void* buf, int n, int* got)
{
    if (got != nullptr)
        *got = 0;
    if (file < 0 || buf == nullptr || n < 0)
        return -1;
    ssize_t r;
    do {
        r = read(file, buf, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (got != nullptr)
        *got = static_cast<int>(r);
    return 0;
}

int OSA_WriteFile(OSA_FILE file, const void* buf, int n, int* put)
{
    if (put != nullptr)
        *put = 0;
    if (file < 0 || buf == nullptr || n < 0)
        return -1;
    const char* p = static_cast<const char*>(buf);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        ssize_t w = write(file, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w == 0)
            return -1;
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (put != nullptr)
        *put = n;
    return 0;
}

int OSA_FileSeek(OSA_FILE file, int offsetLow, int offsetHigh, int origin, int64_t* newPos)
{
    if (file < 0)
        return -1;
    int whence;
    switch (origin) {
    case OSA_SEEK_SET: whence = SEEK_SET; break;
    case OSA_SEEK_CUR: whence = SEEK_CUR; break;
    case OSA_SEEK_END: whence = SEEK_END; break;
    default: return -1;
    }
    const uint64_t raw = (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) |
                         static_cast<uint32_t>(offsetLow);
    const off_t pos = lseek(file, static_cast<off_t>(static_cast<int64_t>(raw)), whence);
    if (pos < 0)
        return -1;
    if (newPos != nullptr)
        *newPos = static_cast<int64_t>(pos);
    return 0;
}

int OSA_FileStat(OSA_FILE file, OSA_FILE_STAT* info)
{
    if (file < 0 || info == nullptr)
        return -1;
    std::memset(info, 0, sizeof *info);
    struct stat st;
    if (fstat(file, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode))
        info->type = OSA_FILE_TYPE_DISK;
    else if (S_ISCHR(st.st_mode))
        info->type = OSA_FILE_TYPE_CHAR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        info->type = OSA_FILE_TYPE_PIPE;
    else
        info->type = OSA_FILE_TYPE_OTHER;
    info->mode = ModeWord(st, nullptr);
    info->volumeSerial = static_cast<uint32_t>(st.st_dev);
    info->linkCount = static_cast<uint32_t>(st.st_nlink);
    info->fileIndex = static_cast<uint64_t>(st.st_ino);
    info->size = static_cast<int64_t>(st.st_size);
    info->accessTime = Micros(st.st_atim);
    info->creationTime = BirthMicros(file, "", AT_EMPTY_PATH, st);
    info->writeTime = Micros(st.st_mtim);
    return 0;
}

// ---- folders ---------------------------------------------------------------------------------

struct OSA_DIR_REC {
    DIR* dir;
    struct dirent* pending; // the first entry, read by OSA_OpenDir and not yet handed out
};

int OSA_MakeDir(const char* path)
{
    if (path == nullptr)
        return -1;
    return mkdir(path, 0777) == 0 ? 0 : -1;
}

OSA_DIR OSA_OpenDir(const char* folder)
{
    if (folder == nullptr || *folder == '\0')
        return nullptr;
    std::string path;
    try {
        path = SlashPath(folder);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    OSA_DIR_REC* rec = new (std::nothrow) OSA_DIR_REC;
    if (rec == nullptr)
        return nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rec->dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (rec->dir == nullptr) {
        if (fd >= 0)
            close(fd);
        delete rec;
        return nullptr;
    }
    rec->pending = readdir(rec->dir);
    if (rec->pending == nullptr) {
        closedir(rec->dir);
        delete rec;
        return nullptr;
    }
    return rec;
}

int OSA_FindFile(OSA_DIR dir, OSA_DIR_ENTRY* entry)
{
    if (dir == nullptr || entry == nullptr)
        return -1;
    struct dirent* d = dir->pending;
    dir->pending = nullptr;
    if (d == nullptr)
        d = readdir(dir->dir);
    if (d == nullptr)
        return -1;
    std::memset(entry, 0, sizeof *entry);
    std::strncpy(entry->name, d->d_name, sizeof entry->name - 1);
    struct stat st;
    // Links are described, never followed.
    if (fstatat(dirfd(dir->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry->type = d->d_type == DT_LNK   ? OSA_DIR_TYPE_LINK
                      : d->d_type == DT_DIR ? OSA_DIR_TYPE_FOLDER
                                            : OSA_DIR_TYPE_OTHER;
        return 0;
    }
    if (S_ISLNK(st.st_mode))
        entry->type = OSA_DIR_TYPE_LINK;
    else if (S_ISDIR(st.st_mode))
        entry->type = OSA_DIR_TYPE_FOLDER;
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        entry->type = OSA_DIR_TYPE_DEVICE;
    else
        entry->type = OSA_DIR_TYPE_OTHER;
    entry->mode = ModeWord(st, d->d_name);
    entry->size = static_cast<int64_t>(st.st_size);
    entry->accessTime = Micros(st.st_atim);
    entry->creationTime = BirthMicros(dirfd(dir->dir), d->d_name, AT_SYMLINK_NOFOLLOW, st);
    entry->writeTime = Micros(st.st_mtim);
    return 0;
}

int OSA_CloseDir(OSA_DIR dir)
{
    if (dir == nullptr)
        return -1;
    closedir(dir->dir);
    delete dir;
    return 0;
}

// ---- dynamic libraries -----------------------------------------------------------------------

struct OSA_LIB_REC; // the handle is the platform's own, cast

OSA_LIB OSA_LoadLib(const char* path)
{
    if (path == nullptr || *path == '\0')
        return nullptr;
    if (std::strlen(path) > static_cast<size_t>(OSA_MAX_PATH - 1))
        return nullptr;
    // The path fits the field, so the copy with '/' separators needs no allocation.
    char p[OSA_MAX_PATH];
    std::memcpy(p, path, std::strlen(path) + 1);
    for (char* c = p; *c; ++c)
        if (*c == '\\')
            *c = '/';
    // A bare name goes through the platform's search order (which never includes the current
    // folder unless a search path names it); a relative path with a folder is loaded as written.
    // RTLD_LOCAL keeps one library's symbols from binding another's.
    void* h = dlopen(p, RTLD_NOW | RTLD_LOCAL);
    return static_cast<OSA_LIB>(h);
}

int OSA_FreeLib(OSA_LIB lib)
{
    if (lib == nullptr)
        return -1;
    return dlclose(lib) == 0 ? 0 : -1;
}

void* OSA_GetLibSym(OSA_LIB lib, const char* name)
{
    if (lib == nullptr || name == nullptr)
        return nullptr;
    return dlsym(lib, name);
}
