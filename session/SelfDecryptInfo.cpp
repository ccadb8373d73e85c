// Device information decryption and its export.
#include "session/SelfDecryptInfo.h"

#include "Korvantis.h"
#include "codec/Base64.h"
#include "codec/HexKey.h"
#include "core/ExportGuard.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct MallocFree {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

std::unique_ptr<unsigned char[]> DecryptSelfInfo(const unsigned char* data, int count)
{
    if (data == nullptr || count <= 0 || count % kSelfInfoBlock != 0)
        return nullptr;
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[count]);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!plain || !ctx)
        return nullptr;
    int head = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, KvSelfInfoKey(), KvSelfInfoIv()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.get(), &head, data, count) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.get() + head, &tail) != 1 || head + tail != count)
        return nullptr;
    return plain;
}

extern "C" KV_API int KV_SelfDecryptInfo(const char* hexText, char* out, int* length)
{
    return KvCallExport([&] {
        if (hexText == nullptr || out == nullptr || length == nullptr || *length < 0)
            return -1;
        // Never read past the largest text accepted (and its terminator).
        const std::size_t digits = strnlen(hexText, kSelfInfoMaxHexDigits + 1);
        if (digits == 0 || digits % 2 != 0 || digits > static_cast<std::size_t>(kSelfInfoMaxHexDigits))
            return -1;
        const int count = static_cast<int>(digits / 2);
        // CBC works on whole blocks: a shorter last block would be read past the input.
        if (count % kSelfInfoBlock != 0)
            return -1;
        unsigned char cipher[kSelfInfoMaxHexDigits / 2];
        for (int i = 0; i < count; ++i) {
            const int hi = kv_hexkey::Digit(hexText[2 * i]);
            const int lo = kv_hexkey::Digit(hexText[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return -1;
            cipher[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        const std::unique_ptr<unsigned char[]> plain = DecryptSelfInfo(cipher, count);
        if (!plain)
            return -1;
        // The plain text ends at its first zero byte; the count asked for never goes past it.
        const void* zero = std::memchr(plain.get(), 0, static_cast<std::size_t>(count));
        const std::size_t plainLength = zero != nullptr ? static_cast<std::size_t>(
                                                              static_cast<const unsigned char*>(zero) - plain.get())
                                                        : static_cast<std::size_t>(count);
        std::size_t encode = plainLength;
        if (*length > 0 && static_cast<std::size_t>(*length) < plainLength)
            encode = static_cast<std::size_t>(*length);
        if (encode == 0)
            return 0;
        const std::unique_ptr<char, MallocFree> text(Base64Encode(encode, plain.get()));
        if (!text)
            return -1;
        std::memcpy(out, text.get(), std::strlen(text.get()));
        return 0;
    });
}
