// The encrypted content decoder over a device's export body, and the round trip of the
// encrypted form of any bytes.
#include "codec/ContentCipher.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const unsigned char iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    std::vector<unsigned char> out;
    DecryptContent(data, size, key, iv, &out);
    // The same bytes as an already decrypted body: encrypt them and read them back.
    std::vector<unsigned char> enc;
    if (size > 0 && EncryptContent(data, size, key, iv, &enc) == 0) {
        std::vector<unsigned char> back;
        if (DecryptContent(enc.data(), enc.size(), key, iv, &back) != 0 ||
            back != std::vector<unsigned char>(data, data + size))
            __builtin_trap();
    }
    return 0;
}
