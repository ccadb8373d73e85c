// Reading H.264 and H.265 streams as the stand-ins receive them: Annex B NAL units, the frames
// of StreamHead.h, and RTP packets (RFC 6184 and RFC 7798 payloads) that are turned back into
// Annex B access units. Every length taken from the stream is checked against the bytes at hand
// and against a fixed bound before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvmedia {

enum class Codec { H264, H265 };

// The codec a stream head names (KV_CODEC_*); H.264 for anything else.
Codec CodecOfHead(int headCodec);

// Whether the bytes begin with an Annex B start code (00 00 01 or 00 00 00 01).
bool StartsWithStartCode(const uint8_t* p, size_t n);

// Calls f(nal, length) for each NAL unit of an Annex B buffer (start codes removed).
template <class F>
void ForEachNal(const uint8_t* p, size_t n, F&& f)
{
    size_t i = 0;
    auto nextStart = [&](size_t from) -> size_t {
        for (size_t k = from; k + 2 < n; ++k)
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1)
                return k;
        return n;
    };
    size_t s = nextStart(0);
    while (s < n) {
        i = s + 3;
        size_t e = nextStart(i);
        size_t end = e;
        while (end > i && p[end - 1] == 0) // trailing zeros belong to the next start code
            --end;
        if (end > i)
            f(p + i, end - i);
        s = e;
    }
}

// NAL unit type of a NAL unit (its first byte or two).
int NalType(Codec c, const uint8_t* nal, size_t n);
bool IsParameterSet(Codec c, int nalType);
bool IsKeyPicture(Codec c, int nalType);

// Whether an access unit holds a key picture.
bool HasKeyPicture(Codec c, const uint8_t* au, size_t n);
// The parameter sets of an access unit (VPS, SPS, PPS), each with a 4-byte start code.
std::vector<uint8_t> ParameterSets(Codec c, const uint8_t* au, size_t n);

// Receives the access units a depacketizer completes.
class AccessUnitSink {
public:
    virtual ~AccessUnitSink() = default;
    // au: Annex B bytes, valid during the call; stampMs: from the RTP time stamp (90 kHz),
    // relative to the first packet, in 32-bit arithmetic: a unit shown before the first one (a
    // stream joined at a reordered picture) is below 0, wrapped; damaged: packets were lost or
    // refused inside it.
    virtual void OnAccessUnit(const uint8_t* au, size_t n, uint32_t stampMs, bool damaged) = 0;
};

// Turns RTP packets back into access units. A block is taken in any of the forms the RTSP
// transport passes on: one bare RTP packet; a byte stream of interleaved packets, each with
// the 4-byte prefix '$', channel, 16-bit big-endian length (odd channels carry RTCP and are
// skipped); or a byte stream of transfer mode 1's frames (0x03 or 0x24, then 0, 2 or 4, then a
// 16-bit little-endian length that counts the prefix, with the mark 55 66 77 88 or 11 22 33 44
// at frame bytes 12-15). Interleaved and framed packets may be split over blocks.
class RtpDepacketizer {
public:
    // Largest access unit kept; bigger ones are dropped whole.
    static constexpr size_t kDefaultMaxAccessUnit = 8u * 1024 * 1024;

    explicit RtpDepacketizer(Codec codec, size_t maxAccessUnit = kDefaultMaxAccessUnit);

    // Whether a block is RTP in one of the forms above (judged by its first bytes).
    static bool LooksLikeRtp(const uint8_t* p, size_t n);

    // Takes one block; completed access units go to the sink. False when the block is not RTP
    // and no partial interleaved stream is pending: then nothing was taken.
    bool Push(const uint8_t* p, size_t n, AccessUnitSink& sink);
    // Ends the stream: the access unit being built goes out, unless the stream marks the end
    // of its units and this one's end never came.
    void Flush(AccessUnitSink& sink);
    // Drops every partial packet and access unit.
    void Reset();

private:
    void ParseStream(AccessUnitSink& sink, bool atEnd);
    void Packet(const uint8_t* p, size_t n, AccessUnitSink& sink);
    void PayloadH264(const uint8_t* pl, size_t n);
    void PayloadH265(const uint8_t* pl, size_t n);
    void Aggregation(const uint8_t* pl, size_t n, size_t headerLen);
    void Fragment(const uint8_t* hdr, size_t hdrLen, const uint8_t* data, size_t n, bool start, bool end);
    void AppendNal(const uint8_t* nal, size_t n);
    bool Room(size_t n);
    void Emit(AccessUnitSink& sink);

    Codec m_codec;
    size_t m_maxAu;
    std::vector<uint8_t> m_stream; // interleaved or framed bytes not yet parsed
    size_t m_streamOff = 0;
    bool m_modeOne = false; // the last ambiguous packet of the stream was a mode-1 frame
    std::vector<uint8_t> m_au;
    bool m_haveAu = false;
    bool m_damaged = false;
    bool m_tooBig = false;
    uint32_t m_auTs = 0;
    bool m_inFu = false;
    size_t m_fuStart = 0;
    bool m_haveSeq = false;
    bool m_sawMarker = false; // the stream marks the last packet of an access unit
    uint16_t m_lastSeq = 0;
    bool m_haveTs0 = false;
    uint32_t m_lastTs = 0;
    int64_t m_extTs = 0; // the last packet's time stamp since the first, unwrapped
    int64_t m_auExt = 0; // that of the access unit being built
};

// Splits a byte stream of StreamHead.h frames into frames, across blocks. Bytes that are not a
// frame head are skipped up to the next frame magic.
class FrameSplitter {
public:
    struct Frame {
        const uint8_t* payload;
        size_t length;
        uint32_t stampMs; // presentation time
        uint32_t dtsMs;   // decode time
    };
    // f(const Frame&) for every completed frame.
    template <class F>
    void Push(const uint8_t* p, size_t n, F&& f)
    {
        m_buf.insert(m_buf.end(), p, p + n);
        size_t off = 0;
        Frame fr{};
        while (Next(&off, &fr))
            f(fr);
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(off));
    }
    void Reset() { m_buf.clear(); }

private:
    bool Next(size_t* off, Frame* fr);
    std::vector<uint8_t> m_buf;
};

// Keeps the shared library that holds `symbol` loaded for the rest of the process. The stand-ins
// do this for FFmpeg's libraries: their dependencies keep process-wide state that does not
// survive being unloaded and loaded again, while the stand-ins themselves still unload.
void KeepLoaded(const void* symbol);

} // namespace kvmedia
