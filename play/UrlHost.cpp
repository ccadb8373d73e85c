#include "play/UrlHost.h"

#include "runtime/OsaSocket.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxHostText = 511;
constexpr size_t kMaxEmbeddedGap = 99;

// The numeric text of the first address other than "::1"; false when nothing resolves.
bool NumericAddress(const std::string& host, std::string* address)
{
    OSA_ADDR_INFO* list = nullptr;
    if (OSA_GetAddressInfo(host.c_str(), nullptr, nullptr, &list) != 0 || list == nullptr)
        return false;
    address->clear();
    for (OSA_ADDR_INFO* p = list; p != nullptr; p = p->next) {
        const char* text = OSA_GetAddrString(&p->addr);
        if (text != nullptr && std::strcmp(text, "::1") != 0) {
            *address = text;
            break;
        }
    }
    OSA_FreeAddressInfo(list);
    return true;
}

} // namespace

bool ResolveURLHostAfterPrefix(const char* url, size_t prefixLen, char* out, size_t capacity, std::string* hostText)
{
    if (url == nullptr || out == nullptr || capacity == 0 || std::strlen(url) < prefixLen)
        return false;
    const std::string u(url);
    size_t hostStart = prefixLen;
    const size_t at = u.find('@');
    if (at != std::string::npos)
        hostStart = at + 1;

    size_t embedded = u.find("/mavrolent://");
    if (embedded != std::string::npos) {
        embedded += 13;
    } else {
        embedded = u.find("dvrhp=");
        if (embedded != std::string::npos)
            embedded += 6;
    }

    const bool bracketed = hostStart < u.size() && u[hostStart] == '[';
    size_t textStart = hostStart;
    size_t textEnd;
    if (bracketed) {
        const size_t close = u.find(']', hostStart + 1);
        if (close == std::string::npos)
            return false;
        textStart = hostStart + 1;
        textEnd = close;
        if (u.find_first_of(":/", close) == std::string::npos)
            return false;
        if (embedded != std::string::npos)
            ++embedded;
    } else {
        // The earlier of ':' and '/': a ':' in the path must not become part of the host.
        textEnd = u.find_first_of(":/", hostStart);
        if (textEnd == std::string::npos)
            return false;
    }
    const std::string host = u.substr(textStart, textEnd - textStart);
    if (host.size() > kMaxHostText)
        return false;

    std::string address;
    if (!NumericAddress(host, &address))
        return false;
    const bool v6 = address.find(':') != std::string::npos;

    std::string result = u.substr(0, textStart);
    if (v6 && (result.empty() || result.back() != '['))
        result += '[';
    result += address;
    if (embedded == std::string::npos || embedded < textEnd) {
        if ((bracketed || v6) && u[textEnd] != ']')
            result += ']';
        result += u.substr(textEnd);
    } else {
        const size_t gap = embedded - textEnd;
        if (gap > kMaxEmbeddedGap)
            return false;
        result += u.substr(textEnd, gap);
        result += address;
        const size_t after = embedded + host.size();
        if (after < u.size())
            result += u.substr(after);
    }
    if (result.size() + 1 > capacity)
        return false;
    std::memcpy(out, result.c_str(), result.size() + 1);
    if (hostText != nullptr)
        *hostText = host;
    return true;
}
