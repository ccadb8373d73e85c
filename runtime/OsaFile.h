// Files, folders and dynamic libraries. Names are 8-bit texts terminated by a zero byte.
// Sizes and positions are 64-bit throughout.
#pragma once

#include <cstdint>

// ---- files -----------------------------------------------------------------------------------
typedef int OSA_FILE; // -1 is the invalid handle
constexpr OSA_FILE OSA_INVALID_FILE = -1;

// Open flags.
constexpr int OSA_READ = 0x01;
constexpr int OSA_WRITE = 0x02;
constexpr int OSA_CREATE = 0x04;
constexpr int OSA_APPEND = 0x08;
constexpr int OSA_TRUNCATE = 0x10;
constexpr int OSA_BINARY = 0x20; // accepted, no effect
constexpr int OSA_EXCL = 0x40;   // only with OSA_CREATE

// Mode word: given on creation, reported by OSA_FileStat and OSA_FindFile.
constexpr int OSA_MODE_READONLY = 0x1000;
constexpr int OSA_MODE_WRITE = 0x2000;
constexpr int OSA_MODE_WRITABLE = 0x6000; // as reported for a writable file
constexpr int OSA_MODE_HIDDEN = 0x8000;
constexpr int OSA_MODE_SYSTEM = 0x100;
constexpr int OSA_MODE_DELETE_ON_CLOSE = 0x200;
constexpr int OSA_MODE_OWNER_ONLY = 0x10000; // created for its owner alone (no group or other access)

// Seek origins.
constexpr int OSA_SEEK_SET = 0;
constexpr int OSA_SEEK_CUR = 1;
constexpr int OSA_SEEK_END = 2;

// File types of OSA_FILE_STAT.
constexpr int OSA_FILE_TYPE_CHAR = 1;
constexpr int OSA_FILE_TYPE_DISK = 2;
constexpr int OSA_FILE_TYPE_PIPE = 4;
constexpr int OSA_FILE_TYPE_OTHER = 8;

// Entry types of OSA_DIR_ENTRY. A symbolic link is reported as OSA_DIR_TYPE_LINK, whatever it
// points to, and is never followed.
constexpr int OSA_DIR_TYPE_DEVICE = 1;
constexpr int OSA_DIR_TYPE_LINK = 64;
constexpr int OSA_DIR_TYPE_FOLDER = 256;
constexpr int OSA_DIR_TYPE_OTHER = 512;

constexpr int OSA_MAX_PATH = 260;

// Times are microseconds since 1970-01-01 00:00 UTC.
struct OSA_FILE_STAT {
    int32_t type;
    uint32_t owner; // left empty
    uint32_t group; // left empty
    int32_t mode;
    uint32_t volumeSerial; // the device number of the file's volume
    uint32_t linkCount;
    uint64_t fileIndex; // the inode number
    int64_t size;
    int64_t accessTime;
    int64_t creationTime; // birth time where the file system keeps one, else change time
    int64_t writeTime;
};

struct OSA_DIR_ENTRY {
    char name[OSA_MAX_PATH];
    int32_t type;
    int32_t mode;
    int64_t size;
    int64_t accessTime;
    int64_t creationTime;
    int64_t writeTime;
};

struct OSA_DIR_REC;
typedef OSA_DIR_REC* OSA_DIR;

struct OSA_LIB_REC;
typedef OSA_LIB_REC* OSA_LIB;

// Opens with O_CLOEXEC and full sharing. -1 for a null name, OSA_EXCL without OSA_CREATE, a
// folder, or when the platform refuses. Created files are read-only with OSA_MODE_READONLY;
// OSA_MODE_DELETE_ON_CLOSE removes the name at once (the file lives while handles are open).
OSA_FILE OSA_OpenFile(const char* name, int flags, int mode);
int OSA_CloseFile(OSA_FILE file);
int OSA_DeleteFile(const char* name);
// got/put may be null; they hold 0 whenever the call fails. Writes loop until all n bytes
// are written or an error occurs.
int OSA_ReadFile(OSA_FILE file, void* buf, int n, int* got);
int OSA_WriteFile(OSA_FILE file, const void* buf, int n, int* put);
// Offset = offsetHigh * 2^32 + (unsigned) offsetLow from origin; newPos may be null.
int OSA_FileSeek(OSA_FILE file, int offsetLow, int offsetHigh, int origin, int64_t* newPos);
int OSA_FileStat(OSA_FILE file, OSA_FILE_STAT* info);

// ---- folders ---------------------------------------------------------------------------------
int OSA_MakeDir(const char* path);
// Starts a listing ('\' is taken as '/') and reads its first entry; null for a null or empty
// folder, a folder that cannot be listed, or one without entries.
OSA_DIR OSA_OpenDir(const char* folder);
// 0 with the next entry ("." and ".." included); -1 at the end or on failure.
int OSA_FindFile(OSA_DIR dir, OSA_DIR_ENTRY* entry);
int OSA_CloseDir(OSA_DIR dir);

// ---- dynamic libraries -----------------------------------------------------------------------
// Loads by path ('\' taken as '/'). Null for a null path, a path of 260 characters or more, or
// a library that cannot be loaded. A bare name is looked up by the platform's search order,
// which never includes the current folder.
OSA_LIB OSA_LoadLib(const char* path);
int OSA_FreeLib(OSA_LIB lib);
void* OSA_GetLibSym(OSA_LIB lib, const char* name);
