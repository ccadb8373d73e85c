// TCP sockets, waits with time-outs, the runtime's address record, address texts, name
// resolution and byte order. Families are given as 2 (IPv4) and 23 (IPv6) everywhere above
// the runtime; the runtime maps them to the platform's values.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int OSA_SOCKET;
constexpr OSA_SOCKET OSA_INVALID_SOCKET = -1;

constexpr int OSA_AF_INET = 2;
constexpr int OSA_AF_INET6 = 23;
constexpr int OSA_SOCK_STREAM = 1;
constexpr int OSA_SOCK_DGRAM = 2;
constexpr int OSA_IPPROTO_TCP = 6;
constexpr unsigned OSA_INFINITE = 0xFFFFFFFFu; // no time-out for OSA_ConnectWithTimeOut

// Socket address: family (2 or 23), port in network order, then the family's address.
// Callers zero the record before it is filled.
struct OSA_ADDR {
    uint16_t family;
    uint16_t port;
    union {
        struct {
            uint8_t addr[4]; // network order
            uint8_t zero[8];
        } v4;
        struct {
            uint32_t flowInfo;
            uint8_t addr[16]; // network order
            uint32_t scopeId;
        } v6;
    };
};
static_assert(sizeof(OSA_ADDR) == 28, "OSA_ADDR is 28 bytes");
static_assert(offsetof(OSA_ADDR, port) == 2 && offsetof(OSA_ADDR, v4.addr) == 4 &&
                  offsetof(OSA_ADDR, v6.flowInfo) == 4 && offsetof(OSA_ADDR, v6.addr) == 8 &&
                  offsetof(OSA_ADDR, v6.scopeId) == 24,
              "OSA_ADDR layout");

// One node of a resolved list, owned by the list.
struct OSA_ADDR_INFO {
    int32_t flags;
    int32_t family; // 2 or 23
    int32_t sockType;
    int32_t protocol;
    OSA_ADDR addr;
    char* canonName; // owned, or null
    OSA_ADDR_INFO* next;
};

// Resolver flags of OSA_ADDR_INFO.
constexpr int OSA_AI_PASSIVE = 0x01;
constexpr int OSA_AI_CANONNAME = 0x02;
constexpr int OSA_AI_NUMERICHOST = 0x04;

struct OSA_TIMEVAL {
    long tv_sec;
    long tv_usec;
};

// A set of sockets for OSA_Select: a list of descriptors (any value, 1024 and above included),
// not a bitmap.
constexpr int OSA_FD_SETSIZE = 64;
struct OSA_FDSET {
    unsigned int count;
    OSA_SOCKET fds[OSA_FD_SETSIZE];
};
void OSA_FdZero(OSA_FDSET* set);
// 0, or -1 when the set is full (a socket already present is not added twice).
int OSA_FdAdd(OSA_SOCKET s, OSA_FDSET* set);
// Non-zero when s is in the set (after OSA_Select: when it is ready).
int OSA_FdIsSet(OSA_SOCKET s, const OSA_FDSET* set);

// Started and stopped by OSA_Init/OSA_Fini.
int OSA_InitNetwork();
void OSA_FiniNetwork();

// ---- sockets ---------------------------------------------------------------------------------
// Created close-on-exec and blocking. -1 for a family other than 2 and 23.
OSA_SOCKET OSA_CreateSocket(int family, int type, int protocol);
int OSA_CloseSocket(OSA_SOCKET s, int shutdownFirst);
int OSA_ShutDown(OSA_SOCKET s, int how); // 0 receive, 1 send, 2 both
int OSA_SetNonBlock(OSA_SOCKET s, int on);
int OSA_SetNoDelay(OSA_SOCKET s, int on);
int OSA_SetBuffSize(OSA_SOCKET s, int sendBytes, int recvBytes);
// 0 when connected within ms milliseconds (OSA_INFINITE: no limit), -1 otherwise. An
// immediate failure of the connect, or a destination that is the any-address, is -1. The
// socket is blocking afterwards.
int OSA_ConnectWithTimeOut(OSA_SOCKET s, const OSA_ADDR* addr, unsigned ms);
// Byte counts, or -1. Sends never raise SIGPIPE. OSA_Recv gives 0 when the peer has closed.
int OSA_Send(OSA_SOCKET s, const char* buf, int n);
int OSA_Recv(OSA_SOCKET s, char* buf, int n);
// Waits (with poll) until a socket of the sets is ready: the number of ready sockets, 0 on
// time-out, -1 on error. On return each set holds only its ready sockets. nfds is ignored;
// a null time-out waits without limit.
int OSA_Select(int nfds, OSA_FDSET* readSet, OSA_FDSET* writeSet, OSA_FDSET* exceptSet, const OSA_TIMEVAL* timeout);
// The calling thread's last socket error (the platform's error number; for the resolver its
// result code).
int OSA_GetLastSocketError();

// ---- addresses -------------------------------------------------------------------------------
// Numeric text to record; null or empty text is the any-address. IPv4 texts follow the
// classic inet_addr rules (1 to 4 parts, octal and hexadecimal); 255.255.255.255 is refused.
int OSA_MakeAddrByString(int family, const char* text, int port, OSA_ADDR* out);
// Strict numeric text to 4 (family 2) or 16 (family 23) bytes; out is written only on success.
int OSA_InetPton(int family, const char* text, void* out);
// Address bytes to text in buf (room for size bytes): buf, or null when it does not fit.
char* OSA_InetNtop(int family, const void* address, char* buf, int size);
// The address text in a 128-byte buffer of the calling thread, valid until its next call;
// null for a null record or another family.
const char* OSA_GetAddrString(const OSA_ADDR* addr);

// ---- name resolution -------------------------------------------------------------------------
int OSA_GetAddressInfo(const char* host, const char* service, const OSA_ADDR_INFO* hints, OSA_ADDR_INFO** list);
int OSA_FreeAddressInfo(OSA_ADDR_INFO* list);

// ---- byte order ------------------------------------------------------------------------------
uint16_t OSA_Ntohs(uint16_t v);
uint32_t OSA_Htonl(uint32_t v);
uint32_t OSA_Ntohl(uint32_t v);
