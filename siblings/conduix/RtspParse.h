// What the RTSP stand-in reads from a server, as plain functions over bytes so that each can
// be tested and fuzzed on its own: response heads, interleaved frames, SDP, the Transport,
// Session and WWW-Authenticate headers, RTP headers and H.264 and H.265 sequence parameter sets.
// Every length a server chooses is bounded here before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rtsp {

constexpr size_t kMaxHead = 16384; // bytes of one response head
constexpr size_t kMaxHeaders = 64; // header lines of one response
constexpr size_t kMaxBody = 65536; // bytes of one response body (SDP)

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t contentLength = 0;
    // The first value of a header (name matched without letter case); "" when absent.
    std::string Get(const char* name) const;
    bool Has(const char* name) const;
};

// A response head at the start of buf: the bytes it takes (up to and including the empty line)
// when complete, 0 when more bytes are needed, -1 when it is not a valid RTSP/1.0 head or
// breaks a bound. Lines may end with CR LF or LF alone.
long ParseResponseHead(const char* buf, size_t len, Response* out);

// An interleaved frame ('$', channel, 16-bit big-endian length) at the start of buf: the bytes
// it takes when complete, 0 when more are needed, -1 when buf does not start with '$'.
long ParseInterleaved(const unsigned char* buf, size_t len, int* channel, size_t* payloadLen);

// Base64 (standard alphabet, padding optional); false on a character outside it.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>* out);
std::string EncodeBase64(const std::string& bytes);

struct SdpVideo {
    bool found = false;
    int payloadType = -1;
    std::string encoding; // "H264", "H265", "JPEG", ...
    int clockRate = 90000;
    std::string control; // a=control of the video medium
    std::string sessionControl;
    int frameRate = 0;
    // Parameter sets carried in the SDP (H.264 sprop-parameter-sets; H.265 sprop-vps/sps/pps),
    // in that order, each a NAL unit without a start code.
    std::vector<std::vector<unsigned char>> paramSets;
    bool rangeNpt = false; // the session has an npt range (a seekable recording)
};
// The first video medium of an SDP text; found is false when it has none.
SdpVideo ParseSdp(const std::string& sdp);

// The URL of a medium: an absolute control as it is, "*" or empty the base, else base + "/" +
// control.
std::string ControlUrl(const std::string& base, const std::string& control);

struct Transport {
    bool interleaved = false;
    int channel0 = -1, channel1 = -1;
    int serverPort0 = 0, serverPort1 = 0;
    bool hasSsrc = false;
    uint32_t ssrc = 0;
    std::string ssrcText;
};
Transport ParseTransport(const std::string& value);

// "id;timeout=60": the id, and the time-out in seconds (60 when not given or out of 1..3600).
std::string ParseSession(const std::string& value, int* timeoutSec);

struct Challenge {
    bool digest = false;
    bool basic = false;
    std::string realm, nonce, opaque, algorithm, qop;
};
// Every WWW-Authenticate value of a 401; Digest is preferred when offered.
Challenge ParseChallenge(const Response& r);

// The RTP payload of a packet: false when the packet is shorter than its header (fixed part,
// CSRC list, extension) or padding, or not version 2.
bool RtpPayload(const unsigned char* p, size_t len, size_t* offset, size_t* payloadLen);

// Picture size from an H.264 sequence parameter set NAL unit (with its 1-byte header).
bool H264PictureSize(const unsigned char* nal, size_t len, int* width, int* height);
// Picture size from an H.265 sequence parameter set NAL unit (with its 2-byte header): the
// luma size less the conformance window.
bool H265PictureSize(const unsigned char* nal, size_t len, int* width, int* height);

} // namespace rtsp
