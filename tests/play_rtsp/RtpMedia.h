// Test media for the RTSP tests, read and written independently of the stand-in: clips made
// by ffmpeg as Annex B byte streams, their NAL units, a plain RTP packetizer (single NAL units
// and fragments, one time stamp per picture), a depacketizer back to Annex B, and the check
// that every key frame delivered has its parameter sets ahead of it with continuous sequence
// numbers. Header-only.
#pragma once

#include "common/Peers.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rtp_media {

using Bytes = std::vector<unsigned char>;

inline int NalType(int codec, const Bytes& nal)
{
    if (nal.empty())
        return -1;
    return codec == 1 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
}
inline bool IsSetType(int codec, int t) { return codec == 1 ? (t == 7 || t == 8) : (t >= 32 && t <= 34); }
inline bool IsKeyType(int codec, int t) { return codec == 1 ? t == 5 : (t >= 16 && t <= 23); }
inline bool IsPictureType(int codec, int t) { return codec == 1 ? (t >= 1 && t <= 5) : (t >= 0 && t <= 31); }

// The NAL units of an Annex B byte stream, without start codes.
inline std::vector<Bytes> SplitAnnexB(const std::string& s)
{
    std::vector<Bytes> out;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    --end;
                out.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < s.size())
        out.emplace_back(s.begin() + static_cast<long>(start), s.end());
    return out;
}

// Makes a clip with ffmpeg (codec 1 libx264, 2 libx265) as an Annex B file; its bytes, or ""
// when ffmpeg fails.
inline std::string MakeClip(const std::string& dir, int codec, const std::string& size, int frames,
                            const std::string& pixFmt = "yuv420p", const std::string& extra = "")
{
    const std::string file = dir + (codec == 1 ? "/clip.h264" : "/clip.hevc");
    const std::string enc = codec == 1
                                ? "-c:v libx264 -preset ultrafast -bf 0 -g 25"
                                : "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25" + extra;
    if (!kvpeers::RunShell("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                           ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt " + pixFmt + " " + enc + " -f " +
                           (codec == 1 ? "h264 " : "hevc ") + kvpeers::ShellQuote(file)))
        return std::string();
    return kvpeers::ReadText(file);
}

// The pictures of a stream, each with the NAL units that go with it (those before its first
// slice, then its slices). Each NAL unit type list is the stream's own order.
inline std::vector<std::vector<Bytes>> AccessUnits(int codec, const std::vector<Bytes>& nals)
{
    std::vector<std::vector<Bytes>> aus;
    std::vector<Bytes> cur;
    bool curHasPicture = false;
    for (const auto& n : nals) {
        const int t = NalType(codec, n);
        const size_t hdr = codec == 1 ? 1 : 2;
        // The first slice of a picture: first_mb_in_slice 0 / first_slice_segment_in_pic_flag.
        const bool firstSlice = IsPictureType(codec, t) && n.size() > hdr && (n[hdr] & 0x80);
        if (curHasPicture && (firstSlice || !IsPictureType(codec, t))) {
            aus.push_back(std::move(cur));
            cur.clear();
            curHasPicture = false;
        }
        cur.push_back(n);
        curHasPicture = curHasPicture || IsPictureType(codec, t);
    }
    if (!cur.empty())
        aus.push_back(std::move(cur));
    return aus;
}

// RTP packets of access units: one time stamp per unit (3600 apart), single NAL units up to
// mtu bytes, fragments beyond, the marker on the last packet of each unit.
inline std::vector<Bytes> Packetize(int codec, const std::vector<std::vector<Bytes>>& aus, uint16_t seq0, uint32_t ts0,
                                    uint32_t ssrc, size_t mtu = 1200)
{
    std::vector<Bytes> out;
    uint16_t seq = seq0;
    auto head = [&](uint32_t ts, bool marker) {
        Bytes p = {0x80, static_cast<unsigned char>(96 | (marker ? 0x80 : 0)), static_cast<unsigned char>(seq >> 8),
                   static_cast<unsigned char>(seq)};
        for (uint32_t v : {ts, ssrc})
            for (int shift : {24, 16, 8, 0})
                p.push_back(static_cast<unsigned char>(v >> shift));
        ++seq;
        return p;
    };
    for (size_t a = 0; a < aus.size(); ++a) {
        const uint32_t ts = ts0 + static_cast<uint32_t>(a) * 3600;
        for (size_t k = 0; k < aus[a].size(); ++k) {
            const Bytes& n = aus[a][k];
            const bool lastNal = k + 1 == aus[a].size();
            if (n.size() <= mtu) {
                Bytes p = head(ts, lastNal);
                p.insert(p.end(), n.begin(), n.end());
                out.push_back(std::move(p));
                continue;
            }
            const size_t hdr = codec == 1 ? 1 : 2;
            const int t = NalType(codec, n);
            for (size_t at = hdr; at < n.size();) {
                const size_t take = std::min(mtu, n.size() - at);
                const bool first = at == hdr, last = at + take == n.size();
                Bytes p = head(ts, lastNal && last);
                if (codec == 1) {
                    p.push_back(static_cast<unsigned char>((n[0] & 0xE0) | 28));
                } else {
                    p.push_back(static_cast<unsigned char>((n[0] & 0x81) | (49 << 1)));
                    p.push_back(n[1]);
                }
                p.push_back(static_cast<unsigned char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | t));
                p.insert(p.end(), n.begin() + static_cast<long>(at), n.begin() + static_cast<long>(at + take));
                out.push_back(std::move(p));
                at += take;
            }
        }
    }
    return out;
}

// One delivered packet's NAL units (whole ones; a fragment start gives its header only, with
// `fragment` set) in order.
struct PacketNals {
    std::vector<Bytes> whole;
    int fragmentType = -1; // the type of a fragment, -1 when none
    bool fragmentStart = false;
    bool aggregate = false;
};

inline PacketNals ReadPacket(int codec, const Bytes& p)
{
    PacketNals r;
    if (p.size() < 12 || (p[0] >> 6) != 2)
        return r;
    const size_t off = 12 + 4u * (p[0] & 15);
    const size_t hdr = codec == 1 ? 1 : 2;
    if (off + hdr > p.size())
        return r;
    const int t = codec == 1 ? (p[off] & 0x1F) : ((p[off] >> 1) & 0x3F);
    const int apType = codec == 1 ? 24 : 48, fuType = codec == 1 ? 28 : 49;
    if (t == apType) {
        r.aggregate = true;
        for (size_t i = off + hdr; i + 2 <= p.size();) {
            const size_t n = (static_cast<size_t>(p[i]) << 8) | p[i + 1];
            if (i + 2 + n > p.size())
                break;
            r.whole.emplace_back(p.begin() + static_cast<long>(i + 2), p.begin() + static_cast<long>(i + 2 + n));
            i += 2 + n;
        }
    } else if (t == fuType && off + hdr + 1 <= p.size()) {
        const unsigned char fu = p[off + hdr];
        r.fragmentType = codec == 1 ? (fu & 0x1F) : (fu & 0x3F);
        r.fragmentStart = (fu & 0x80) != 0;
    } else {
        r.whole.emplace_back(p.begin() + static_cast<long>(off), p.end());
    }
    return r;
}

// Delivered RTP packets [from, to) back to an Annex B byte stream.
inline std::string Depacketize(int codec, const std::vector<Bytes>& packets, size_t from = 0, size_t to = SIZE_MAX)
{
    static const char kStart[4] = {0, 0, 0, 1};
    std::string out;
    for (size_t k = from; k < packets.size() && k < to; ++k) {
        const Bytes& p = packets[k];
        const PacketNals r = ReadPacket(codec, p);
        for (const auto& n : r.whole) {
            out.append(kStart, 4);
            out.append(reinterpret_cast<const char*>(n.data()), n.size());
        }
        if (r.fragmentType < 0)
            continue;
        const size_t off = 12 + 4u * (p[0] & 15), hdr = codec == 1 ? 1 : 2;
        if (r.fragmentStart) {
            out.append(kStart, 4);
            if (codec == 1) {
                out += static_cast<char>((p[off] & 0xE0) | r.fragmentType);
            } else {
                out += static_cast<char>((p[off] & 0x81) | (r.fragmentType << 1));
                out += static_cast<char>(p[off + 1]);
            }
        }
        out.append(reinterpret_cast<const char*>(&p[off + hdr + 1]), p.size() - off - hdr - 1);
    }
    return out;
}

struct KeyFrameReport {
    int keyFrames = 0;             // key frames delivered
    int withSets = 0;              // ... with every parameter set type since the picture before
    int inserted = 0;              // aggregation packets of parameter sets only
    int seqBreaks = 0;             // packets whose sequence number is not the one before plus 1
    std::vector<size_t> keyStarts; // per key frame, the first packet of its access unit
    std::string problems;          // what went wrong, for the test's message
};

// Walks delivered packets: sequence numbers continuous, and for each key frame whether the
// parameter sets (SPS and PPS; with H.265 the VPS too) came since the picture before.
inline KeyFrameReport CheckKeyFrames(int codec, const std::vector<Bytes>& packets)
{
    KeyFrameReport r;
    bool seen[3] = {};
    size_t auStart = 0; // the packet after the last one with picture data
    const int need = codec == 1 ? 2 : 3;
    for (size_t k = 0; k < packets.size(); ++k) {
        const Bytes& p = packets[k];
        if (p.size() < 12)
            continue;
        if (k > 0) {
            const uint16_t prev = static_cast<uint16_t>((packets[k - 1][2] << 8) | packets[k - 1][3]);
            const uint16_t cur = static_cast<uint16_t>((p[2] << 8) | p[3]);
            if (static_cast<uint16_t>(prev + 1) != cur) {
                ++r.seqBreaks;
                r.problems += "seq " + std::to_string(prev) + " then " + std::to_string(cur) + "; ";
            }
        }
        const PacketNals n = ReadPacket(codec, p);
        bool onlySets = n.aggregate && !n.whole.empty();
        // Each NAL unit's type, and whether it begins a picture (its first slice).
        const size_t hdr = codec == 1 ? 1 : 2;
        std::vector<std::pair<int, bool>> types;
        for (const auto& w : n.whole)
            types.emplace_back(NalType(codec, w), w.size() > hdr && (w[hdr] & 0x80));
        const size_t off = 12 + 4u * (p[0] & 15);
        if (n.fragmentType >= 0 && n.fragmentStart)
            types.emplace_back(n.fragmentType, off + hdr + 1 < p.size() && (p[off + hdr + 1] & 0x80));
        for (const auto& [t, firstSlice] : types) {
            if (IsSetType(codec, t)) {
                seen[codec == 1 ? t - 6 : t - 32] = true;
                continue;
            }
            onlySets = false;
            if (!IsPictureType(codec, t))
                continue;
            if (IsKeyType(codec, t) && firstSlice) {
                ++r.keyFrames;
                int have = 0;
                for (int s = codec == 1 ? 1 : 0; s < 3; ++s)
                    have += seen[s] ? 1 : 0;
                if (have == need)
                    ++r.withSets;
                else
                    r.problems += "key frame at packet " + std::to_string(k) + " without its sets; ";
                r.keyStarts.push_back(auStart);
            }
            seen[0] = seen[1] = seen[2] = false;
        }
        bool picture = n.fragmentType >= 0 && IsPictureType(codec, n.fragmentType);
        for (const auto& w : n.whole)
            picture = picture || IsPictureType(codec, NalType(codec, w));
        if (picture)
            auStart = k + 1;
        r.inserted += onlySets ? 1 : 0;
    }
    return r;
}

// What ffmpeg says while decoding an Annex B stream to nothing ("" when it decodes without a
// word), and what ffprobe reads from it: "width,height,frames".
struct DecodeResult {
    bool ran = false;
    std::string warnings;
    std::string probe;
};
inline DecodeResult Decode(const std::string& dir, int codec, const std::string& annexB)
{
    DecodeResult r;
    const std::string file = dir + (codec == 1 ? "/got.h264" : "/got.hevc"), log = dir + "/decode.txt",
                      probe = dir + "/probe.txt";
    std::remove(log.c_str());
    std::remove(probe.c_str());
    if (!kvpeers::WriteText(file, annexB))
        return r;
    const std::string format = codec == 1 ? "h264" : "hevc";
    r.ran = kvpeers::RunShell("/usr/bin/ffmpeg -nostdin -v warning -f " + format + " -i " + kvpeers::ShellQuote(file) +
                                  " -f null -",
                              log) &&
            kvpeers::RunShell("/usr/bin/ffprobe -v error -f " + format +
                                  " -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,nb_read_frames -of csv=p=0 " +
                                  kvpeers::ShellQuote(file),
                              probe);
    r.warnings = kvpeers::ReadText(log);
    r.probe = kvpeers::ReadText(probe);
    while (!r.probe.empty() && (r.probe.back() == '\n' || r.probe.back() == ','))
        r.probe.pop_back();
    return r;
}

} // namespace rtp_media
