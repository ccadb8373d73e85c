#include "MediaStream.h"

#include "StandInBytes.h"
#include "StreamHead.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace kvmedia {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

bool IsMark(const uint8_t* m, bool either)
{
    static const uint8_t a[4] = {0x55, 0x66, 0x77, 0x88}, b[4] = {0x11, 0x22, 0x33, 0x44};
    return std::memcmp(m, b, 4) == 0 || (either && std::memcmp(m, a, 4) == 0);
}

// A mode-1 frame starts here (16 bytes at hand): its prefix and its mark.
bool FramedStart(const uint8_t* p)
{
    if ((p[0] != 0x03 && p[0] != 0x24) || (p[1] != 0 && p[1] != 2 && p[1] != 4))
        return false;
    // 55 66 77 88 counts only after 03 00; 11 22 33 44 after either prefix.
    return IsMark(p + 12, p[0] == 0x03 && p[1] == 0) && KvGetLe16(p + 2) >= 16;
}

bool BareRtp(const uint8_t* p, size_t n) { return n >= 12 && (p[0] & 0xC0) == 0x80; }

} // namespace

Codec CodecOfHead(int headCodec) { return headCodec == KV_CODEC_H265 ? Codec::H265 : Codec::H264; }

bool StartsWithStartCode(const uint8_t* p, size_t n)
{
    return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

int NalType(Codec c, const uint8_t* nal, size_t n)
{
    if (n == 0)
        return -1;
    return c == Codec::H264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
}

bool IsParameterSet(Codec c, int t) { return c == Codec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34); }

bool IsKeyPicture(Codec c, int t) { return c == Codec::H264 ? t == 5 : (t >= 16 && t <= 21); }

bool HasKeyPicture(Codec c, const uint8_t* au, size_t n)
{
    bool key = false;
    ForEachNal(au, n, [&](const uint8_t* nal, size_t len) { key = key || IsKeyPicture(c, NalType(c, nal, len)); });
    return key;
}

std::vector<uint8_t> ParameterSets(Codec c, const uint8_t* au, size_t n)
{
    std::vector<uint8_t> out;
    ForEachNal(au, n, [&](const uint8_t* nal, size_t len) {
        if (IsParameterSet(c, NalType(c, nal, len))) {
            out.insert(out.end(), kStartCode, kStartCode + 4);
            out.insert(out.end(), nal, nal + len);
        }
    });
    return out;
}

// ---- RTP ------------------------------------------------------------------------------------

RtpDepacketizer::RtpDepacketizer(Codec codec, size_t maxAccessUnit) : m_codec(codec), m_maxAu(maxAccessUnit) {}

bool RtpDepacketizer::LooksLikeRtp(const uint8_t* p, size_t n)
{
    if (BareRtp(p, n))
        return true;
    return n >= 1 && (p[0] == 0x24 || (p[0] == 0x03 && (n < 16 || FramedStart(p))));
}

bool RtpDepacketizer::Push(const uint8_t* p, size_t n, AccessUnitSink& sink)
{
    if (!p || n == 0)
        return false;
    if (m_stream.size() == m_streamOff) {
        if (BareRtp(p, n)) {
            Packet(p, n, sink);
            return true;
        }
        if (!LooksLikeRtp(p, n))
            return false;
    }
    // An interleaved or framed stream: no more than one largest packet and one block wait.
    if (m_streamOff > 0) {
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<long>(m_streamOff));
        m_streamOff = 0;
    }
    m_stream.insert(m_stream.end(), p, p + n);
    ParseStream(sink, false);
    return true;
}

void RtpDepacketizer::ParseStream(AccessUnitSink& sink, bool atEnd)
{
    for (;;) {
        const uint8_t* s = m_stream.data() + m_streamOff;
        const size_t have = m_stream.size() - m_streamOff;
        // Every packet is at least 16 bytes with its prefix; below that nothing can be judged.
        if (have < 16) {
            if (atEnd)
                m_streamOff = m_stream.size();
            break;
        }
        bool framed = FramedStart(s);
        if (framed && s[0] == 0x24) {
            // An interleaved packet whose SSRC is one of the marks looks like a mode-1 frame
            // too: the length that ends where the next packet starts decides.
            const size_t le = KvGetLe16(s + 2), be = 4u + KvGetBe16(s + 2);
            auto fits = [&](size_t t) { return have == t || (have > t && (s[t] == 0x24 || s[t] == 0x03)); };
            const bool leFits = fits(le), beFits = fits(be);
            if (le != be && leFits == beFits) {
                if (!leFits && have <= std::max(le, be) && !atEnd)
                    break; // wait for the bytes that decide
                framed = m_modeOne;
            } else {
                framed = leFits;
            }
            m_modeOne = framed;
        }
        if (framed) {
            const size_t len = KvGetLe16(s + 2);
            if (have < len)
                break;
            Packet(s + 4, len - 4, sink);
            m_streamOff += len;
            continue;
        }
        if (s[0] == 0x24) {
            const size_t len = KvGetBe16(s + 2);
            if (have < 4 + len)
                break;
            if ((s[1] & 1) == 0)
                Packet(s + 4, len, sink); // odd channels: RTCP
            m_streamOff += 4 + len;
            continue;
        }
        // Out of step: skip to the next byte that may start a packet.
        size_t k = 1;
        while (k < have && s[k] != 0x24 && s[k] != 0x03)
            ++k;
        m_streamOff += k;
        m_damaged = m_damaged || m_haveAu;
    }
    if (m_streamOff == m_stream.size()) {
        m_stream.clear();
        m_streamOff = 0;
    }
}

void RtpDepacketizer::Flush(AccessUnitSink& sink)
{
    ParseStream(sink, true);
    m_stream.clear();
    m_streamOff = 0;
    // A stream that marks the last packet of each access unit ended before this one's: its
    // other slices never came, so it is left out. Without marks, a unit ends only when the
    // next one begins, and the one being built is taken as whole.
    if (m_sawMarker) {
        m_au.clear();
        m_haveAu = m_damaged = m_tooBig = m_inFu = false;
    }
    Emit(sink);
}

void RtpDepacketizer::Reset()
{
    m_stream.clear();
    m_streamOff = 0;
    m_au.clear();
    m_haveAu = m_damaged = m_tooBig = m_inFu = false;
    m_haveSeq = false;
    m_sawMarker = false;
}

namespace {

// Whether an RTP payload is the first packet of an access unit: it begins with a NAL unit that
// opens one (delimiter, parameter sets, SEI) or with the start of a picture's first slice.
// After a loss, an access unit whose first packet is not one has lost its beginning.
bool BeginsAccessUnit(Codec c, const uint8_t* pl, size_t n)
{
    if (c == Codec::H264) {
        if (n < 2)
            return false;
        int type = pl[0] & 0x1F;
        const uint8_t* next = pl + 1; // the byte after the NAL header
        size_t left = n - 1;
        if (type == 24) { // STAP-A: its first unit
            if (n < 5)
                return false;
            type = pl[3] & 0x1F;
            next = pl + 4;
            left = n - 4;
        } else if (type == 28) { // FU-A: only its start fragment
            if (n < 3 || (pl[1] & 0x80) == 0)
                return false;
            type = pl[1] & 0x1F;
            next = pl + 2;
            left = n - 2;
        }
        if (type == 9 || type == 7 || type == 8 || type == 6)
            return true;
        return (type == 1 || type == 5) && left > 0 && (next[0] & 0x80) != 0; // first_mb_in_slice 0
    }
    if (n < 3)
        return false;
    int type = (pl[0] >> 1) & 0x3F;
    const uint8_t* next = pl + 2;
    size_t left = n - 2;
    if (type == 48) { // aggregation packet: its first unit
        if (n < 7)
            return false;
        type = (pl[4] >> 1) & 0x3F;
        next = pl + 6;
        left = n - 6;
    } else if (type == 49) { // fragmentation unit: only its start fragment
        if (n < 4 || (pl[2] & 0x80) == 0)
            return false;
        type = pl[2] & 0x3F;
        next = pl + 3;
        left = n - 3;
    }
    if (type == 35 || (type >= 32 && type <= 34) || type == 39)
        return true;
    return type <= 31 && left > 0 && (next[0] & 0x80) != 0; // first_slice_segment_in_pic_flag
}

} // namespace

void RtpDepacketizer::Packet(const uint8_t* p, size_t n, AccessUnitSink& sink)
{
    if (n < 12 || (p[0] & 0xC0) != 0x80)
        return;
    if (p[1] >= 200 && p[1] <= 204) // RTCP sent on the media channel
        return;
    const bool marker = (p[1] & 0x80) != 0;
    const uint16_t seq = KvGetBe16(p + 2);
    const uint32_t ts = KvGetBe32(p + 4);
    size_t off = 12 + 4u * (p[0] & 0x0F);
    if (p[0] & 0x10) { // header extension
        if (off + 4 > n)
            return;
        off += 4 + 4u * KvGetBe16(p + off + 2);
    }
    size_t end = n;
    if (p[0] & 0x20) { // padding
        const size_t pad = p[n - 1];
        if (pad == 0 || pad > end)
            return;
        end -= pad;
    }
    if (off >= end)
        return;

    const bool gap = m_haveSeq && seq != static_cast<uint16_t>(m_lastSeq + 1);
    if (gap) {
        // Lost packets: a fragmented NAL unit in progress cannot be completed, and the access
        // unit this packet begins, if it begins one, may have lost its own beginning.
        m_damaged = m_damaged || m_haveAu;
        if (m_inFu) {
            m_au.resize(m_fuStart);
            m_inFu = false;
        }
    }
    m_haveSeq = true;
    m_lastSeq = seq;
    if (!m_haveTs0) {
        m_haveTs0 = true;
        m_lastTs = ts;
    }
    // Reordered pictures step back; the 32-bit clock wraps: the signed step keeps the count.
    m_extTs += static_cast<int32_t>(ts - m_lastTs);
    m_lastTs = ts;
    if (m_haveAu && ts != m_auTs)
        Emit(sink);
    if (!m_haveAu) {
        m_haveAu = true;
        m_auTs = ts;
        m_auExt = m_extTs;
        m_damaged = gap && !BeginsAccessUnit(m_codec, p + off, end - off);
    }
    if (m_codec == Codec::H264)
        PayloadH264(p + off, end - off);
    else
        PayloadH265(p + off, end - off);
    if (marker) {
        m_sawMarker = true;
        Emit(sink);
    }
}

void RtpDepacketizer::PayloadH264(const uint8_t* pl, size_t n)
{
    const int type = pl[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        AppendNal(pl, n);
    } else if (type == 24) { // STAP-A
        Aggregation(pl, n, 1);
    } else if (type == 28) { // FU-A
        if (n < 3)
            return;
        const uint8_t hdr = static_cast<uint8_t>((pl[0] & 0xE0) | (pl[1] & 0x1F));
        Fragment(&hdr, 1, pl + 2, n - 2, (pl[1] & 0x80) != 0, (pl[1] & 0x40) != 0);
    }
    // STAP-B, MTAP and FU-B belong to the interleaved packetization mode, not used here.
}

void RtpDepacketizer::PayloadH265(const uint8_t* pl, size_t n)
{
    if (n < 3)
        return;
    const int type = (pl[0] >> 1) & 0x3F;
    if (type < 48) {
        AppendNal(pl, n);
    } else if (type == 48) { // aggregation packet
        Aggregation(pl, n, 2);
    } else if (type == 49) { // fragmentation unit
        if (n < 4)
            return;
        const uint8_t fu = pl[2];
        const uint8_t hdr[2] = {static_cast<uint8_t>((pl[0] & 0x81) | ((fu & 0x3F) << 1)), pl[1]};
        Fragment(hdr, 2, pl + 3, n - 3, (fu & 0x80) != 0, (fu & 0x40) != 0);
    }
}

void RtpDepacketizer::Aggregation(const uint8_t* pl, size_t n, size_t headerLen)
{
    size_t i = headerLen;
    while (i + 2 <= n) {
        const size_t len = KvGetBe16(pl + i);
        i += 2;
        if (len == 0 || len > n - i) { // a length that lies ends the packet
            m_damaged = true;
            return;
        }
        AppendNal(pl + i, len);
        i += len;
    }
}

void RtpDepacketizer::Fragment(const uint8_t* hdr, size_t hdrLen, const uint8_t* data, size_t n, bool start, bool end)
{
    if (start) {
        if (m_inFu) { // the previous fragmented unit never ended
            m_au.resize(m_fuStart);
            m_damaged = true;
        }
        if (!Room(4 + hdrLen + n))
            return;
        m_fuStart = m_au.size();
        m_au.insert(m_au.end(), kStartCode, kStartCode + 4);
        m_au.insert(m_au.end(), hdr, hdr + hdrLen);
        m_inFu = true;
    } else if (!m_inFu) {
        m_damaged = true; // a fragment without its start
        return;
    } else if (!Room(n)) {
        m_inFu = false;
        return;
    }
    m_au.insert(m_au.end(), data, data + n);
    if (end)
        m_inFu = false;
}

void RtpDepacketizer::AppendNal(const uint8_t* nal, size_t n)
{
    if (m_inFu) { // a whole NAL unit in the middle of a fragmented one
        m_au.resize(m_fuStart);
        m_inFu = false;
        m_damaged = true;
    }
    if (!Room(4 + n))
        return;
    m_au.insert(m_au.end(), kStartCode, kStartCode + 4);
    m_au.insert(m_au.end(), nal, nal + n);
}

bool RtpDepacketizer::Room(size_t n)
{
    if (m_tooBig)
        return false;
    if (m_au.size() + n > m_maxAu) {
        m_tooBig = true;
        m_au.clear();
        return false;
    }
    return true;
}

void RtpDepacketizer::Emit(AccessUnitSink& sink)
{
    if (m_inFu) { // an unfinished fragment is not part of the unit
        m_au.resize(m_fuStart);
        m_inFu = false;
        m_damaged = true;
    }
    if (m_haveAu && !m_tooBig && !m_au.empty())
        sink.OnAccessUnit(m_au.data(), m_au.size(),
                          static_cast<uint32_t>(m_auExt >= 0 ? m_auExt / 90 : -((-m_auExt + 89) / 90)), m_damaged);
    m_au.clear();
    m_haveAu = m_damaged = m_tooBig = false;
}

// ---- frames ---------------------------------------------------------------------------------

bool FrameSplitter::Next(size_t* off, Frame* fr)
{
    for (;;) {
        const size_t have = m_buf.size() - *off;
        const uint8_t* p = m_buf.data() + *off;
        if (have < KV_FRAME_HEAD_SIZE) {
            // Keep what may be the start of a frame head.
            size_t k = 0;
            while (k < have && std::memcmp(p + k, KV_FRAME_MAGIC, std::min<size_t>(4, have - k)) != 0)
                ++k;
            *off += k;
            return false;
        }
        if (std::memcmp(p, KV_FRAME_MAGIC, 4) == 0) {
            const uint64_t len = KvGetLe32(p + 4);
            if (len <= KV_FRAME_MAX_PAYLOAD) {
                if (have < KV_FRAME_HEAD_SIZE + len)
                    return false;
                fr->payload = p + KV_FRAME_HEAD_SIZE;
                fr->length = static_cast<size_t>(len);
                fr->stampMs = KvGetLe32(p + 8);
                fr->dtsMs = KvGetLe32(p + 16);
                *off += KV_FRAME_HEAD_SIZE + static_cast<size_t>(len);
                return true;
            }
        }
        // Not a frame head: on to the next magic.
        size_t k = 1;
        while (k + 4 <= have && std::memcmp(p + k, KV_FRAME_MAGIC, 4) != 0)
            ++k;
        *off += k;
    }
}

void KeepLoaded(const void* symbol)
{
    Dl_info info{};
    if (dladdr(symbol, &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); // only marks it; nothing to close
}

} // namespace kvmedia
