// Test clips made at test time with Debian's ffmpeg, and the forms in which the stand-ins
// receive them: access units wrapped as the frames of StreamHead.h, or RTP packets (RFC 6184 /
// RFC 7798: single NAL unit, aggregation and fragmentation packets at random sizes) passed on
// bare, with the interleaved prefix or in transfer mode 1's framing, cut into blocks at random
// places. ffmpeg's own decode of the same clip (framemd5) is the reference. Header-only.
#pragma once

#include "common/Peers.h"
#include "siblings/include/StreamHead.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kvclips {

using Bytes = std::vector<uint8_t>;

enum class Codec { H264, H265 };

inline const char* Name(Codec c) { return c == Codec::H264 ? "H.264" : "H.265"; }
inline int HeadCodec(Codec c) { return c == Codec::H264 ? KV_CODEC_H264 : KV_CODEC_H265; }

using kvpeers::Capture;

// Whether this ffmpeg has the encoder of the codec (libx264, libx265).
inline bool HaveEncoder(Codec c)
{
    static const std::string list = Capture("ffmpeg -hide_banner -encoders 2>/dev/null");
    return list.find(c == Codec::H264 ? " libx264 " : " libx265 ") != std::string::npos;
}

// A folder of its own for the process's clips, removed at exit.
inline const std::string& ClipDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kv-clips-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        static std::string toRemove = d;
        atexit([] { kvpeers::RunShell("rm -rf " + kvpeers::ShellQuote(toRemove)); });
        return d;
    }();
    return dir;
}

struct ClipSpec {
    Codec codec = Codec::H264;
    std::string source = "testsrc"; // a lavfi source with its options, size and rate added
    int width = 176, height = 144, rate = 25, frames = 30;
    int gop = 10;
    int bframes = 2;
    bool fixedB = false;    // B-frames wherever the GOP has room (the encoder does not choose)
    bool delimiters = true; // an access unit delimiter before every access unit (a camera's stream has none)
};

// The ffmpeg command that encodes the clip, up to the output format and file.
inline std::string EncodeCommand(const ClipSpec& s)
{
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    const char* sep = s.source.find('=') == std::string::npos ? "=" : ":";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i " + s.source + sep + "size=" + size +
                      ":rate=" + std::to_string(s.rate) + " -frames:v " + std::to_string(s.frames) +
                      " -pix_fmt yuv420p ";
    const std::string gop = std::to_string(s.gop), bf = std::to_string(s.bframes);
    const std::string fixed = s.fixedB ? ":b-adapt=0" : "", aud = s.delimiters ? "aud=1:" : "";
    if (s.codec == Codec::H264)
        cmd += "-c:v libx264 -preset veryfast -g " + gop + " -bf " + bf + " -x264-params " + aud + "scenecut=0" +
               fixed + " ";
    else
        cmd += "-c:v libx265 -preset ultrafast -x265-params " + aud + "keyint=" + gop + ":min-keyint=" + gop +
               ":scenecut=0:bframes=" + bf + fixed + ":log-level=error ";
    return cmd;
}

// An elementary stream in Annex B form with an access unit delimiter before every access unit
// (ClipSpec's `delimiters` is for MakeTimedClip); empty when ffmpeg fails.
inline std::string MakeClip(const ClipSpec& s, const std::string& name)
{
    const std::string file = ClipDir() + "/" + name + (s.codec == Codec::H264 ? ".h264" : ".hevc");
    if (access(file.c_str(), R_OK) == 0) // made already in this run
        return file;
    if (!kvpeers::RunShell(EncodeCommand(s) + (s.codec == Codec::H264 ? "-f h264 " : "-f hevc ") +
                           kvpeers::ShellQuote(file)))
        return "";
    return file;
}

// ffmpeg's decode of a clip or file: the MD5 of every picture (yuv420p planes, unpadded).
inline std::vector<std::string> FrameMd5s(const std::string& file)
{
    const std::string out = Capture("ffmpeg -v error -i " + kvpeers::ShellQuote(file) +
                                    " -vsync passthrough -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5s;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) {
            size_t b = comma + 1;
            while (b < line.size() && line[b] == ' ')
                ++b;
            md5s.push_back(line.substr(b));
        }
    }
    return md5s;
}

// What ffmpeg says at the given level and above while it decodes a whole file: "" when it
// decodes without a word.
inline std::string DecodeLog(const std::string& file, const char* level = "warning")
{
    return Capture(std::string("ffmpeg -nostdin -v ") + level + " -i " + kvpeers::ShellQuote(file) + " -f null - 2>&1");
}

// ffmpeg's decode of a picture file into packed 8-bit RGB.
inline std::string Rgb24(const std::string& file)
{
    return Capture("ffmpeg -v error -i " + kvpeers::ShellQuote(file) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

inline Bytes ReadBytes(const std::string& file)
{
    const std::string t = kvpeers::ReadText(file);
    return Bytes(t.begin(), t.end());
}

inline int NalType(Codec c, uint8_t first) { return c == Codec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F); }

// The NAL units of an Annex B buffer (start codes removed).
inline std::vector<Bytes> Nals(const uint8_t* p, size_t n)
{
    std::vector<Bytes> out;
    std::vector<size_t> starts; // first byte after each start code
    for (size_t i = 0; i + 2 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        while (end > starts[k] && p[end - 1] == 0)
            --end;
        out.emplace_back(p + starts[k], p + end);
    }
    return out;
}

// The access units of a clip, split at its access unit delimiters, each in Annex B form.
inline std::vector<Bytes> AccessUnits(Codec c, const Bytes& es)
{
    std::vector<Bytes> aus;
    const int aud = c == Codec::H264 ? 9 : 35;
    for (const Bytes& nal : Nals(es.data(), es.size())) {
        if (nal.empty())
            continue;
        if (NalType(c, nal[0]) == aud || aus.empty())
            aus.emplace_back();
        static const uint8_t sc[4] = {0, 0, 0, 1};
        aus.back().insert(aus.back().end(), sc, sc + 4);
        aus.back().insert(aus.back().end(), nal.begin(), nal.end());
    }
    return aus;
}

// A presentation and a decode time in milliseconds.
struct Stamp {
    uint32_t ptsMs, dtsMs;
};

inline Bytes Head(Codec c, int width, int height, int rate, int form)
{
    const bool rtp = form == KV_FORM_RTP;
    KV_STREAM_HEAD_INFO info{HeadCodec(c), width, height, rate, 0, 0, 0, form, rtp ? 90000 : 0, rtp ? 96 : 0};
    Bytes h(KV_STREAM_HEAD_SIZE);
    KvMakeStreamHead(h.data(), &info);
    return h;
}

// Access units as frames of StreamHead.h with the given time stamps.
inline std::vector<Bytes> Frames(const std::vector<Bytes>& aus, const std::vector<Stamp>& stamps)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < aus.size() && i < stamps.size(); ++i) {
        Bytes f(KV_FRAME_HEAD_SIZE + aus[i].size());
        KvMakeFrameHead(f.data(), static_cast<uint32_t>(aus[i].size()), stamps[i].ptsMs, 0, stamps[i].dtsMs);
        std::copy(aus[i].begin(), aus[i].end(), f.begin() + KV_FRAME_HEAD_SIZE);
        out.push_back(std::move(f));
    }
    return out;
}

// Frame-rate time stamps in decode order: right for a clip without B-frames.
inline std::vector<Stamp> RateStamps(size_t count, int rate)
{
    std::vector<Stamp> stamps;
    for (size_t i = 0; i < count; ++i)
        stamps.push_back({static_cast<uint32_t>(i * 1000 / rate), static_cast<uint32_t>(i * 1000 / rate)});
    return stamps;
}

// Access units as frames of StreamHead.h, time stamps at the frame rate.
inline std::vector<Bytes> Frames(const std::vector<Bytes>& aus, int rate)
{
    return Frames(aus, RateStamps(aus.size(), rate));
}

// RTP packetization of access units: small NAL units of one access unit are aggregated, large
// ones fragmented at random sizes between minFrag and maxFrag bytes.
class Packetizer {
public:
    Packetizer(Codec c, unsigned seed, size_t minFrag = 60, size_t maxFrag = 1400)
        : m_codec(c), m_rng(seed), m_min(minFrag), m_max(maxFrag)
    {
    }

    // RTP time stamps at the frame rate, in decode order.
    std::vector<Bytes> Packets(const std::vector<Bytes>& aus, int rate)
    {
        std::vector<uint32_t> ts;
        for (size_t i = 0; i < aus.size(); ++i)
            ts.push_back(static_cast<uint32_t>(1000 + i * 90000 / rate));
        return PacketsAt(aus, ts);
    }
    // RTP time stamps from the presentation times (a 90 kHz clock).
    std::vector<Bytes> Packets(const std::vector<Bytes>& aus, const std::vector<Stamp>& stamps)
    {
        std::vector<uint32_t> ts;
        for (size_t i = 0; i < aus.size() && i < stamps.size(); ++i)
            ts.push_back(1000 + stamps[i].ptsMs * 90);
        return PacketsAt(aus, ts);
    }

private:
    // Packets of the access units, each at its 90 kHz time stamp.
    std::vector<Bytes> PacketsAt(const std::vector<Bytes>& aus, const std::vector<uint32_t>& stamps)
    {
        std::vector<Bytes> out;
        for (size_t i = 0; i < aus.size(); ++i) {
            const uint32_t ts = stamps.at(i);
            std::vector<Bytes> nals = Nals(aus[i].data(), aus[i].size());
            std::vector<Bytes> payloads;
            size_t k = 0;
            while (k < nals.size()) {
                // Aggregate a run of small units.
                size_t j = k, total = 0;
                while (j < nals.size() && nals[j].size() < 200 && total + nals[j].size() + 2 < 1000) {
                    total += nals[j].size() + 2;
                    ++j;
                }
                if (j - k >= 2) {
                    payloads.push_back(Aggregate(nals, k, j));
                    k = j;
                    continue;
                }
                const Bytes& nal = nals[k++];
                if (nal.size() <= m_max)
                    payloads.push_back(nal);
                else
                    Fragment(nal, &payloads);
            }
            for (size_t p = 0; p < payloads.size(); ++p)
                out.push_back(Rtp(payloads[p], ts, p + 1 == payloads.size()));
        }
        return out;
    }

    Bytes Rtp(const Bytes& payload, uint32_t ts, bool marker)
    {
        Bytes p(12);
        p[0] = 0x80;
        p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
        p[2] = static_cast<uint8_t>(m_seq >> 8);
        p[3] = static_cast<uint8_t>(m_seq);
        ++m_seq;
        for (int b = 0; b < 4; ++b)
            p[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
        const uint8_t ssrc[4] = {0x11, 0x22, 0x33, 0x44};
        std::copy(ssrc, ssrc + 4, p.begin() + 8);
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    Bytes Aggregate(const std::vector<Bytes>& nals, size_t from, size_t to)
    {
        Bytes out;
        if (m_codec == Codec::H264) {
            uint8_t nri = 0;
            for (size_t i = from; i < to; ++i)
                nri = std::max<uint8_t>(nri, nals[i][0] & 0x60);
            out.push_back(static_cast<uint8_t>(nri | 24));
        } else {
            out.push_back(static_cast<uint8_t>((nals[from][0] & 0x81) | (48 << 1)));
            out.push_back(nals[from][1]);
        }
        for (size_t i = from; i < to; ++i) {
            out.push_back(static_cast<uint8_t>(nals[i].size() >> 8));
            out.push_back(static_cast<uint8_t>(nals[i].size()));
            out.insert(out.end(), nals[i].begin(), nals[i].end());
        }
        return out;
    }
    void Fragment(const Bytes& nal, std::vector<Bytes>* out)
    {
        const size_t hdr = m_codec == Codec::H264 ? 1 : 2;
        const int type = NalType(m_codec, nal[0]);
        size_t off = hdr;
        std::uniform_int_distribution<size_t> size(m_min, m_max);
        while (off < nal.size()) {
            const size_t n = std::min(size(m_rng), nal.size() - off);
            Bytes f;
            uint8_t fu = static_cast<uint8_t>(type);
            if (off == hdr)
                fu |= 0x80;
            if (off + n == nal.size())
                fu |= 0x40;
            if (m_codec == Codec::H264) {
                f.push_back(static_cast<uint8_t>((nal[0] & 0xE0) | 28));
            } else {
                f.push_back(static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)));
                f.push_back(nal[1]);
            }
            f.push_back(fu);
            f.insert(f.end(), nal.begin() + static_cast<long>(off), nal.begin() + static_cast<long>(off + n));
            out->push_back(std::move(f));
            off += n;
        }
    }

    Codec m_codec;
    std::mt19937 m_rng;
    size_t m_min, m_max;
    uint16_t m_seq = 0xFFF0; // wraps early
};

// How the RTSP transport passes the packets on.
enum class RtpForm { Bare, Interleaved, Mode1 };

inline const char* Name(RtpForm f)
{
    return f == RtpForm::Bare ? "bare" : f == RtpForm::Interleaved ? "interleaved" : "mode1";
}

// Cuts a byte stream into blocks of random sizes.
inline std::vector<Bytes> Cut(const Bytes& stream, unsigned seed, size_t maxBlock = 3000)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(1, maxBlock);
    std::vector<Bytes> out;
    for (size_t off = 0; off < stream.size();) {
        const size_t n = std::min(size(rng), stream.size() - off);
        out.emplace_back(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(off + n));
        off += n;
    }
    return out;
}

// The blocks the decoder gets for packets in the given form. The interleaved stream also
// carries RTCP on channel 1.
inline std::vector<Bytes> Blocks(const std::vector<Bytes>& packets, RtpForm form, unsigned seed)
{
    if (form == RtpForm::Bare)
        return packets;
    Bytes stream;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        if (form == RtpForm::Interleaved) {
            if (i % 10 == 5) {
                const uint8_t rtcp[] = {'$', 1, 0, 8, 0x80, 200, 0, 1, 0x11, 0x22, 0x33, 0x44};
                stream.insert(stream.end(), rtcp, rtcp + sizeof rtcp);
            }
            const uint8_t pre[4] = {'$', 0, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
            stream.insert(stream.end(), pre, pre + 4);
        } else {
            const size_t len = p.size() + 4;
            const uint8_t pre[4] = {0x24, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
            stream.insert(stream.end(), pre, pre + 4);
        }
        stream.insert(stream.end(), p.begin(), p.end());
    }
    return Cut(stream, seed);
}

// What ffprobe reads of a file's first video stream: codec, picture size, the frames it
// counts and the container's duration in seconds.
struct Probe {
    std::string codec;
    int width = 0, height = 0, frames = 0;
    double duration = 0;
};

inline Probe ProbeFile(const std::string& file)
{
    const std::string out = kvclips::Capture(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,width,height,nb_read_frames"
        " -show_entries format=duration -of default=noprint_wrappers=1 " +
        kvpeers::ShellQuote(file) + " 2>&1");
    Probe p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name")
            p.codec = v;
        else if (k == "width")
            p.width = atoi(v.c_str());
        else if (k == "height")
            p.height = atoi(v.c_str());
        else if (k == "nb_read_frames")
            p.frames = atoi(v.c_str());
        else if (k == "duration")
            p.duration = atof(v.c_str());
    }
    return p;
}

// ---- Clips with their MP4 times -------------------------------------------------------------
// A clip encoded into MP4, as a camera records it, and the forms in which a stream gets it:
// - mp4: the MP4 itself, ffmpeg's reference for what a client shows;
// - file: its video as an Annex B stream, the parameter sets in band before each key picture
//   (none out of band), with access unit delimiters when the spec asks for them;
// - aus: that stream cut into its access units, in decode order;
// - stamps: each unit's presentation and decode time as ffprobe reads them from the MP4's
//   packets, in ms from the first decode time; the MP4's own times are these plus `originMs`,
//   its first decode time (0, or below 0 where pictures are reordered);
// - times: the MP4's own times, one "pts dts" line a unit: the "times" of a device simulator
//   "clip" whose "path" is `file`.
struct TimedClip {
    std::string mp4, file, times; // all empty when ffmpeg fails
    std::vector<Bytes> aus;
    std::vector<Stamp> stamps;
    long originMs = 0;

    bool Ok() const { return !aus.empty() && aus.size() == stamps.size(); }
    long Mp4PtsMs(size_t i) const { return static_cast<long>(stamps.at(i).ptsMs) + originMs; }
    long Mp4DtsMs(size_t i) const { return static_cast<long>(stamps.at(i).dtsMs) + originMs; }
};

inline TimedClip MakeTimedClip(const ClipSpec& s, const std::string& name)
{
    TimedClip clip;
    const std::string base = ClipDir() + "/" + name, mp4 = base + ".mp4", times = base + ".times";
    const std::string file = base + (s.codec == Codec::H264 ? ".h264" : ".hevc");
    const std::string bsf = s.codec == Codec::H264 ? " -c copy -bsf:v h264_mp4toannexb "
                                                   : " -c copy -bsf:v hevc_mp4toannexb ";
    if (access(times.c_str(), R_OK) != 0 && // made already in this run: the times file comes last
        (!kvpeers::RunShell(EncodeCommand(s) + "-f mp4 " + kvpeers::ShellQuote(mp4)) ||
         !kvpeers::RunShell("ffmpeg -v error -y -i " + kvpeers::ShellQuote(mp4) + bsf +
                            (s.codec == Codec::H264 ? "-f h264 " : "-f hevc ") + kvpeers::ShellQuote(file))))
        return TimedClip{};
    // The size of each Annex B packet (ffmpeg's packet listing: stream, dts, pts, duration,
    // size, hash), to cut the stream into its access units.
    const Bytes es = ReadBytes(file);
    std::istringstream sizes(
        Capture("ffmpeg -v error -i " + kvpeers::ShellQuote(mp4) + bsf + "-f framemd5 - 2>/dev/null"));
    std::string line;
    size_t off = 0;
    while (std::getline(sizes, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t field = 0, pos = 0;
        for (; field < 4 && pos != std::string::npos; ++field)
            pos = line.find(',', pos + 1);
        const size_t n = pos == std::string::npos ? 0 : static_cast<size_t>(atol(line.c_str() + pos + 1));
        if (n == 0 || off + n > es.size())
            return TimedClip{};
        clip.aus.emplace_back(es.begin() + static_cast<long>(off), es.begin() + static_cast<long>(off + n));
        off += n;
    }
    std::istringstream in(
        Capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 " +
                kvpeers::ShellQuote(mp4) + " 2>/dev/null"));
    std::vector<std::pair<long, long>> own; // the MP4's (pts, dts) in ms
    std::string text;
    while (std::getline(in, line)) {
        double pts = 0, dts = 0;
        if (line.empty())
            continue;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dts) != 2)
            return TimedClip{}; // a packet without both times
        own.emplace_back(std::lround(pts * 1000), std::lround(dts * 1000));
        text += std::to_string(own.back().first) + " " + std::to_string(own.back().second) + "\n";
    }
    if (own.size() != clip.aus.size() || off != es.size() || !kvpeers::WriteText(times, text))
        return TimedClip{};
    clip.originMs = own.front().second;
    for (const auto& t : own)
        clip.originMs = std::min(clip.originMs, t.second);
    for (const auto& t : own)
        clip.stamps.push_back(
            {static_cast<uint32_t>(t.first - clip.originMs), static_cast<uint32_t>(t.second - clip.originMs)});
    clip.mp4 = mp4;
    clip.file = file;
    clip.times = times;
    return clip;
}

} // namespace kvclips
