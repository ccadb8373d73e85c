// Response head parser: status line and header lines of arbitrary bytes.
#include "http/HttpMsg.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000)
        return 0;
    CHttpMsg msg;
    const std::string head(reinterpret_cast<const char*>(data), size);
    if (msg.SetResponse(head.data(), static_cast<int>(head.size())) == 0) {
        volatile int status = msg.GetResponse()->iStatusCode;
        (void)status;
        for (const char* name : {"Content-Length", "WWW-Authenticate", "Transfer-Encoding", ""}) {
            const char* v = msg.GetHeader(name);
            if (v) {
                volatile size_t n = std::string(v).size();
                (void)n;
            }
        }
    }
    // A second head on the same message replaces the first.
    msg.SetResponse(head.data(), static_cast<int>(head.size() / 2));
    return 0;
}
