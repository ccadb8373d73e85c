// Internal seams for the runtime's own tests and for tests of the layers above. Never
// exported from the shared library; production code does not call these.
#pragma once

#include "runtime/OsaAdapter.h"
#include "runtime/OsaThreadPool.h"

#include <cstdint>
#include <string>
#include <vector>

// Number of successful OSA_Init calls not yet matched by OSA_Fini.
int OsaTestGetStartCount();
// While set, starting the network layer fails (so the first OSA_Init fails).
void OsaTestFailNetworkStart(bool fail);
// The next n thread starts fail as if the platform refused them; -1: every start fails until
// reset with 0.
void OsaTestFailThreadStarts(int n);

// Cuts the process's socket sends (OSA_Send): once n more bytes have gone, the send that would
// pass that mark takes only the bytes up to it. Later sends then fail as on a reset connection
// when fail is set; otherwise the cut is used up and sends go on as normal (one short send).
// n < 0 removes the cut.
void OsaTestCutSends(int64_t n, bool fail);

// Receives every text of OSA_OutputDebug (with its line feed). Null restores the silent channel.
typedef void (*OSA_DEBUG_SINK)(const char* text);
void OsaTestSetDebugSink(OSA_DEBUG_SINK sink);

// One adapter as the platform's enumeration reports it, before it becomes an OSA_ADAPTER.
struct OsaRawAdapterAddr {
    std::string addr;  // IPv4: dotted text; IPv6: unused
    std::string mask;  // IPv4: dotted text
    uint8_t addr6[16]; // IPv6 bytes
};
struct OsaRawAdapter {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::vector<uint8_t> mac; // may be longer than OSA_MAX_ADAPTER_ADDRESS_LEN
    uint32_t type = 0;
    uint32_t dhcpEnabled = 0;
    std::vector<OsaRawAdapterAddr> ipv4;
    std::vector<OsaRawAdapterAddr> gateways;
    std::vector<OsaRawAdapterAddr> dhcpServers;
};
struct OsaRawIpv6 {
    uint32_t index; // interface index the address belongs to
    uint8_t addr[16];
};
// Fills the two views of the platform; -1 when the platform cannot be asked.
typedef int (*OSA_ADAPTER_SOURCE)(std::vector<OsaRawAdapter>* adapters, std::vector<OsaRawIpv6>* ipv6);
// Null restores the platform's own source.
void OsaTestSetAdapterSource(OSA_ADAPTER_SOURCE source);
// The platform's own source, for tests that wrap it.
int OsaPlatformAdapterSource(std::vector<OsaRawAdapter>* adapters, std::vector<OsaRawIpv6>* ipv6);

// A snapshot of a pool's counters, taken under its lock.
struct OsaPoolCounts {
    int current;   // workers started and not yet ended
    int idle;      // workers waiting for work
    int queued;    // jobs not yet taken
    int stackSize; // stack of every worker
    int quitting;  // OSA_ThreadPoolDestroy has begun
};
int OsaTestPoolCounts(OSA_THREAD_POOL pool, OsaPoolCounts* out);

// Receives every window that OSA_InvalidateWindow is asked to repaint, on the asking thread.
// Null removes the observer.
typedef void (*OSA_WINDOW_OBSERVER)(void* wnd);
void OsaTestSetWindowObserver(OSA_WINDOW_OBSERVER observer);
