#include "session/FirmPackage.h"

#include "runtime/OsaFile.h"

#include <unzip.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr char kDoubleBack[] = "_sptDoubleBack";
constexpr char kTempPrefix[] = "tmpUpgrade";
// Exclusive creation of the temporary file tries this many successive numbers.
constexpr int kTempNameTries = 1000;
// Zip entries larger than this cannot be announced as a firmware length.
constexpr uint64_t kMaxEntrySize = 0x7FFFFFFF;

uint32_t ReadLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Descrambles bytes [from, to) of a head in place, each with its own position's key byte.
void Descramble(unsigned char* head, int from, int to)
{
    const unsigned char* key = KvFirmScrambleKey();
    for (int i = from; i < to; ++i)
        head[i] ^= key[(i + i / 16) % 16];
}

// A 20-byte name matches a device type when it is empty, or when the type is not empty and its
// first min(length, 20) bytes equal the name's: the type is a prefix of the name.
bool NameMatches(const unsigned char* name, const char* deviceType)
{
    if (name[0] == 0)
        return true;
    if (deviceType == nullptr || *deviceType == '\0')
        return false;
    size_t n = std::strlen(deviceType);
    if (n > size_t(FIRM_NAME_LEN))
        n = FIRM_NAME_LEN;
    return std::memcmp(name, deviceType, n) == 0;
}

bool HasText(const char* s) { return s != nullptr && *s != '\0'; }

// The runtime reads '\' as '/'; paths built here use '/'.
size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

bool IsFolder(const std::string& path)
{
    OSA_DIR dir = OSA_OpenDir(path.c_str());
    if (dir == nullptr)
        return false;
    OSA_CloseDir(dir);
    return true;
}

// The platform's 32-bit millisecond tick count.
int TickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int>(static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u));
}

// An entry is usable when it is no folder, not encrypted, larger than a head and small enough
// to announce, and opens for reading. On true the entry is open.
bool OpenUsableEntry(unzFile zip, uint64_t* size)
{
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if ((info.external_fa & 0x10) != 0 || (info.flag & 1) != 0)
        return false;
    if (info.uncompressed_size <= uint64_t(FIRM_HEAD_LEN) || info.uncompressed_size > kMaxEntrySize)
        return false;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return false;
    *size = info.uncompressed_size;
    return true;
}

// An archive whose global information reads, or NULL.
unzFile OpenArchive(const char* path)
{
    unzFile zip = unzOpen64(path);
    if (zip == nullptr)
        return nullptr;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        unzClose(zip);
        return nullptr;
    }
    return zip;
}

} // namespace

int DecodeFirmHead(const unsigned char* in, unsigned char* out, int count)
{
    if (in == nullptr || out == nullptr)
        return -1;
    const unsigned char* key = KvFirmScrambleKey();
    for (int i = 0; i < count; ++i)
        out[i] = in[i] ^ key[(i + i / 16) % 16];
    return 0;
}

CFirmPackage::~CFirmPackage() { CloseZip(); }

void CFirmPackage::Reset(const std::string& path)
{
    CloseZip();
    m_uFileSize = 0;
    std::memset(m_aZipHead, 0, sizeof m_aZipHead);
    std::memset(m_aOffset, 0, sizeof m_aOffset);
    std::memset(m_aLength, 0, sizeof m_aLength);
    m_strPackagePath = path;
    m_iZipFlag = 0;
    m_nPackageNum = 0;
    m_bTempFile = false;
    m_iPackageKind = -1;
    m_bDoubleBack = false;
}

void CFirmPackage::CloseZip()
{
    if (m_hZip != nullptr) {
        unzCloseCurrentFile(m_hZip);
        unzClose(m_hZip);
        m_hZip = nullptr;
    }
}

void CFirmPackage::DeleteTempFile()
{
    if (m_bTempFile) {
        OSA_DeleteFile(m_strPackagePath.c_str());
        m_bTempFile = false;
    }
}

std::string CFirmPackage::ParseDoubleBackFlag(const char* deviceType)
{
    if (deviceType == nullptr)
        return std::string();
    const char* mark = std::strstr(deviceType, kDoubleBack);
    if (mark == nullptr)
        return std::string(deviceType);
    m_bDoubleBack = true;
    return std::string(deviceType, size_t(mark - deviceType));
}

// Checks a descrambled head against the file and chooses the sub-packages. The head covers
// every field read here and every chosen sub-package lies inside the file.
int CFirmPackage::CheckHead(const unsigned char* head, int headSize, int64_t fileLength, const char* deviceType)
{
    uint32_t sum = 0;
    for (int i = 12; i < headSize; ++i)
        sum += head[i];
    if (sum != ReadLe32(head + 4))
        return -1;
    const uint32_t magic = ReadLe32(head);
    if (magic == FIRM_MAGIC_MULTI) {
        if (headSize < FIRM_HEAD_LEN)
            return -1;
        const int32_t count = static_cast<int32_t>(ReadLe32(head + 20));
        if (int64_t(ReadLe32(head + 16)) != fileLength || count < 1 || count > FIRM_MAX_PACKAGES)
            return -1;
        if (headSize < FIRM_HEAD_LEN + FIRM_ENTRY_LEN * count)
            return -1;
        m_iPackageKind = 1;
        for (int i = 0; i < count; ++i) {
            const unsigned char* entry = head + FIRM_HEAD_LEN + FIRM_ENTRY_LEN * i;
            if (!NameMatches(entry, deviceType))
                continue;
            const int64_t offset = ReadLe32(entry + 32);
            const int64_t length = ReadLe32(entry + 36);
            if (offset <= 0 || offset >= fileLength || length <= 0 || length >= fileLength ||
                offset + length > fileLength)
                return -1;
            m_aOffset[m_nPackageNum] = uint32_t(offset);
            m_aLength[m_nPackageNum] = uint32_t(length);
            ++m_nPackageNum;
        }
        return 0;
    }
    if (magic == FIRM_MAGIC_SINGLE) {
        if (headSize < FIRM_HEAD_LEN || !NameMatches(head + 44, deviceType))
            return -1;
        if (fileLength > int64_t(UINT32_MAX))
            return -1;
        m_iPackageKind = 0;
        m_aOffset[0] = 0;
        m_aLength[0] = uint32_t(fileLength);
        m_nPackageNum = 1;
        return 0;
    }
    return -1;
}

int CFirmPackage::UnPackEntry(const char* packagePath, const char* deviceType)
{
    if (!HasText(packagePath))
        return -1;
    std::memset(m_aOffset, 0, sizeof m_aOffset);
    std::memset(m_aLength, 0, sizeof m_aLength);
    m_nPackageNum = 0;

    OSA_FILE file = OSA_OpenFile(packagePath, OSA_READ | OSA_BINARY, 0);
    if (file == OSA_INVALID_FILE)
        return -1;
    int result = -1;
    int64_t fileLength = 0;
    std::unique_ptr<unsigned char[]> head;
    int got = 0;
    do {
        if (OSA_FileSeek(file, 0, 0, OSA_SEEK_END, &fileLength) != 0 || fileLength < FIRM_HEAD_LEN)
            break;
        if (OSA_FileSeek(file, 0, 0, OSA_SEEK_SET, nullptr) != 0)
            break;
        head.reset(new (std::nothrow) unsigned char[FIRM_MAX_HEAD_SIZE]);
        if (!head || OSA_ReadFile(file, head.get(), 16, &got) != 0 || got != 16)
            break;
        // Each byte is descrambled once: the first 16 now, the rest as they arrive.
        Descramble(head.get(), 0, 16);
        const uint32_t headSize = ReadLe32(head.get() + 8);
        if (headSize < uint32_t(FIRM_MIN_HEAD_SIZE) || headSize > uint32_t(FIRM_MAX_HEAD_SIZE))
            break;
        const int rest = int(headSize) - 16;
        if (OSA_ReadFile(file, head.get() + 16, rest, &got) != 0 || got != rest)
            break;
        Descramble(head.get(), 16, int(headSize));
        result = CheckHead(head.get(), int(headSize), fileLength, deviceType);
    } while (false);
    OSA_CloseFile(file);

    if (result == 0 && m_iPackageKind == 1 && m_nPackageNum == 0) {
        m_iPackageKind = 0;
        return -1;
    }
    if (result != 0) {
        // A failed check never leaves a kind that would send sub-packages.
        std::memset(m_aOffset, 0, sizeof m_aOffset);
        std::memset(m_aLength, 0, sizeof m_aLength);
        m_nPackageNum = 0;
        if (m_iPackageKind == 1)
            m_iPackageKind = -1;
        return -1;
    }
    m_strPackagePath = packagePath;
    if (m_bDoubleBack)
        m_iPackageKind = 0;
    return 0;
}

int CFirmPackage::FindPackage(const char* folder, const char* deviceType)
{
    CloseZip();
    std::memset(m_aZipHead, 0, sizeof m_aZipHead);
    if (!HasText(folder))
        return -1;
    return FindInFolder(folder, deviceType);
}

// Depth first, in listing order; the first success wins. Links are listed as links and never
// entered, so a folder that links to itself ends the search like any other file.
int CFirmPackage::FindInFolder(const std::string& folder, const char* deviceType)
{
    OSA_DIR dir = OSA_OpenDir(folder.c_str());
    if (dir == nullptr)
        return -1;
    int result = -1;
    OSA_DIR_ENTRY entry;
    while (result != 0 && OSA_FindFile(dir, &entry) == 0) {
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0)
            continue;
        const std::string path = folder + "/" + entry.name;
        if (path.size() >= size_t(OSA_MAX_PATH))
            continue; // a path the runtime cannot open is never tried
        if (entry.type == OSA_DIR_TYPE_FOLDER)
            result = FindInFolder(path, deviceType);
        else if (std::strstr(entry.name, ".zip") != nullptr)
            result = CheckZipPackage(path.c_str(), deviceType);
        else
            result = UnPackEntry(path.c_str(), deviceType);
    }
    OSA_CloseDir(dir);
    return result;
}

int CFirmPackage::CheckZipPackage(const char* zipPath, const char* deviceType)
{
    if (!HasText(zipPath) || !HasText(deviceType))
        return -1;
    CloseZip();
    unzFile zip = OpenArchive(zipPath);
    if (zip == nullptr)
        return -1;
    size_t typeLength = std::strlen(deviceType);
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        uint64_t size = 0;
        if (!OpenUsableEntry(zip, &size))
            continue;
        unsigned char stored[FIRM_HEAD_LEN];
        if (unzReadCurrentFile(zip, stored, FIRM_HEAD_LEN) == FIRM_HEAD_LEN) {
            unsigned char plain[FIRM_HEAD_LEN];
            DecodeFirmHead(stored, plain, FIRM_HEAD_LEN);
            char name[FIRM_NAME_LEN + 1] = {};
            std::memcpy(name, plain + 44, typeLength < size_t(FIRM_NAME_LEN) ? typeLength : FIRM_NAME_LEN);
            if (typeLength <= size_t(FIRM_NAME_LEN) && std::strcmp(name, deviceType) == 0) {
                std::memcpy(m_aZipHead, stored, FIRM_HEAD_LEN);
                m_uFileSize = uint32_t(size);
                m_hZip = zip;
                m_iZipFlag = 1;
                return 0;
            }
        }
        unzCloseCurrentFile(zip);
    }
    unzClose(zip);
    return -1;
}

// "tmpUpgrade" and a number, in the package path when it is a folder, else in its folder.
bool CFirmPackage::TempFileName(std::string* out) const
{
    std::string folder = m_strPackagePath;
    if (!IsFolder(folder)) {
        const size_t cut = LastSeparator(folder);
        if (cut == std::string::npos)
            return false;
        folder.resize(cut);
    }
    *out = folder + "/" + kTempPrefix;
    return true;
}

// Creates the temporary file exclusively, for its owner alone, trying successive numbers from
// the tick count on, so two upgrades never share a file and nothing that already stands at the
// name (a planted link included) is opened. Writes prefix, then `remaining` bytes of the open
// entry, then checks the entry's CRC. 0 with the file as package path, or -1 with it deleted.
int CFirmPackage::CopyEntryToTempFile(const unsigned char* prefix, int prefixLength, uint64_t remaining)
{
    std::string base;
    if (!TempFileName(&base)) {
        CloseZip();
        return -1;
    }
    std::string name;
    OSA_FILE file = OSA_INVALID_FILE;
    const int tick = TickCount();
    for (int i = 0; i < kTempNameTries && file == OSA_INVALID_FILE; ++i) {
        name = base + std::to_string(static_cast<int>(static_cast<unsigned>(tick) + unsigned(i)));
        if (name.size() >= size_t(OSA_MAX_PATH))
            break;
        file = OSA_OpenFile(name.c_str(), OSA_WRITE | OSA_CREATE | OSA_EXCL | OSA_BINARY, OSA_MODE_OWNER_ONLY);
    }
    if (file == OSA_INVALID_FILE) {
        CloseZip();
        return -1;
    }

    bool ok = true;
    int put = 0;
    if (prefixLength > 0)
        ok = OSA_WriteFile(file, prefix, prefixLength, &put) == 0 && put == prefixLength;
    std::unique_ptr<unsigned char[]> piece(ok ? new (std::nothrow) unsigned char[FIRM_COPY_PIECE] : nullptr);
    ok = ok && piece != nullptr;
    while (ok && remaining > 0) {
        const int n = remaining < uint64_t(FIRM_COPY_PIECE) ? int(remaining) : FIRM_COPY_PIECE;
        ok = unzReadCurrentFile(m_hZip, piece.get(), unsigned(n)) == n &&
             OSA_WriteFile(file, piece.get(), n, &put) == 0 && put == n;
        remaining -= uint64_t(n);
    }
    // The whole entry has been read, so closing it checks its CRC: a damaged entry is never
    // handed on as firmware.
    if (ok)
        ok = unzCloseCurrentFile(m_hZip) == UNZ_OK;
    if (OSA_CloseFile(file) != 0)
        ok = false;
    CloseZip();
    if (!ok) {
        OSA_DeleteFile(name.c_str());
        return -1;
    }
    m_strPackagePath = name;
    m_bTempFile = true;
    return 0;
}

int CFirmPackage::Decompression()
{
    if (m_hZip == nullptr || m_uFileSize == 0 || m_uFileSize < uint32_t(FIRM_HEAD_LEN)) {
        CloseZip();
        return -1;
    }
    return CopyEntryToTempFile(m_aZipHead, FIRM_HEAD_LEN, uint64_t(m_uFileSize) - FIRM_HEAD_LEN);
}

int CFirmPackage::GetFirstFileInZip(const char* zipPath)
{
    if (!HasText(zipPath))
        return -1;
    CloseZip();
    unzFile zip = OpenArchive(zipPath);
    if (zip == nullptr)
        return -1;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        uint64_t size = 0;
        if (!OpenUsableEntry(zip, &size))
            continue;
        m_hZip = zip;
        m_uFileSize = uint32_t(size);
        m_iZipFlag = 1;
        return CopyEntryToTempFile(nullptr, 0, size);
    }
    unzClose(zip);
    return -1;
}
