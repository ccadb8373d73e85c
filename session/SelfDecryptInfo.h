// Decryption of the device information that devices hand out encrypted with a key the library
// shares with them (AES-128-CBC, no padding: the data is a whole number of blocks).
#pragma once

#include <memory>

// The setting's key (16 bytes: the character codes of the key text) and initialisation vector
// (16 bytes). Internal: never exported, never logged.
const unsigned char* KvSelfInfoKey();
const unsigned char* KvSelfInfoIv();

// Size of a cipher block; the data of DecryptSelfInfo is a whole number of them.
constexpr int kSelfInfoBlock = 16;
// Most hexadecimal digits KV_SelfDecryptInfo accepts (512 bytes).
constexpr int kSelfInfoMaxHexDigits = 1024;

// The count bytes of data decrypted with the setting's key and vector: a new buffer of count
// bytes, or null when count is not a positive multiple of the block size, memory cannot be
// had or the cipher fails.
std::unique_ptr<unsigned char[]> DecryptSelfInfo(const unsigned char* data, int count);
