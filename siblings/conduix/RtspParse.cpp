/*
 * Turns the text and bytes of an RTSP session into checked values: response heads, interleaved
 * frames, SDP, Transport, Session and authentication headers, RTP payload bounds, and picture
 * sizes from H.264 and H.265 sequence parameter sets. The functions keep no state between calls,
 * so a caller that reads from a stream holds the buffer itself and calls again once more bytes
 * have arrived. The two stream parsers share one convention: a positive result is the number of
 * bytes used, 0 means more are needed and -1 means the data does not fit the format. Numbers in
 * text go through one strict decimal reader, except the hexadecimal SSRC. The picture size
 * functions strip the escape bytes, walk the fields in bit order up to the size, and share the
 * cropping step.
 */
#include "RtspParse.h"

#include "siblings/include/StandInBytes.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace rtsp {

namespace {

// Strips blanks and tabs at both ends, but a carriage return only at the right, where a CR LF line
// leaves one. Text of blanks alone gives an empty string.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

bool StartsNoCase(const std::string& s, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// A decimal number of at most 9 digits; false for anything else.
bool ParseSmall(const std::string& s, long* out)
{
    // Nine digits at most keep the value at or below 999999999, which fits a 32-bit long, so the
    // loop below needs no overflow check. Signs, blanks and empty text are refused, so callers
    // trim first where blanks may occur.
    if (s.empty() || s.size() > 9)
        return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// a=framerate: frames per second, possibly with a fraction (29.97), rounded; 0 when it is not
// a number in 1..1000.
int FrameRate(const std::string& text)
{
    // Read by hand: the host's locale must not change the decimal point.
    const std::string t = Trim(text);
    const size_t dot = t.find('.');
    long whole = 0;
    // Without a dot, find returns npos and substr takes the whole text. Text such as ".5" has an
    // empty whole part and gives 0.
    if (!ParseSmall(t.substr(0, dot), &whole))
        return 0;
    if (dot != std::string::npos) {
        const std::string frac = t.substr(dot + 1);
        if (!frac.empty() && frac.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        // The first fraction digit alone decides the rounding: 29.97 has whole 29 and digit 9,
        // giving 30, while 23.4 stays 23.
        if (!frac.empty() && frac[0] >= '5')
            ++whole;
    }
    return whole >= 1 && whole <= 1000 ? static_cast<int>(whole) : 0;
}

// Splits "a-b" into two small numbers.
void ParsePair(const std::string& s, int* a, int* b)
{
    const size_t dash = s.find('-');
    long x = 0, y = 0;
    // A side that is missing, not a number or above 65535 leaves the caller's value as it was, so
    // defaults set beforehand survive. "8000-8001" sets both sides, "8000" only the first.
    if (ParseSmall(Trim(s.substr(0, dash)), &x) && x <= 65535)
        *a = static_cast<int>(x);
    if (dash != std::string::npos && ParseSmall(Trim(s.substr(dash + 1)), &y) && y <= 65535)
        *b = static_cast<int>(y);
}

// key=value pairs of an auth header, values optionally quoted.
void ParseAuthParams(const std::string& s, Challenge* c)
{
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ','))
            ++i;
        const size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            return;
        std::string key = Trim(s.substr(i, eq - i));
        std::string value;
        i = eq + 1;
        // A quoted value runs to the closing quote, so commas inside it do not split it. An
        // unquoted value ends at the next comma. If the closing quote is missing, parsing stops
        // and the pairs already stored remain.
        if (i < s.size() && s[i] == '"') {
            const size_t close = s.find('"', i + 1);
            if (close == std::string::npos)
                return;
            value = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const size_t comma = s.find(',', i);
            value = Trim(s.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
            i = comma == std::string::npos ? s.size() : comma;
        }
        if (strcasecmp(key.c_str(), "realm") == 0)
            c->realm = value;
        else if (strcasecmp(key.c_str(), "nonce") == 0)
            c->nonce = value;
        else if (strcasecmp(key.c_str(), "opaque") == 0)
            c->opaque = value;
        else if (strcasecmp(key.c_str(), "algorithm") == 0)
            c->algorithm = value;
        else if (strcasecmp(key.c_str(), "qop") == 0)
            c->qop = value;
    }
}

// Maps one Base64 character to its 6-bit value, or -1 for anything outside the alphabet. That
// includes '=', which the decoder handles before it calls this.
int B64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Reads bits from the most significant end of each byte. A failed read sets a flag that is never
// cleared, so a parser can read many fields in a row and test ok() once at the end. It keeps a
// reference to the vector, which must outlive the reader.
class BitReader {
public:
    BitReader(const std::vector<unsigned char>& b) : m_b(b) {}
    bool ok() const { return !m_bad; }
    // Returns the next n bits as a number, n at most 32. Running past the end gives 0 and marks
    // the reader bad, so a 0 means something only while ok() holds.
    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (m_pos >= m_b.size() * 8) {
                m_bad = true;
                return 0;
            }
            v = (v << 1) | ((m_b[m_pos / 8] >> (7 - m_pos % 8)) & 1);
            ++m_pos;
        }
        return v;
    }
    // Unsigned Exp-Golomb code: count the zeros before the first 1, then read that many more bits.
    // For 00101 there are two zeros, then 01, giving 3 + 1 = 4.
    uint32_t Ue()
    {
        int zeros = 0;
        while (Bits(1) == 0 && ok()) {
            // More than 31 zeros would need a value wider than 32 bits, and the shift below would
            // be undefined.
            if (++zeros > 31) {
                m_bad = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    // Signed Exp-Golomb code: the unsigned values 1, 2, 3, 4 stand for 1, -1, 2, -2, and 0 stays
    // 0.
    int32_t Se()
    {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    const std::vector<unsigned char>& m_b;
    size_t m_pos = 0;
    bool m_bad = false;
};

// The payload of a NAL unit after its header, with the emulation-prevention bytes (the 3 of
// 00 00 03) taken out.
std::vector<unsigned char> Rbsp(const unsigned char* nal, size_t len, size_t headerBytes)
{
    std::vector<unsigned char> rbsp;
    rbsp.reserve(len);
    int zeros = 0;
    for (size_t i = headerBytes; i < len; ++i) {
        // Dropping the 3 also restarts the zero count, so 00 00 03 00 00 03 loses both of its 3s
        // and leaves four zeros. Left in place, these bytes would shift every field after them.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

// The conformance (cropping) window that follows both codecs' size fields: the full size less
// the window, in units of the chroma sub-sampling. False when a read ran out of bytes or a side
// is 0 or beyond maxSide.
bool Cropped(BitReader& b, long fullW, long fullH, long unitX, long unitY, long maxSide, int* width, int* height)
{
    uint32_t win[4] = {};
    if (b.Bits(1))
        for (uint32_t& v : win)
            v = b.Ue();
    // The reader is tested only here for most fields before the window, so this must come before
    // the sizes are used. Width and height are written only on success.
    if (!b.ok() || fullW <= 0 || fullH <= 0 || fullW > maxSide || fullH > maxSide)
        return false;
    // The window's order is left, right, top, bottom. A coded height of 1088 with a bottom value
    // of 4 and a unit of 2 gives 1088 - 2 * 4 = 1080.
    const long w = fullW - unitX * (static_cast<long>(win[0]) + win[1]);
    const long h = fullH - unitY * (static_cast<long>(win[2]) + win[3]);
    if (w <= 0 || h <= 0)
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

} // namespace

// Header names match without regard to case, and the first of several equal names wins. An absent
// header and one with an empty value both give an empty string; Has tells them apart.
std::string Response::Get(const char* name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second;
    return std::string();
}

bool Response::Has(const char* name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return true;
    return false;
}

// Returns the length of the head including its empty line, 0 while that line has not arrived, or
// -1 for a malformed or oversized head. The body is not part of the count: its length is in
// contentLength, and the caller must wait for those bytes itself. The output is written only on
// success.
long ParseResponseHead(const char* buf, size_t len, Response* out)
{
    // Find the empty line that ends the head, within the bound.
    size_t end = 0;
    const size_t limit = len < kMaxHead ? len : kMaxHead;
    for (size_t i = 0; i < limit; ++i) {
        if (buf[i] != '\n')
            continue;
        // Lines may end in LF or CR LF, so the empty line shows up as either LF LF or LF CR LF.
        // The checks use len, not limit, because the bytes after the line feed may lie just past
        // the bound.
        if (i + 1 < len && buf[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end == 0)
        return len >= kMaxHead ? -1 : 0;
    Response r;
    size_t pos = 0;
    bool first = true;
    while (pos < end) {
        size_t nl = pos;
        while (nl < end && buf[nl] != '\n')
            ++nl;
        std::string line(buf + pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl + 1;
        if (line.empty())
            break;
        if (first) {
            first = false;
            // The status line needs at least 12 characters: 9 for "RTSP/1.0 " and 3 for the code.
            // Anything after the code must start with a blank, so "RTSP/1.0 200 OK" passes and
            // "RTSP/1.0 2000" does not.
            if (line.size() < 12 || line.compare(0, 9, "RTSP/1.0 ") != 0)
                return -1;
            long status = 0;
            if (!ParseSmall(line.substr(9, 3), &status) || status < 100 || (line.size() > 12 && line[12] != ' '))
                return -1;
            r.status = static_cast<int>(status);
            continue;
        }
        if (r.headers.size() >= kMaxHeaders)
            return -1;
        const size_t colon = line.find(':');
        // One line without a colon, or with nothing before it, rejects the whole head. Only the
        // first colon separates, so values such as URLs keep theirs.
        if (colon == std::string::npos || colon == 0)
            return -1;
        r.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    // Reached with no status line when the buffer starts with an empty line.
    if (first)
        return -1;
    const std::string cl = r.Get("Content-Length");
    if (!cl.empty()) {
        long n = 0;
        // The length is bounded here, so a caller that waits for the body never has to hold more
        // than kMaxBody bytes of it.
        if (!ParseSmall(cl, &n) || static_cast<size_t>(n) > kMaxBody)
            return -1;
        r.contentLength = static_cast<size_t>(n);
    }
    *out = std::move(r);
    return static_cast<long>(end);
}

// Reads one frame of RTP or RTCP carried on the RTSP connection: '$', a channel byte, a 16-bit
// big-endian length, then the payload. A length of 12 returns 16 once all 16 bytes are there. -1
// means the first byte is not '$', so the data may be a text message instead. The outputs are set
// only for a complete frame.
long ParseInterleaved(const unsigned char* buf, size_t len, int* channel, size_t* payloadLen)
{
    if (len == 0)
        return 0;
    if (buf[0] != '$')
        return -1;
    if (len < 4)
        return 0;
    const size_t n = KvGetBe16(buf + 2);
    if (len < 4 + n)
        return 0;
    *channel = buf[1];
    *payloadLen = n;
    return static_cast<long>(4 + n);
}

// Stops at the first '=' and drops leftover bits, so padding is optional: "Zw==" gives 12 bits, of
// which 8 form the byte 0x67 and 4 are discarded. Any other character outside the alphabet fails,
// and the output may then hold the bytes decoded before it.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>* out)
{
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int v = B64Value(c);
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<unsigned char>(acc >> bits));
            // Keeps only the bits not yet written out, fewer than 8, so the accumulator cannot
            // overflow on long input.
            acc &= (1u << bits) - 1;
        }
    }
    return true;
}

std::string EncodeBase64(const std::string& bytes)
{
    static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts through uint8_t matter where char is signed: a byte such as 0xFF would
        // otherwise extend its sign over the neighbouring bits.
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint8_t(bytes[i + 2]);
        out += kAlpha[v >> 18];
        out += kAlpha[(v >> 12) & 63];
        out += kAlpha[(v >> 6) & 63];
        out += kAlpha[v & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three characters and one
    // '='.
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlpha[v >> 18];
        out += kAlpha[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlpha[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects what is needed from the first usable video medium of a session description. Lines
// before the first m= line belong to the whole session; a range or frame rate there stands unless
// the video medium gives its own. Malformed lines are skipped, so the caller must check found.
SdpVideo ParseSdp(const std::string& sdp)
{
    SdpVideo v;
    bool inVideo = false, inSession = true, done = false;
    size_t pos = 0;
    while (pos < sdp.size() && !done) {
        size_t nl = sdp.find('\n', pos);
        if (nl == std::string::npos)
            nl = sdp.size();
        const std::string line = Trim(sdp.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.size() < 2 || line[1] != '=')
            continue;
        if (line[0] == 'm') {
            inSession = false;
            // The medium already found ends here, so attributes of later media cannot overwrite
            // its values.
            if (v.found) {
                done = true;
                break;
            }
            inVideo = StartsNoCase(line, "m=video ");
            if (inVideo) {
                // m=video <port> <proto> <fmt>
                size_t sp = line.find(' ', 8);
                // Steps over the port and the protocol to the first format number: "m=video 0
                // RTP/AVP 96" yields 96. If it is not a number in 0..127, found stays false, the
                // medium's attributes are ignored and a later video medium can still be taken.
                sp = sp == std::string::npos ? sp : line.find(' ', sp + 1);
                long pt = -1;
                if (sp != std::string::npos &&
                    ParseSmall(Trim(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1)), &pt) && pt <= 127) {
                    v.found = true;
                    v.payloadType = static_cast<int>(pt);
                }
            }
            continue;
        }
        if (line[0] != 'a')
            continue;
        const std::string attr = line.substr(2);
        if (inSession) {
            if (StartsNoCase(attr, "control:"))
                v.sessionControl = Trim(attr.substr(8));
            else if (StartsNoCase(attr, "range:npt="))
                v.rangeNpt = true;
            else if (StartsNoCase(attr, "framerate:"))
                v.frameRate = FrameRate(attr.substr(10));
            continue;
        }
        if (!inVideo || !v.found)
            continue;
        if (StartsNoCase(attr, "control:")) {
            v.control = Trim(attr.substr(8));
        } else if (StartsNoCase(attr, "range:npt=")) {
            v.rangeNpt = true;
        } else if (StartsNoCase(attr, "framerate:")) {
            v.frameRate = FrameRate(attr.substr(10));
        } else if (StartsNoCase(attr, "rtpmap:")) {
            long pt = -1;
            const size_t sp = attr.find(' ');
            // A medium may list several formats; only the map of the chosen payload type counts.
            // "rtpmap:96 H264/90000" gives the encoding H264 and the clock rate 90000.
            if (sp == std::string::npos || !ParseSmall(attr.substr(7, sp - 7), &pt) || pt != v.payloadType)
                continue;
            const std::string enc = attr.substr(sp + 1);
            const size_t slash = enc.find('/');
            v.encoding = Trim(enc.substr(0, slash));
            long rate = 0;
            if (slash != std::string::npos) {
                const size_t slash2 = enc.find('/', slash + 1);
                if (ParseSmall(
                        enc.substr(slash + 1, slash2 == std::string::npos ? std::string::npos : slash2 - slash - 1),
                        &rate) &&
                    rate > 0)
                    v.clockRate = static_cast<int>(rate);
            }
        } else if (StartsNoCase(attr, "fmtp:")) {
            const size_t sp = attr.find(' ');
            if (sp == std::string::npos)
                continue;
            std::string vps, sps, pps, sets;
            size_t i = sp + 1;
            while (i < attr.size()) {
                size_t semi = attr.find(';', i);
                if (semi == std::string::npos)
                    semi = attr.size();
                const std::string kv = Trim(attr.substr(i, semi - i));
                i = semi + 1;
                // Splits at the first '=' only, because a Base64 value may itself end in '='.
                const size_t eq = kv.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string key = kv.substr(0, eq), val = kv.substr(eq + 1);
                if (strcasecmp(key.c_str(), "sprop-parameter-sets") == 0)
                    sets = val;
                else if (strcasecmp(key.c_str(), "sprop-vps") == 0)
                    vps = val;
                else if (strcasecmp(key.c_str(), "sprop-sps") == 0)
                    sps = val;
                else if (strcasecmp(key.c_str(), "sprop-pps") == 0)
                    pps = val;
            }
            std::vector<std::string> texts;
            if (!sets.empty()) {
                size_t b = 0;
                // The bound is inclusive so that text after a trailing comma is taken too. It is
                // empty, decodes to no bytes and is dropped below.
                while (b <= sets.size()) {
                    size_t comma = sets.find(',', b);
                    if (comma == std::string::npos)
                        comma = sets.size();
                    texts.push_back(sets.substr(b, comma - b));
                    b = comma + 1;
                }
            } else {
                // Without the combined H.264 list, the separate H.265 values are taken in the
                // order VPS, SPS, PPS, so a set comes after the one it refers to.
                for (const std::string* t : {&vps, &sps, &pps})
                    if (!t->empty())
                        texts.push_back(*t);
            }
            v.paramSets.clear();
            for (const auto& t : texts) {
                std::vector<unsigned char> nal;
                // A set that does not decode, is empty or exceeds 4096 bytes is left out without
                // failing the description, and at most 8 are kept.
                if (DecodeBase64(t, &nal) && !nal.empty() && nal.size() <= 4096 && v.paramSets.size() < 8)
                    v.paramSets.push_back(std::move(nal));
            }
        }
    }
    return v;
}

// Resolves a control attribute against the base URL. Empty or "*" means the base itself, an
// absolute rtsp URL replaces it, and anything else is appended with exactly one '/' added if the
// base lacks it. This is plain joining: a last path segment in the base is kept, not replaced.
std::string ControlUrl(const std::string& base, const std::string& control)
{
    if (control.empty() || control == "*")
        return base;
    if (StartsNoCase(control, "rtsp://"))
        return control;
    if (!base.empty() && base.back() == '/')
        return base + control;
    return base + "/" + control;
}

// Picks the known parameters from a Transport header and ignores the rest. Fields that are absent
// or malformed keep the defaults of Transport.
Transport ParseTransport(const std::string& value)
{
    Transport t;
    size_t i = 0;
    while (i <= value.size()) {
        size_t semi = value.find(';', i);
        if (semi == std::string::npos)
            semi = value.size();
        const std::string part = Trim(value.substr(i, semi - i));
        i = semi + 1;
        if (StartsNoCase(part, "interleaved=")) {
            t.interleaved = true;
            ParsePair(part.substr(12), &t.channel0, &t.channel1);
        } else if (StartsNoCase(part, "server_port=")) {
            ParsePair(part.substr(12), &t.serverPort0, &t.serverPort1);
        } else if (StartsNoCase(part, "ssrc=")) {
            const std::string hex = Trim(part.substr(5));
            // At most 8 hexadecimal digits fit the 32-bit number. The digits are also kept as the
            // server wrote them, since leading zeros and letter case are lost in the number.
            if (!hex.empty() && hex.size() <= 8 &&
                hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                t.hasSsrc = true;
                t.ssrc = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
                t.ssrcText = hex;
            }
        }
    }
    return t;
}

// Separates the session id from its time-out. "abc;timeout=30" gives "abc" and 30; a missing,
// unreadable or out of range value (1 to 3600) leaves 60 seconds.
std::string ParseSession(const std::string& value, int* timeoutSec)
{
    *timeoutSec = 60;
    const size_t semi = value.find(';');
    const std::string id = Trim(value.substr(0, semi));
    if (semi != std::string::npos) {
        std::string rest = Trim(value.substr(semi + 1));
        if (StartsNoCase(rest, "timeout=")) {
            long t = 0;
            if (ParseSmall(Trim(rest.substr(8)), &t) && t >= 1 && t <= 3600)
                *timeoutSec = static_cast<int>(t);
        }
    }
    return id;
}

// Gathers the offers of a 401, which may carry one header per scheme. Both flags can end up set,
// but the parameters are those of Digest whenever it is offered, whichever header comes first.
Challenge ParseChallenge(const Response& r)
{
    Challenge c;
    for (const auto& h : r.headers) {
        if (strcasecmp(h.first.c_str(), "WWW-Authenticate") != 0)
            continue;
        if (StartsNoCase(h.second, "Digest ")) {
            // Starting from a fresh object keeps a realm read from an earlier Basic header out of
            // the Digest parameters; only the basic flag is carried over.
            Challenge d;
            d.digest = true;
            ParseAuthParams(h.second.substr(7), &d);
            d.basic = c.basic;
            c = d;
        } else if (StartsNoCase(h.second, "Basic")) {
            c.basic = true;
            if (!c.digest)
                ParseAuthParams(h.second.substr(5), &c);
        }
    }
    return c;
}

// Finds the payload of an RTP version 2 packet behind its variable header and before its padding.
// An empty payload is still a success with length 0; the outputs are written only on success.
bool RtpPayload(const unsigned char* p, size_t len, size_t* offset, size_t* payloadLen)
{
    if (len < 12 || (p[0] >> 6) != 2)
        return false;
    // The low 4 bits of the first byte count the contributing sources, 4 bytes each, after the
    // fixed 12 bytes.
    size_t off = 12 + 4u * (p[0] & 0x0F);
    if (off > len)
        return false;
    if (p[0] & 0x10) {
        if (off + 4 > len)
            return false;
        // The extension has a 4-byte header whose second half counts the 32-bit words that follow.
        // With no contributing sources and a count of 1, the payload starts at 12 + 4 + 4 = 20.
        off += 4 + 4u * KvGetBe16(p + off + 2);
        if (off > len)
            return false;
    }
    size_t end = len;
    if (p[0] & 0x20) {
        // The last byte of a padded packet gives the number of padding bytes, itself included, so
        // 0 is invalid.
        const size_t pad = p[len - 1];
        if (pad == 0 || off + pad > len)
            return false;
        end -= pad;
    }
    *offset = off;
    *payloadLen = end - off;
    return true;
}

// Reads the picture size from an H.264 sequence parameter set, passed without a start code. Fields
// have no fixed position, so each one before the size must be read even when its value is not
// used; one skipped or extra read shifts all that follow.
bool H264PictureSize(const unsigned char* nal, size_t len, int* width, int* height)
{
    if (len < 4 || (nal[0] & 0x1F) != 7)
        return false;
    const std::vector<unsigned char> rbsp = Rbsp(nal, len, 1);
    BitReader b(rbsp);
    const uint32_t profile = b.Bits(8);
    b.Bits(16);
    b.Ue();
    // 4:2:0 sub-sampling applies when the profile does not send the chroma field; only the
    // profiles listed below do.
    uint32_t chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = b.Ue();
        if (chroma > 3)
            return false;
        if (chroma == 3)
            b.Bits(1);
        b.Ue();
        b.Ue();
        b.Bits(1);
        if (b.Bits(1)) {
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && b.ok(); ++i) {
                if (!b.Bits(1))
                    continue;
                const int size = i < 6 ? 16 : 64;
                int last = 8, next = 8;
                for (int j = 0; j < size && b.ok(); ++j) {
                    // A delta that brings next to 0 ends the list's data: from 8, a delta of -8
                    // gives 0. The remaining passes read nothing, and the next list starts at the
                    // right bit.
                    if (next != 0)
                        next = (last + b.Se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.Ue();
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.Bits(1);
        b.Se();
        b.Se();
        const uint32_t n = b.Ue();
        // Bounds the count before it drives the loop.
        if (n > 255)
            return false;
        for (uint32_t i = 0; i < n && b.ok(); ++i)
            b.Se();
    }
    b.Ue();
    b.Bits(1);
    const uint32_t wMbs = b.Ue() + 1;
    const uint32_t hMaps = b.Ue() + 1;
    const uint32_t frameMbsOnly = b.Bits(1);
    if (!frameMbsOnly)
        b.Bits(1);
    b.Bits(1);
    const long unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    // Without the frame-only flag the height counts field units, so both it and the vertical crop
    // unit double. For 4:2:0, 34 units give 2 * 34 * 16 = 1088 and a crop unit of 4.
    const long unitY = (chroma == 1 ? 2 : 1) * (2 - static_cast<long>(frameMbsOnly));
    return Cropped(b, static_cast<long>(wMbs) * 16, (2 - static_cast<long>(frameMbsOnly)) * hMaps * 16, unitX, unitY,
                   16384, width, height);
}

// The H.265 counterpart: the NAL header is 2 bytes, type 33 is the sequence parameter set, and
// width and height are sent directly in samples, not in blocks.
bool H265PictureSize(const unsigned char* nal, size_t len, int* width, int* height)
{
    if (len < 4 || ((nal[0] >> 1) & 0x3F) != 33)
        return false;
    const std::vector<unsigned char> rbsp = Rbsp(nal, len, 2);
    BitReader b(rbsp);
    b.Bits(4); // sps_video_parameter_set_id
    const uint32_t subLayers = b.Bits(3);
    // Rejecting 7 also keeps the index within the flag arrays.
    if (subLayers > 6)
        return false;
    b.Bits(1);
    // profile_tier_level: the general part (96 bits), then what each sub-layer says it has.
    b.Bits(32);
    b.Bits(32);
    b.Bits(32);
    bool profile[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profile[i] = b.Bits(1) != 0;
        level[i] = b.Bits(1) != 0;
    }
    // When there are sub-layers, their flag pairs are padded to eight pairs: 2 sub-layers use 4
    // bits and 12 more are skipped.
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i)
            b.Bits(2);
    for (uint32_t i = 0; i < subLayers && b.ok(); ++i) {
        // A sub-layer's profile part takes 88 bits and its level 8, each present only if its flag
        // was set.
        if (profile[i]) {
            b.Bits(32);
            b.Bits(32);
            b.Bits(24);
        }
        if (level[i])
            b.Bits(8);
    }
    if (b.Ue() > 15) // sps_seq_parameter_set_id
        return false;
    const uint32_t chroma = b.Ue();
    if (chroma > 3)
        return false;
    if (chroma == 3)
        b.Bits(1); // separate_colour_plane_flag: the sub-sampling stays 1 either way
    const uint32_t w = b.Ue(), h = b.Ue();
    const long unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    const long unitY = chroma == 1 ? 2 : 1;
    // 16888: the largest side of the largest picture of the highest level.
    return Cropped(b, w, h, unitX, unitY, 16888, width, height);
}

} // namespace rtsp
