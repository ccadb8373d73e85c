// The stream key, KV_Encrypt tokens and the computer's addresses for KV_GetNetworkInfo: three
// exports of the play family that open no stream.
#pragma once

#include <cstdint>

constexpr int KV_SECRET_KEY_SIZE = 100; // the key text, terminator included
constexpr int KV_LOCAL_ADDR_COUNT = 16; // address records of each family
constexpr int KV_TOKEN_PLAIN_MAX = 160; // characters of a token that are encrypted

// One local IPv4 address of an adapter: its MAC, a zero byte, the valid byte (1), the address
// as a number in host byte order and as dotted text.
struct LOCAL_IPV4_INFO {
    uint8_t byMac[6];
    uint8_t byZero;
    uint8_t byValid;
    uint32_t uAddr;
    char szAddr[16];
};

struct LOCAL_IPV6_INFO {
    uint8_t byMac[6];
    uint8_t byZero;
    uint8_t byValid;
    uint8_t byAddr[16];
};

// Stores the process-wide stream key (an empty text removes it). -1 with error 5 for NULL.
int SetPlaySecretKey(int type, const char* key);
// The stream key the next decoder opening hands on: its type and text (empty: no key).
void GetPlaySecretKey(int* type, char text[KV_SECRET_KEY_SIZE]);

// The address records that KV_GetNetworkInfo fills and KV_Encrypt reads.
struct CLocalAddresses {
    LOCAL_IPV4_INFO m_stIPv4[KV_LOCAL_ADDR_COUNT];
    LOCAL_IPV6_INFO m_stIPv6[KV_LOCAL_ADDR_COUNT];

    // Builds a token into out (see KV_Encrypt); 0, or -1 for a null pointer.
    int Encrypt(int type, const char* text, char* out, int* outLength, int flag) const;
    // Fills the records from the adapter list and writes the NetInfo document into out.
    int GetNetworkInfo(char* out);
};
