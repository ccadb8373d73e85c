// The library's cipher for short secrets: 16-byte blocks, each two DES blocks put through a
// two-key encrypt-decrypt-encrypt sequence with an exchange of 32-bit words between the
// stages, so that the two halves mix. No chaining, no initialisation vector.
#pragma once

#include <cstddef>
#include <cstdint>

class CDesCipher {
public:
    CDesCipher();
    ~CDesCipher() = default;

    // One DES operation on block[0..1] (bytes 0-3 and 4-7, most significant byte first),
    // in place. Encryption or decryption depends only on the order of the schedule.
    static void CryptBlock(uint32_t block[2], const uint32_t schedule[32]);

    // DES key schedule of 8 key bytes into the first schedule; mode 1 stores the subkeys
    // in decryption order, any other value in encryption order. Parity bits are ignored.
    void SetKey(const unsigned char key[8], int mode);

    // The three schedules from 16 key bytes: mode 0 to encrypt, 1 to decrypt.
    void SetTwoKeys(const unsigned char key[16], int mode);

    // Transforms 16 bytes at in into 16 bytes at out (they may be the same place).
    void CryptDoubleBlock(const unsigned char in[16], unsigned char out[16]) const;

    const uint32_t* FirstSchedule() const { return m_uSchedule1; }

private:
    uint32_t m_uSchedule1[32];
    uint32_t m_uSchedule2[32];
    uint32_t m_uSchedule3[32];
};

// Encrypts len bytes of buf (room for bufSize) into out (room for outSize) under the library's
// cipher key. The input is padded in place with zeros up to a multiple of 16 (at least one
// block). Returns 0 with *outLen the output length, or -1 (nothing written, *outLen 0) when a
// buffer is too small or a pointer is NULL.
int DesEncryptBuffer(unsigned char* buf, size_t bufSize, size_t len, unsigned char* out, size_t outSize,
                     size_t* outLen);

// Decrypts len bytes of in (a multiple of 16) into out (room for outSize). Returns 0 with
// *outLen = len, or -1 (nothing written, *outLen unchanged) on a bad length, a small output
// or a NULL pointer. The zero padding of the encryption stays in the output.
int DesDecryptBuffer(const unsigned char* in, size_t len, unsigned char* out, size_t outSize, size_t* outLen);

// The cipher key setting (16 bytes): the built-in default unless the build gave another.
// Internal; never to be logged or shown.
const unsigned char* KvDesCipherKey();
