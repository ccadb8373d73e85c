// The adapter list: its rules over injected adapter data, and the real interfaces of a
// private network namespace (a veth pair and a tap device with set addresses).
#include "tests/runtime/RuntimeTestSupport.h"
#include "runtime/OsaAdapter.h"
#include "runtime/OsaTestHooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/NetNamespace.h"
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace runtime_test;

std::vector<OsaRawAdapter> g_raw;
std::vector<OsaRawIpv6> g_raw6;
int g_sourceResult = 0;

int FakeSource(std::vector<OsaRawAdapter>* adapters, std::vector<OsaRawIpv6>* ipv6)
{
    *adapters = g_raw;
    *ipv6 = g_raw6;
    return g_sourceResult;
}

OsaRawAdapter Raw(uint32_t index, const char* name, std::vector<uint8_t> mac)
{
    OsaRawAdapter a;
    a.index = index;
    a.name = name;
    a.description = std::string("desc of ") + name;
    a.mac = mac;
    a.type = OSA_ADAPTER_TYPE_ETHERNET;
    return a;
}

OsaRawIpv6 Raw6(uint32_t index, const char* text)
{
    OsaRawIpv6 e;
    e.index = index;
    EXPECT_EQ(inet_pton(AF_INET6, text, e.addr), 1);
    return e;
}

std::vector<std::string> Texts(const OSA_ADAPTER_IP* ip)
{
    std::vector<std::string> out;
    for (; ip != nullptr; ip = ip->pNext)
        out.push_back(std::string(ip->szAddr) + "/" + ip->szMask);
    return out;
}

std::vector<std::string> Ipv6Texts(const OSA_ADAPTER_IP* ip)
{
    std::vector<std::string> out;
    for (; ip != nullptr; ip = ip->pNext) {
        char text[64];
        inet_ntop(AF_INET6, ip->szAddr, text, sizeof text);
        out.push_back(text);
        EXPECT_EQ(ip->szMask[0], '\0');
    }
    return out;
}

class AdapterList : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_raw.clear();
        g_raw6.clear();
        g_sourceResult = 0;
        g_debug.clear();
        OsaTestSetAdapterSource(&FakeSource);
        OsaTestSetDebugSink(&CaptureDebug);
    }
    void TearDown() override
    {
        OsaTestSetAdapterSource(nullptr);
        OsaTestSetDebugSink(nullptr);
    }
};

TEST_F(AdapterList, NoAdaptersOrNoSourceFailWithTheMessage)
{
    for (int result : {0, -1}) {
        g_debug.clear();
        g_sourceResult = result;
        OSA_ADAPTER* list = reinterpret_cast<OSA_ADAPTER*>(this);
        EXPECT_EQ(OSA_GetAdapterInfo(&list), -1);
        EXPECT_EQ(list, reinterpret_cast<OSA_ADAPTER*>(this)); // nothing stored
        ASSERT_EQ(g_debug.size(), 1u);
        EXPECT_EQ(g_debug[0].rfind("GetAdapterList_Inter_Windows GetAdaptersInfo 1st error\n", 0), 0u);
    }
    EXPECT_EQ(OSA_GetAdapterInfo(nullptr), -1);
    EXPECT_EQ(OSA_FreeAdapterInfo(nullptr), 0);
}

TEST_F(AdapterList, RecordsAddressesAndIpv6ByInterfaceIndex)
{
    OsaRawAdapter eth = Raw(2, "eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    eth.ipv4 = {{"192.168.1.20", "255.255.255.0", {}}, {"10.0.0.5", "255.0.0.0", {}}};
    eth.gateways = {{"192.168.1.1", "", {}}};
    eth.dhcpEnabled = 1;
    eth.dhcpServers = {{"192.168.1.1", "255.255.255.255", {}}};
    // Same MAC, IPv6 switched off: its list stays empty although eth0 has addresses.
    OsaRawAdapter twin = Raw(3, "eth0.7", eth.mac);
    twin.ipv4 = {{"0.0.0.0", "0.0.0.0", {}}};
    // Over-long texts are cut, never overrun.
    OsaRawAdapter longNames = Raw(9, "", {0x02, 0, 0, 0, 0, 9});
    longNames.name = std::string(400, 'n');
    longNames.description = std::string(400, 'd');
    longNames.ipv4 = {{"123.123.123.123.123", "255.255.255.255.255", {}}};
    g_raw = {eth, twin, longNames};
    g_raw6 = {Raw6(1, "::1"), Raw6(2, "fe80::21a:2bff:fe3c:4d5e"), Raw6(2, "2001:db8::20"), Raw6(7, "2001:db8::99")};

    OSA_ADAPTER* list = nullptr;
    ASSERT_EQ(OSA_GetAdapterInfo(&list), 0);
    ASSERT_NE(list, nullptr);
    const OSA_ADAPTER* a = list;
    EXPECT_EQ(a->nIndex, 2u);
    EXPECT_STREQ(a->szName, "eth0");
    EXPECT_STREQ(a->szDescription, "desc of eth0");
    EXPECT_EQ(a->nMacAddrLen, 6u);
    EXPECT_EQ(std::memcmp(a->byMacAddr, "\x00\x1A\x2B\x3C\x4D\x5E\x00\x00", 8), 0);
    EXPECT_EQ(a->nType, 6u);
    EXPECT_EQ(a->nDhcpEnabled, 1u);
    EXPECT_EQ(Texts(a->pIpAddrList), (std::vector<std::string>{"192.168.1.20/255.255.255.0", "10.0.0.5/255.0.0.0"}));
    EXPECT_EQ(Texts(a->pGatewayList), std::vector<std::string>{"192.168.1.1/"});
    EXPECT_EQ(Texts(a->pDhcpServerList), std::vector<std::string>{"192.168.1.1/255.255.255.255"});
    EXPECT_EQ(Ipv6Texts(a->pIpv6AddrList), (std::vector<std::string>{"fe80::21a:2bff:fe3c:4d5e", "2001:db8::20"}));

    a = a->pNext;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->szName, "eth0.7");
    EXPECT_EQ(Texts(a->pIpAddrList), std::vector<std::string>{"0.0.0.0/0.0.0.0"});
    EXPECT_EQ(a->pIpv6AddrList, nullptr);
    EXPECT_EQ(a->pGatewayList, nullptr);

    a = a->pNext;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->szName), std::string(259, 'n'));
    EXPECT_EQ(std::string(a->szDescription), std::string(131, 'd'));
    EXPECT_EQ(Texts(a->pIpAddrList), std::vector<std::string>{"123.123.123.123/255.255.255.255"});
    EXPECT_EQ(a->pNext, nullptr);
    EXPECT_TRUE(g_debug.empty());
    EXPECT_EQ(OSA_FreeAdapterInfo(list), 0);
}

TEST_F(AdapterList, AdapterWithAnOverlongHardwareAddressIsSkipped)
{
    g_raw = {Raw(2, "eth0", {1, 2, 3, 4, 5, 6}), Raw(3, "ib0", std::vector<uint8_t>(20, 0x80)),
             Raw(4, "eth1", {1, 2, 3, 4, 5, 7, 8, 9})};
    OSA_ADAPTER* list = nullptr;
    ASSERT_EQ(OSA_GetAdapterInfo(&list), 0);
    ASSERT_EQ(g_debug.size(), 1u);
    EXPECT_EQ(g_debug[0].rfind(
                  "GetAdapterInfo_Inter_Windows error pAdapterTmp->nMacAddrLen > OSA_MAX_ADAPTER_ADDRESS_LEN\n", 0),
              0u);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->szName, "eth0");
    ASSERT_NE(list->pNext, nullptr);
    EXPECT_STREQ(list->pNext->szName, "eth1");
    EXPECT_EQ(list->pNext->nMacAddrLen, 8u); // 8 bytes still fit
    EXPECT_EQ(list->pNext->pNext, nullptr);
    OSA_FreeAdapterInfo(list);

    // Only over-long ones: nothing is left, which is a failure.
    g_raw = {Raw(3, "ib0", std::vector<uint8_t>(20, 0x80))};
    list = nullptr;
    EXPECT_EQ(OSA_GetAdapterInfo(&list), -1);
    EXPECT_EQ(list, nullptr);
}

// ---- the platform's own interfaces, in a network namespace of our own ----

const char* const kChildFlag = "KV_ADAPTER_NAMESPACE_CHILD";

void CheckInsideNamespace()
{
    ASSERT_TRUE(kvtest::QuietShell("ip link add kv0 type veth peer name kv1"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kv0 address 02:00:5e:10:00:01"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kv1 address 02:00:5e:10:00:02"));
    ASSERT_TRUE(kvtest::QuietShell("ip tuntap add kvtap0 mode tap"));
    // The tap shares kv0's MAC, carries no IPv6 (no carrier, so not even a link-local one).
    ASSERT_TRUE(kvtest::QuietShell("ip link set kvtap0 address 02:00:5e:10:00:01"));
    ASSERT_TRUE(kvtest::QuietShell("ip addr add 192.0.2.10/24 dev kv0"));
    ASSERT_TRUE(kvtest::QuietShell("ip addr add 198.51.100.7/25 dev kv0"));
    ASSERT_TRUE(kvtest::QuietShell("ip -6 addr add 2001:db8::10/64 dev kv0 nodad"));
    ASSERT_TRUE(kvtest::QuietShell("ip addr add 203.0.113.5/24 dev kvtap0"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set lo up"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kv1 up"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kv0 up"));
    ASSERT_TRUE(kvtest::QuietShell("ip link set kvtap0 up"));
    ASSERT_TRUE(kvtest::QuietShell("ip route add default via 192.0.2.1 dev kv0"));

    OSA_ADAPTER* list = nullptr;
    ASSERT_EQ(OSA_GetAdapterInfo(&list), 0);
    std::vector<std::string> names;
    const OSA_ADAPTER* kv0 = nullptr;
    const OSA_ADAPTER* tap = nullptr;
    uint32_t lastIndex = 0;
    for (const OSA_ADAPTER* a = list; a != nullptr; a = a->pNext) {
        names.push_back(a->szName);
        EXPECT_EQ(a->nIndex, if_nametoindex(a->szName)) << a->szName;
        EXPECT_GT(a->nIndex, lastIndex) << "kernel order";
        lastIndex = a->nIndex;
        if (std::strcmp(a->szName, "kv0") == 0)
            kv0 = a;
        if (std::strcmp(a->szName, "kvtap0") == 0)
            tap = a;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"kv1", "kv0", "kvtap0"})); // loopback skipped
    ASSERT_NE(kv0, nullptr);
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(kv0->nMacAddrLen, 6u);
    EXPECT_EQ(std::memcmp(kv0->byMacAddr, "\x02\x00\x5e\x10\x00\x01", 6), 0);
    EXPECT_EQ(kv0->nType, 6u);
    EXPECT_EQ(kv0->nDhcpEnabled, 0u);
    EXPECT_EQ(Texts(kv0->pIpAddrList),
              (std::vector<std::string>{"192.0.2.10/255.255.255.0", "198.51.100.7/255.255.255.128"}));
    EXPECT_EQ(Texts(kv0->pGatewayList), std::vector<std::string>{"192.0.2.1/0.0.0.0"});
    const std::vector<std::string> v6 = Ipv6Texts(kv0->pIpv6AddrList);
    EXPECT_NE(std::find(v6.begin(), v6.end(), "2001:db8::10"), v6.end());
    for (const std::string& t : v6)
        EXPECT_NE(t, "::1");
    EXPECT_EQ(Texts(tap->pIpAddrList), std::vector<std::string>{"203.0.113.5/255.255.255.0"});
    EXPECT_EQ(tap->pIpv6AddrList, nullptr) << "IPv6 matched by MAC instead of interface index";
    EXPECT_EQ(tap->pGatewayList, nullptr);
    OSA_FreeAdapterInfo(list);
}

TEST(AdapterNamespace, RealInterfacesInAPrivateNetworkNamespace)
{
    if (std::getenv(kChildFlag) != nullptr) {
        CheckInsideNamespace();
        return;
    }
    if (!kvtest::QuietShell("unshare -rn true"))
        GTEST_SKIP() << "user network namespaces are refused here (unshare -rn failed)";
    if (!kvtest::QuietShell("unshare -rn sh -c 'ip tuntap add t0 mode tap && ip link add v0 type veth peer name v1'"))
        GTEST_SKIP() << "no veth or tap devices in a user network namespace here";
    std::string output;
    EXPECT_EQ(kvtest::RunSelfInNetNamespace(kChildFlag, "AdapterNamespace.*", &output), 0) << output;
}

} // namespace
