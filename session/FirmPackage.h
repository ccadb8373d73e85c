// Firmware package files: firm packs (a scrambled head, then the firmware), zip archives that
// hold firm packs, and folders in which to look for either. CFirmPackage holds what a search
// and a check found; the upgrade session embeds one and sends what it chose.
#pragma once

#include <cstdint>
#include <string>

constexpr int FIRM_HEAD_LEN = 64;     // shortest firm pack, and the head read from a zip entry
constexpr int FIRM_MAX_PACKAGES = 64; // sub-packages of a multi-package
constexpr int FIRM_ENTRY_LEN = 44;    // one entry of a multi-package's table
constexpr int FIRM_NAME_LEN = 20;     // device-type name of an entry or a single package
constexpr int FIRM_MIN_HEAD_SIZE = 17;
constexpr int FIRM_MAX_HEAD_SIZE = 65536;
constexpr int FIRM_COPY_PIECE = 102400;            // zip entries are copied in pieces of this size
constexpr uint32_t FIRM_MAGIC_MULTI = 0x5A513230;  // "02QZ" in the file
constexpr uint32_t FIRM_MAGIC_SINGLE = 0x5A514D56; // "VMQZ" in the file

// Descrambles (or scrambles: the operation is its own inverse) count bytes of a head that start
// at byte 0 of the file. 0, or -1 for a null buffer.
int DecodeFirmHead(const unsigned char* in, unsigned char* out, int count);

// The 16-byte scramble key of firm packs (a build setting; see FirmKey.cpp).
const unsigned char* KvFirmScrambleKey();
// Tests set a key of their own; nullptr restores the built-in one.
void KvSetFirmScrambleKeyForTest(const unsigned char* key16);

class CFirmPackage {
public:
    CFirmPackage() = default;
    ~CFirmPackage();
    CFirmPackage(const CFirmPackage&) = delete;
    CFirmPackage& operator=(const CFirmPackage&) = delete;

    // Clears every field for a new upgrade, closing an archive still open; the temporary file,
    // if any, stays the caller's to delete first.
    void Reset(const std::string& path);

    // The device type to match: empty for NULL; cut at "_sptDoubleBack", which sets the
    // double-back flag.
    std::string ParseDoubleBackFlag(const char* deviceType);
    // Checks a firm pack and chooses its sub-packages for the device type. 0/-1; a failure leaves
    // the package kind other than 1, so the file then goes whole.
    int UnPackEntry(const char* packagePath, const char* deviceType);
    // Searches a folder depth first for a firm pack or zip package for the device type. 0/-1.
    int FindPackage(const char* folder, const char* deviceType);
    // Finds the zip entry whose firm pack names the device type and keeps the archive open
    // after its first 64 bytes. 0/-1.
    int CheckZipPackage(const char* zipPath, const char* deviceType);
    // Extracts the entry CheckZipPackage found into a temporary file, which becomes the package
    // path. 0/-1 (the temporary file deleted).
    int Decompression();
    // Extracts the first usable entry of a zip into a temporary file. 0/-1.
    int GetFirstFileInZip(const char* zipPath);

    // Deletes the temporary file when this package made one.
    void DeleteTempFile();
    void CloseZip();

    // The package fields, in the order the upgrade session keeps them.
    uint32_t m_uFileSize = 0;                     // the matched zip entry's uncompressed size
    void* m_hZip = nullptr;                       // open archive from a zip search, or none
    unsigned char m_aZipHead[FIRM_HEAD_LEN] = {}; // first 64 bytes of the entry, as stored
    uint32_t m_aOffset[FIRM_MAX_PACKAGES] = {};
    uint32_t m_aLength[FIRM_MAX_PACKAGES] = {};
    std::string m_strPackagePath;
    int m_iZipFlag = 0;
    int m_nPackageNum = 0;
    bool m_bTempFile = false;
    int m_iPackageKind = -1; // -1 unknown, 0 whole file, 1 sub-packages
    bool m_bDoubleBack = false;

private:
    int CheckHead(const unsigned char* head, int headSize, int64_t fileLength, const char* deviceType);
    bool TempFileName(std::string* out) const;
    int CopyEntryToTempFile(const unsigned char* prefix, int prefixLength, uint64_t remaining);
    int FindInFolder(const std::string& folder, const char* deviceType);
};
