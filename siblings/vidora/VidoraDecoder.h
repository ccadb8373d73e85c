// One port's video decoder: libavcodec's H.264 or H.265 decoder fed with Annex B access
// units, handing out the pictures it completes as YUV 4:2:0 frames.
#pragma once

#include "MediaStream.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace vidora {

// Largest picture side the decoder accepts: bigger pictures are refused before allocation.
constexpr int kMaxPictureSide = 8192;

// A time that is not known.
constexpr int64_t kNoTime = INT64_MIN;

// A decoded picture (refcounted; copies share the planes).
class Picture {
public:
    Picture() = default;
    explicit Picture(AVFrame* frame); // takes the frame
    int Width() const;
    int Height() const;
    // The presentation time given with the access unit that carried the picture, kNoTime
    // when it had none.
    int64_t PtsMs() const;
    bool Empty() const { return !m_frame; }
    // Packs the Y, U and V planes without padding: width x height, then two planes of
    // ceil(width / 2) x ceil(height / 2).
    void PackI420(std::vector<uint8_t>* out) const;
    // RGB, 3 bytes a pixel, rows top to bottom; empty when the conversion fails.
    std::vector<uint8_t> ToRgb() const;
    const AVFrame* Frame() const { return m_frame.get(); }

private:
    struct Free {
        void operator()(AVFrame* f) const;
    };
    std::shared_ptr<AVFrame> m_frame;
};

// Decoder threads for a stream of this picture size: one for standard definition, so that many
// streams share the machine; a few for large pictures.
int DecoderThreadsFor(int width, int height);

class Decoder {
public:
    Decoder(kvmedia::Codec codec, int threads);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool Ok() const { return m_ctx != nullptr; }
    int Threads() const { return m_threads; }
    // Decodes one access unit with its presentation and decode times (kNoTime: not known);
    // completed pictures are appended to out, in presentation order. Data that does not
    // decode only gives no picture.
    void Decode(const uint8_t* au, size_t n, int64_t ptsMs, int64_t dtsMs, std::deque<Picture>* out);
    // The end of the stream: the pictures the decoder still holds.
    void Drain(std::deque<Picture>* out);
    // Forgets every held picture and reference (after a jump in the stream).
    void Flush();

private:
    void Receive(std::deque<Picture>* out);
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_threads = 1;
    bool m_drained = false;
};

// The picture size that an H.264 or H.265 stream's parameter sets give, read with libavcodec's
// parser as access units come: the parser keeps parameter sets seen in earlier units.
class SizeProbe {
public:
    explicit SizeProbe(kvmedia::Codec codec);
    ~SizeProbe();
    SizeProbe(const SizeProbe&) = delete;
    SizeProbe& operator=(const SizeProbe&) = delete;
    // True with the size once a picture's slice follows parameter sets.
    bool Size(const uint8_t* au, size_t n, int* width, int* height);

private:
    AVCodecParserContext* m_parser = nullptr;
    AVCodecContext* m_ctx = nullptr;
    std::vector<uint8_t> m_buf;
};

// Once per load: silences FFmpeg's log output (corrupt input is normal here) and keeps FFmpeg's
// libraries loaded for the rest of the process.
void PrepareFfmpeg();

} // namespace vidora
