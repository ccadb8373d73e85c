// The response-head reader and the body decoder, fed by a fake transport: the input is
// written into one end of a socket pair whose other end is the client's connection.
#include "http/HttpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60000 || size < 1)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    // The first byte picks the request method (GET or HEAD) and the authorisation mode.
    const uint8_t mode = data[0];
    size_t off = 0;
    while (off + 1 < size) {
        const ssize_t n = write(sv[1], data + 1 + off, size - 1 - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    CHttpclient client;
    // Digest mode would reconnect to the URL's host: only Basic and cookie modes here.
    const char* auth = (mode & 2) ? "Ojp0b2s=" : nullptr;          // "::tok"
    client.Open((mode & 1) ? 3 : 1, "http://0.0.0.0:1/", auth, 0); // parses; the connect fails
    client.AttachSocketForTest(sv[0]);
    if (client.RecvHead_Ex(200, nullptr, 10) == 0) {
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            if (client.RecvContent(buf, sizeof(buf), 10) <= 0)
                break;
        }
    }
    client.Close();
    close(sv[1]);
    return 0;
}
