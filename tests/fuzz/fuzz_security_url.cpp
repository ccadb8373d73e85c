// ParseSecurityURL over arbitrary NUL-terminated texts in blocks of exactly their size: no read
// past the text, the URL to send is a prefix of the input, and it never carries "&key=" when
// all three parameters are present.
#include "codec/TextUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> url(new char[size + 1]);
    memcpy(url.get(), data, size);
    url[size] = '\0';
    const size_t len = strlen(url.get());

    int security = -12345;
    unsigned char key[16], iv[16];
    memset(key, 0xAB, sizeof(key));
    memset(iv, 0xAB, sizeof(iv));
    std::string out;
    const bool parsed = ParseSecurityURL(url.get(), &security, key, iv, &out);

    if (out.size() > len || memcmp(out.data(), url.get(), out.size()) != 0)
        abort();
    const char* s = strstr(url.get(), "?security=");
    const char* i = strstr(url.get(), "&iv=");
    const char* k = strstr(url.get(), "&key=");
    const bool all = s && i && k;
    if (all && out.size() != static_cast<size_t>(k - url.get()))
        abort();
    if (!all && (out.size() != len || security != -12345))
        abort();
    if (parsed && (!all || security != 1))
        abort();
    return 0;
}
