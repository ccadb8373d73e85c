#include "runtime/OsaAdapter.h"

#include "runtime/OsaTestHooks.h"
#include "runtime/OsaThread.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

std::atomic<OSA_ADAPTER_SOURCE> g_source{nullptr};

uint32_t AdapterType(unsigned short hatype)
{
    switch (hatype) {
    case ARPHRD_ETHER: return OSA_ADAPTER_TYPE_ETHERNET;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return OSA_ADAPTER_TYPE_IEEE80211;
    case ARPHRD_PPP: return OSA_ADAPTER_TYPE_PPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return OSA_ADAPTER_TYPE_TUNNEL;
    default: return OSA_ADAPTER_TYPE_OTHER;
    }
}

std::string Dotted(const sockaddr* sa)
{
    char text[INET_ADDRSTRLEN] = "";
    if (sa != nullptr && sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    return text;
}

// The interface name without an address label ("eth0:1" belongs to eth0).
std::string LinkName(const char* name)
{
    std::string n(name ? name : "");
    const size_t colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(0, colon);
}

// Default routes per interface, from the kernel's IPv4 routing table.
void AddGateways(std::vector<OsaRawAdapter>* adapters)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/proc/net/route", "re"), &std::fclose);
    FILE* f = file.get();
    if (f == nullptr)
        return;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        char iface[64];
        unsigned long dest, gateway, flags, refcnt, use, metric, mask;
        if (std::sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", iface, &dest, &gateway, &flags, &refcnt, &use,
                        &metric, &mask) != 8)
            continue;
        if (dest != 0 || (flags & 0x2) == 0) // default routes through a gateway only
            continue;
        for (OsaRawAdapter& a : *adapters) {
            if (a.name != iface)
                continue;
            in_addr g, m;
            g.s_addr = static_cast<in_addr_t>(gateway);
            m.s_addr = static_cast<in_addr_t>(mask);
            char gt[INET_ADDRSTRLEN], mt[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &g, gt, sizeof gt);
            inet_ntop(AF_INET, &m, mt, sizeof mt);
            OsaRawAdapterAddr e{gt, mt, {}};
            a.gateways.push_back(e);
        }
    }
}

OSA_ADAPTER_IP* NewIp(const char* addr, size_t addrLen, const char* mask)
{
    OSA_ADAPTER_IP* ip = new (std::nothrow) OSA_ADAPTER_IP;
    if (ip == nullptr)
        return nullptr;
    std::memset(ip, 0, sizeof *ip);
    std::memcpy(ip->szAddr, addr, addrLen);
    if (mask != nullptr)
        std::strncpy(ip->szMask, mask, 15);
    return ip;
}

void FreeIps(OSA_ADAPTER_IP* ip)
{
    while (ip != nullptr) {
        OSA_ADAPTER_IP* next = ip->pNext;
        delete ip;
        ip = next;
    }
}

// Copies a text list, each text cut to 15 characters; on lack of memory the list stays empty.
OSA_ADAPTER_IP* CopyTexts(const std::vector<OsaRawAdapterAddr>& from)
{
    OSA_ADAPTER_IP* first = nullptr;
    OSA_ADAPTER_IP** tail = &first;
    for (const OsaRawAdapterAddr& e : from) {
        char addr[16] = {};
        std::strncpy(addr, e.addr.c_str(), 15);
        OSA_ADAPTER_IP* ip = NewIp(addr, sizeof addr, e.mask.c_str());
        if (ip == nullptr) {
            FreeIps(first);
            return nullptr;
        }
        *tail = ip;
        tail = &ip->pNext;
    }
    return first;
}

OSA_ADAPTER_IP* CopyIpv6(uint32_t index, const std::vector<OsaRawIpv6>& view)
{
    OSA_ADAPTER_IP* first = nullptr;
    OSA_ADAPTER_IP** tail = &first;
    for (const OsaRawIpv6& e : view) {
        if (e.index != index)
            continue;
        OSA_ADAPTER_IP* ip = NewIp(reinterpret_cast<const char*>(e.addr), 16, nullptr);
        if (ip == nullptr) {
            FreeIps(first);
            return nullptr;
        }
        *tail = ip;
        tail = &ip->pNext;
    }
    return first;
}

} // namespace

int OsaPlatformAdapterSource(std::vector<OsaRawAdapter>* adapters, std::vector<OsaRawIpv6>* ipv6)
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return -1;
    // Freed on every way out, a failed allocation of the views included.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(raw, &freeifaddrs);
    ifaddrs* const list = raw;
    // Links first, in the kernel's order; then their addresses.
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        OsaRawAdapter a;
        a.index = static_cast<uint32_t>(ll->sll_ifindex);
        a.name = i->ifa_name;
        a.description = i->ifa_name;
        // The length is kept as reported; bytes beyond the record's room read as zero.
        a.mac.assign(ll->sll_halen, 0);
        std::memcpy(a.mac.data(), ll->sll_addr,
                    ll->sll_halen < sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr);
        a.type = AdapterType(ll->sll_hatype);
        adapters->push_back(a);
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const std::string link = LinkName(i->ifa_name);
            for (OsaRawAdapter& a : *adapters) {
                if (a.name == link) {
                    OsaRawAdapterAddr e{Dotted(i->ifa_addr), Dotted(i->ifa_netmask), {}};
                    a.ipv4.push_back(e);
                    break;
                }
            }
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            OsaRawIpv6 e;
            e.index = if_nametoindex(i->ifa_name);
            std::memcpy(e.addr, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
            if (e.index != 0)
                ipv6->push_back(e);
        }
    }
    owner.reset();
    AddGateways(adapters);
    return 0;
}

void OsaTestSetAdapterSource(OSA_ADAPTER_SOURCE source) { g_source.store(source); }

int OSA_GetAdapterInfo(OSA_ADAPTER** list)
{
    if (list == nullptr)
        return -1;
    std::vector<OsaRawAdapter> raw;
    std::vector<OsaRawIpv6> ipv6;
    OSA_ADAPTER_SOURCE source = g_source.load();
    int rc;
    try {
        rc = source != nullptr ? source(&raw, &ipv6) : OsaPlatformAdapterSource(&raw, &ipv6);
    } catch (const std::bad_alloc&) {
        OSA_OutputDebug("GetAdapterList_Inter_Windows malloc memory 1st error\n");
        return -1;
    }
    if (rc != 0 || raw.empty()) {
        OSA_OutputDebug("GetAdapterList_Inter_Windows GetAdaptersInfo 1st error\n");
        return -1;
    }
    OSA_ADAPTER* first = nullptr;
    OSA_ADAPTER** tail = &first;
    for (const OsaRawAdapter& r : raw) {
        // An adapter whose hardware address does not fit is left out; the others are kept.
        if (r.mac.size() > static_cast<size_t>(OSA_MAX_ADAPTER_ADDRESS_LEN)) {
            OSA_OutputDebug(
                "GetAdapterInfo_Inter_Windows error pAdapterTmp->nMacAddrLen > OSA_MAX_ADAPTER_ADDRESS_LEN\n");
            continue;
        }
        OSA_ADAPTER* a = new (std::nothrow) OSA_ADAPTER;
        if (a == nullptr) {
            OSA_FreeAdapterInfo(first);
            return -1;
        }
        std::memset(a, 0, sizeof *a);
        a->nIndex = r.index;
        a->nMacAddrLen = static_cast<uint32_t>(r.mac.size());
        a->nType = r.type;
        a->nDhcpEnabled = r.dhcpEnabled;
        if (!r.mac.empty())
            std::memcpy(a->byMacAddr, r.mac.data(), r.mac.size());
        std::strncpy(a->szName, r.name.c_str(), sizeof a->szName - 1);
        std::strncpy(a->szDescription, r.description.c_str(), sizeof a->szDescription - 1);
        a->pIpAddrList = CopyTexts(r.ipv4);
        a->pGatewayList = CopyTexts(r.gateways);
        a->pDhcpServerList = CopyTexts(r.dhcpServers);
        // IPv6 addresses belong to the adapter with the same interface index.
        a->pIpv6AddrList = CopyIpv6(r.index, ipv6);
        *tail = a;
        tail = &a->pNext;
    }
    if (first == nullptr)
        return -1; // every adapter was left out (each with its message)
    *list = first;
    return 0;
}

int OSA_FreeAdapterInfo(OSA_ADAPTER* list)
{
    while (list != nullptr) {
        OSA_ADAPTER* next = list->pNext;
        FreeIps(list->pIpAddrList);
        FreeIps(list->pGatewayList);
        FreeIps(list->pDhcpServerList);
        FreeIps(list->pIpv6AddrList);
        delete list;
        list = next;
    }
    return 0;
}
