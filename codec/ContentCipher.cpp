#include "codec/ContentCipher.h"

#include "codec/Base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlock = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CBC over len bytes (a multiple of 16) without padding, in to out (same length).
// EVP takes int lengths, so long inputs go in slices; the chain carries across them.
bool AesCbc(bool encrypt, const unsigned char* in, size_t len, const unsigned char key[16], const unsigned char iv[16],
            unsigned char* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    constexpr size_t kSlice = (static_cast<size_t>(INT_MAX) / kBlock) * kBlock;
    size_t done = 0;
    while (done < len) {
        const size_t n = len - done < kSlice ? len - done : kSlice;
        int outLen = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &outLen, in + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(outLen) != n)
            return false;
        done += n;
    }
    int tail = 0;
    return EVP_CipherFinal_ex(ctx.get(), out + done, &tail) == 1 && tail == 0;
}

} // namespace

size_t EncryptedContentSize(size_t len)
{
    if (len == 0)
        return 0;
    const size_t text = Base64EncodeLinesSize(len);
    if (text == 0 || text > SIZE_MAX - kBlock)
        return 0;
    return (text + kBlock - 1) / kBlock * kBlock;
}

int EncryptContent(const unsigned char* data, size_t len, const unsigned char key[16], const unsigned char iv[16],
                   std::vector<unsigned char>* out)
{
    if (data == nullptr || out == nullptr || key == nullptr || iv == nullptr)
        return -1;
    const size_t padded = EncryptedContentSize(len);
    if (padded == 0)
        return -1;
    std::vector<unsigned char> text(padded, 0); // the zero bytes after the text are the padding
    if (Base64EncodeLines(data, len, reinterpret_cast<char*>(text.data()), text.size()) < 0)
        return -1;
    std::vector<unsigned char> cipher(padded);
    if (!AesCbc(true, text.data(), padded, key, iv, cipher.data()))
        return -1;
    out->swap(cipher);
    return 0;
}

int DecryptContent(const unsigned char* body, size_t len, const unsigned char key[16], const unsigned char iv[16],
                   std::vector<unsigned char>* out)
{
    if (body == nullptr || out == nullptr || key == nullptr || iv == nullptr || len == 0 || len % kBlock != 0)
        return -1;
    std::vector<unsigned char> plain(len + 1, 0);
    if (!AesCbc(false, body, len, key, iv, plain.data()))
        return -1;
    size_t textLen = std::strlen(reinterpret_cast<const char*>(plain.data()));
    // A text ending in 0x10 carries a trailing block of padding bytes: it goes, and a shorter
    // text than one block goes whole.
    if (textLen > 0 && plain[textLen - 1] == 0x10)
        textLen = textLen > kBlock ? textLen - kBlock : 0;
    if (textLen == 0)
        return -1;
    std::vector<unsigned char> decoded(Base64DecodeLinesMaxSize(textLen));
    const ptrdiff_t n = Base64DecodeLines(reinterpret_cast<const char*>(plain.data()), decoded.data(), textLen,
                                          decoded.size());
    if (n < 0)
        return -1;
    decoded.resize(static_cast<size_t>(n));
    out->swap(decoded);
    return 0;
}
