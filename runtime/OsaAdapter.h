// The computer's network adapters (loopback excluded), as a list the caller owns.
#pragma once

#include <cstdint>

constexpr int OSA_MAX_ADAPTER_ADDRESS_LEN = 8;
constexpr int OSA_MAX_ADAPTER_NAME = 260;
constexpr int OSA_MAX_ADAPTER_DESCRIPTION = 132;

// For IPv4, gateway and DHCP-server lists: dotted texts (at most 15 characters). For IPv6:
// szAddr holds the 16 address bytes and szMask is empty.
struct OSA_ADAPTER_IP {
    OSA_ADAPTER_IP* pNext;
    char szAddr[16];
    char szMask[16];
};

struct OSA_ADAPTER {
    OSA_ADAPTER* pNext;
    uint32_t nIndex; // the interface index
    char szName[OSA_MAX_ADAPTER_NAME];
    char szDescription[OSA_MAX_ADAPTER_DESCRIPTION];
    uint32_t nMacAddrLen;
    uint8_t byMacAddr[OSA_MAX_ADAPTER_ADDRESS_LEN];
    uint32_t nType; // 6 for Ethernet
    uint32_t nDhcpEnabled;
    OSA_ADAPTER_IP* pIpAddrList;
    OSA_ADAPTER_IP* pGatewayList;
    OSA_ADAPTER_IP* pDhcpServerList;
    OSA_ADAPTER_IP* pIpv6AddrList;
};

// Adapter types.
constexpr uint32_t OSA_ADAPTER_TYPE_OTHER = 1;
constexpr uint32_t OSA_ADAPTER_TYPE_ETHERNET = 6;
constexpr uint32_t OSA_ADAPTER_TYPE_PPP = 23;
constexpr uint32_t OSA_ADAPTER_TYPE_IEEE80211 = 71;
constexpr uint32_t OSA_ADAPTER_TYPE_TUNNEL = 131;

// 0 with the first record stored through list; -1 with nothing stored.
int OSA_GetAdapterInfo(OSA_ADAPTER** list);
int OSA_FreeAdapterInfo(OSA_ADAPTER* list);
