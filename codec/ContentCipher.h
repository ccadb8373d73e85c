// The encrypted content format of file uploads and exports. A file is sent as its line
// Base64 text (CR LF after every 80 characters), padded with zero bytes to a multiple of 16
// and encrypted with AES-128 in CBC mode without padding of its own. Reading it back decrypts
// the whole body, takes the text up to its first zero byte, drops a trailing 16-byte block of
// 0x10 bytes and decodes the rest.
#pragma once

#include <cstddef>
#include <vector>

// Size of the encrypted form of a file of len bytes: the line Base64 length rounded up to a
// multiple of 16. 0 when len is 0 or the size does not fit.
size_t EncryptedContentSize(size_t len);

// Builds the encrypted form of len bytes of data into *out (resized to EncryptedContentSize).
// 0, or -1 (out untouched) when data or out is NULL, len is 0 or the cipher fails. Running out
// of memory throws std::bad_alloc.
int EncryptContent(const unsigned char* data, size_t len, const unsigned char key[16], const unsigned char iv[16],
                   std::vector<unsigned char>* out);

// Reads the encrypted form of len bytes of body into *out (the decoded bytes). -1 (out
// untouched) when body or out is NULL, len is 0 or not a multiple of 16, the cipher fails, or
// the decrypted text is empty. Nothing is read before or beyond the buffers. Running out of
// memory throws std::bad_alloc.
int DecryptContent(const unsigned char* body, size_t len, const unsigned char key[16], const unsigned char iv[16],
                   std::vector<unsigned char>* out);
