// The RTSP stand-in's readers over arbitrary server bytes, as its session thread reads them: a
// stream of interleaved frames (RTP payload bounds, H.264 parameter sets) and responses (head,
// Transport, Session, challenge) whose bodies are read as SDP.
#include "RtspParse.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;
    size_t pos = 0;
    while (pos < size) {
        const unsigned char* p = data + pos;
        const size_t left = size - pos;
        if (p[0] == '$') {
            int channel = 0;
            size_t n = 0;
            const long used = rtsp::ParseInterleaved(p, left, &channel, &n);
            if (used <= 0)
                break;
            size_t off = 0, len = 0;
            if (rtsp::RtpPayload(p + 4, n, &off, &len) && len > 0) {
                int w = 0, h = 0;
                rtsp::H264PictureSize(p + 4 + off, len, &w, &h);
            }
            pos += static_cast<size_t>(used);
            continue;
        }
        rtsp::Response r;
        const long used = rtsp::ParseResponseHead(reinterpret_cast<const char*>(p), left, &r);
        if (used == 0)
            break;
        if (used < 0) {
            ++pos;
            continue;
        }
        int timeout = 0;
        rtsp::ParseSession(r.Get("Session"), &timeout);
        rtsp::ParseTransport(r.Get("Transport"));
        rtsp::ParseChallenge(r);
        const size_t bodyLen = r.contentLength < left - static_cast<size_t>(used) ? r.contentLength
                                                                                  : left - static_cast<size_t>(used);
        const rtsp::SdpVideo v = rtsp::ParseSdp(std::string(reinterpret_cast<const char*>(p) + used, bodyLen));
        for (const auto& s : v.paramSets) {
            int w = 0, h = 0;
            rtsp::H264PictureSize(s.data(), s.size(), &w, &h);
        }
        rtsp::ControlUrl("rtsp://127.0.0.1/a", v.control);
        pos += static_cast<size_t>(used) + bodyLen;
    }
    return 0;
}
