// One port's video decoder: libavcodec's H.264 or H.265 decoder fed with Annex B access
// units, handing out the pictures it completes as YUV 4:2:0 frames.
#pragma once

#include "MediaStream.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vidora {

// Largest picture side the decoder accepts: bigger pictures are refused before allocation.
constexpr int kMaxPictureSide = 8192;

// A decoded picture (refcounted; copies share the planes).
class Picture {
public:
    Picture() = default;
    explicit Picture(AVFrame* frame); // takes the frame
    int Width() const;
    int Height() const;
    uint32_t StampMs() const;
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
    // Decodes one access unit; completed pictures are appended to out. Data that does not
    // decode only gives no picture.
    void Decode(const uint8_t* au, size_t n, uint32_t stampMs, std::deque<Picture>* out);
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

// Once per load: silences FFmpeg's log output (corrupt input is normal here) and keeps FFmpeg's
// libraries loaded for the rest of the process.
void PrepareFfmpeg();

} // namespace vidora
