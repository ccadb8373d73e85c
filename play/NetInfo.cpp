#include "play/NetInfo.h"

#include "codec/Base64.h"
#include "codec/DesCipher.h"
#include "codec/TextUtils.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "play/PlayMgr.h"
#include "runtime/OsaAdapter.h"
#include "runtime/OsaSocket.h"
#include "xml/XmlNode.h"

#include "Korvantis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// The stream key. Hosts set it from any thread while streams open decoder ports on theirs, so
// it is copied in and out under a lock.
std::mutex g_keyLock;
int g_iSecretKeyType = -1;
char g_szSecretKey[KV_SECRET_KEY_SIZE] = {};

constexpr int kCipherMax = KV_TOKEN_PLAIN_MAX; // a multiple of 16

// The token's random number: a generator of our own, seeded with the current time in seconds at
// every call, so calls within one second give the same number; the host's own generator of the
// standard library is left alone.
int TokenNumber()
{
    uint32_t state = static_cast<uint32_t>(std::time(nullptr));
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
}

std::string MacText(const uint8_t mac[6])
{
    char text[18];
    std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Encrypts at most 160 characters of plain (zero-padded to whole blocks) and writes the cipher
// bytes as upper-case hexadecimal into out; *outLength gets the cipher byte count.
void EncryptToHex(const std::string& plain, char* out, int* outLength)
{
    unsigned char buf[kCipherMax] = {};
    const size_t n = plain.size() < size_t(kCipherMax) ? plain.size() : size_t(kCipherMax);
    std::memcpy(buf, plain.data(), n);
    unsigned char cipher[kCipherMax];
    size_t cipherLength = 0;
    if (DesEncryptBuffer(buf, sizeof buf, n, cipher, sizeof cipher, &cipherLength) != 0)
        return;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < cipherLength; ++i) {
        out[2 * i] = kHex[cipher[i] >> 4];
        out[2 * i + 1] = kHex[cipher[i] & 15];
    }
    *outLength = static_cast<int>(cipherLength);
}

// The plain text of a token to renew: its hexadecimal pairs decrypted. False when it is no token
// (an odd count of digits, no whole cipher block).
bool DecryptHexToken(const char* text, std::string* plain)
{
    unsigned char cipher[kCipherMax];
    size_t n = 0;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0' && n < sizeof cipher; p += 2)
        cipher[n++] = static_cast<unsigned char>(HexCharToValue(p[0]) * 16 + HexCharToValue(p[1]));
    unsigned char decrypted[kCipherMax + 1] = {};
    size_t length = 0;
    if (n == 0 || DesDecryptBuffer(cipher, n, decrypted, kCipherMax, &length) != 0)
        return false;
    plain->assign(reinterpret_cast<const char*>(decrypted));
    return true;
}

} // namespace

int SetPlaySecretKey(int type, const char* key)
{
    if (key == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_keyLock);
    g_iSecretKeyType = type;
    std::snprintf(g_szSecretKey, sizeof g_szSecretKey, "%s", key);
    return 0;
}

void GetPlaySecretKey(int* type, char text[KV_SECRET_KEY_SIZE])
{
    std::lock_guard<std::mutex> lock(g_keyLock);
    *type = g_iSecretKeyType;
    std::memcpy(text, g_szSecretKey, KV_SECRET_KEY_SIZE);
}

int CLocalAddresses::Encrypt(int type, const char* text, char* out, int* outLength, int flag) const
{
    if (text == nullptr || out == nullptr || outLength == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (type == 1 && flag == 1) {
        // Renewal: everything up to the last '?' stays, the number after it is drawn anew. A text
        // that is no token leaves out and *outLength untouched.
        std::string plain;
        if (!DecryptHexToken(text, &plain))
            return 0;
        const size_t mark = plain.rfind('?');
        if (mark == std::string::npos)
            return 0;
        EncryptToHex(plain.substr(0, mark) + "?" + std::to_string(TokenNumber()), out, outLength);
        return 0;
    }
    if (type == 1) {
        const LOCAL_IPV4_INFO& v4 = m_stIPv4[0];
        char address[sizeof v4.szAddr + 1] = {};
        std::memcpy(address, v4.szAddr, sizeof v4.szAddr);
        const std::string plain = std::string(text) + "?" + address + "?" + MacText(v4.byMac) + "?" +
                                  std::to_string(TokenNumber());
        EncryptToHex(plain, out, outLength);
        return 0;
    }
    if (type == 3) {
        unsigned char buf[kCipherMax] = {};
        const size_t n = strnlen(text, kCipherMax);
        std::memcpy(buf, text, n);
        unsigned char cipher[kCipherMax];
        size_t cipherLength = 0;
        if (DesEncryptBuffer(buf, sizeof buf, n, cipher, sizeof cipher, &cipherLength) != 0)
            return 0;
        char* encoded = Base64Encode(cipherLength, cipher);
        if (encoded == nullptr) {
            SetSDKLastError(KV_ERROR_RESOURCE);
            return -1;
        }
        std::memcpy(out, encoded, std::strlen(encoded));
        std::free(encoded);
        *outLength = static_cast<int>(cipherLength);
    }
    return 0;
}

int CLocalAddresses::GetNetworkInfo(char* out)
{
    if (out == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    OSA_ADAPTER* list = nullptr;
    if (OSA_GetAdapterInfo(&list) != 0)
        return -1;
    int v4 = 0, v6 = 0;
    for (OSA_ADAPTER* a = list; a != nullptr; a = a->pNext) {
        uint8_t mac[6] = {};
        std::memcpy(mac, a->byMacAddr, a->nMacAddrLen < 6 ? a->nMacAddrLen : 6);
        for (OSA_ADAPTER_IP* ip = a->pIpAddrList; ip != nullptr && v4 < KV_LOCAL_ADDR_COUNT; ip = ip->pNext) {
            LOCAL_IPV4_INFO& r = m_stIPv4[v4];
            r = LOCAL_IPV4_INFO{};
            if (std::strcmp(ip->szAddr, "127.0.0.1") == 0 || std::strcmp(ip->szAddr, "0.0.0.0") == 0)
                continue;
            std::memcpy(r.byMac, mac, 6);
            r.byValid = 1;
            r.uAddr = OSA_Ntohl(IPv4StrToAddr(ip->szAddr));
            std::snprintf(r.szAddr, sizeof r.szAddr, "%s", ip->szAddr);
            ++v4;
        }
        static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        for (OSA_ADAPTER_IP* ip = a->pIpv6AddrList; ip != nullptr && v6 < KV_LOCAL_ADDR_COUNT; ip = ip->pNext) {
            LOCAL_IPV6_INFO& r = m_stIPv6[v6];
            r = LOCAL_IPV6_INFO{};
            if (std::memcmp(ip->szAddr, kLoopback, 16) == 0)
                continue;
            std::memcpy(r.byMac, mac, 6);
            r.byValid = 1;
            std::memcpy(r.byAddr, ip->szAddr, 16);
            ++v6;
        }
    }
    OSA_FreeAdapterInfo(list);
    if (v4 == 0 && v6 == 0)
        return -1;
    if (v6 == 0)
        m_stIPv6[0] = LOCAL_IPV6_INFO{};
    if (v4 == 0)
        m_stIPv4[0] = LOCAL_IPV4_INFO{};

    CXmlNode decl = CXmlNode::CreateTopNode("xml", 1);
    decl.AddAttribute("version", "1.0");
    decl.AddAttribute("encoding", "utf-8");
    CXmlNode info = decl.AddChild("NetInfo", 0);
    CXmlNode ipv4 = info.AddChild("IPv4", 0);
    char address[sizeof m_stIPv4[0].szAddr + 1] = {};
    std::memcpy(address, m_stIPv4[0].szAddr, sizeof m_stIPv4[0].szAddr);
    CXmlNode ip4 = ipv4.AddChild("IP", 0);
    if (address[0] != '\0')
        ip4.AddText(address);
    ipv4.AddChild("MAC", 0).AddText(MacText(m_stIPv4[0].byMac).c_str());
    CXmlNode ipv6 = info.AddChild("IPv6", 0);
    const uint8_t* b = m_stIPv6[0].byAddr;
    char text6[48];
    std::snprintf(text6, sizeof text6, "[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    ipv6.AddChild("IP", 0).AddText(text6);
    ipv6.AddChild("MAC", 0).AddText(MacText(m_stIPv6[0].byMac).c_str());
    int length = 0;
    char* written = decl.CreateString(0, &length);
    if (written == nullptr) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    std::memcpy(out, written, size_t(length) + 1);
    XmlFreeString(written);
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_SetSecretKey(int type, const char* key)
{
    return KvCallExport([&]() { return SetPlaySecretKey(type, key); });
}

extern "C" KV_API int KV_Encrypt(int type, const char* text, char* out, int* outLength, int reserved, int flag)
{
    (void)reserved;
    return KvCallExport([&]() { return g_PlayMgr.Encrypt(type, text, out, outLength, flag); });
}

extern "C" KV_API int KV_GetNetworkInfo(char* out)
{
    return KvCallExport([&]() { return g_PlayMgr.GetNetworkInfo(out); });
}
