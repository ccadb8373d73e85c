// The firm pack head checks over arbitrary files. The scramble key is all zeros here, so the
// input is the head as the checks see it; every choice must lie inside the file.
#include "session/FirmPackage.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

char g_path[] = "/tmp/kv-fuzz-firm-XXXXXX";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const unsigned char zero[16] = {};
    KvSetFirmScrambleKeyForTest(zero);
    const int fd = mkstemp(g_path);
    if (fd < 0)
        abort();
    close(fd);
    atexit([] { unlink(g_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(g_path, "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    for (const char* type : {"A", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
        CFirmPackage p;
        const int rc = p.UnPackEntry(g_path, type);
        if (rc != 0) {
            if (p.m_iPackageKind == 1 || p.m_nPackageNum != 0)
                abort();
            continue;
        }
        if (p.m_nPackageNum < 1 || p.m_nPackageNum > FIRM_MAX_PACKAGES)
            abort();
        for (int i = 0; i < p.m_nPackageNum; ++i)
            if (uint64_t(p.m_aOffset[i]) + p.m_aLength[i] > size || p.m_aLength[i] == 0)
                abort();
    }
    return 0;
}
