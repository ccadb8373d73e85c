/*
 * Feeds H.264 or H.265 access units to an FFmpeg decoder and queues the 4:2:0 pictures that come
 * out. Decode and Drain both end in Receive, which hands each accepted AVFrame to a Picture, from
 * which packed planes or RGB can be taken. SizeProbe finds a picture size with the parser alone
 * and opens no decoder. Neither Decoder nor SizeProbe has a lock, so calls on one object must not
 * overlap.
 */
#include "VidoraDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>

namespace vidora {

void Picture::Free::operator()(AVFrame* f) const { av_frame_free(&f); }

Picture::Picture(AVFrame* frame) : m_frame(frame, Free{}) {}

int Picture::Width() const { return m_frame ? m_frame->width : 0; }
int Picture::Height() const { return m_frame ? m_frame->height : 0; }
int64_t Picture::PtsMs() const
{
    // The packet's own time, never one guessed from decode times.
    return m_frame && m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : kNoTime;
}

void Picture::PackI420(std::vector<uint8_t>* out) const
{
    out->clear();
    if (!m_frame)
        return;
    const AVFrame* f = m_frame.get();
    const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Chroma sides round up, so odd sizes keep their last column and row: 5 x 3 gives 15 luma
    // bytes and two planes of 3 x 2, 27 bytes in all.
    out->resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* dst = out->data();
    const int pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch};
    for (int plane = 0; plane < 3; ++plane) {
        for (int y = 0; y < ph[plane]; ++y) {
            // Rows are copied one by one because linesize may be wider than the picture.
            std::memcpy(dst, f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane],
                        static_cast<size_t>(pw[plane]));
            dst += pw[plane];
        }
    }
}

std::vector<uint8_t> Picture::ToRgb() const
{
    std::vector<uint8_t> rgb;
    if (!m_frame)
        return rgb;
    const AVFrame* f = m_frame.get();
    // Source and target sizes are equal, so only the pixel format changes.
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return rgb;
    rgb.resize(static_cast<size_t>(f->width) * f->height * 3);
    uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {f->width * 3, 0, 0, 0};
    // sws_scale returns the number of rows written; a partly converted picture is dropped, not
    // returned.
    if (sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride) != f->height)
        rgb.clear();
    sws_freeContext(sws);
    return rgb;
}

namespace {

// Picture buffers are allocated here: a picture side beyond the bound is refused before any
// memory is taken for it (the decoder then drops that picture).
int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags)
{
    // max_pixels bounds only the area: 16384 x 4096 has as many pixels as 8192 x 8192 and passes
    // there, but is refused here for its width.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxPictureSide || frame->height > kMaxPictureSide)
        return AVERROR(EINVAL);
    return avcodec_default_get_buffer2(ctx, frame, flags);
}

} // namespace

// 1280 x 720 is not above the limit and gets one thread; 1920 x 1080 gets four. The product is
// taken in 64 bits so that large sides cannot overflow.
int DecoderThreadsFor(int width, int height) { return static_cast<long long>(width) * height > 1280LL * 720 ? 4 : 1; }

Decoder::Decoder(kvmedia::Codec codec, int threads) : m_threads(threads < 1 ? 1 : threads)
{
    const AVCodec* dec = avcodec_find_decoder(codec == kvmedia::Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!dec)
        return;
    m_ctx = avcodec_alloc_context3(dec);
    m_pkt = av_packet_alloc();
    // The free functions accept null and reset the pointer, so either failure leaves m_ctx null,
    // which Ok reports and the other methods check.
    if (!m_ctx || !m_pkt) {
        avcodec_free_context(&m_ctx);
        av_packet_free(&m_pkt);
        return;
    }
    // Threading, limits and the buffer callback must be set before avcodec_open2, which reads them
    // to set up the decoder.
    m_ctx->thread_count = m_threads;
    m_ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // The picture size comes from the stream: refuse anything beyond the bound before the
    // decoder allocates for it.
    m_ctx->max_pixels = static_cast<int64_t>(kMaxPictureSide) * kMaxPictureSide;
    m_ctx->get_buffer2 = GetBuffer;
    m_ctx->pkt_timebase = AVRational{1, 1000};
    if (avcodec_open2(m_ctx, dec, nullptr) < 0) {
        avcodec_free_context(&m_ctx);
        av_packet_free(&m_pkt);
    }
}

Decoder::~Decoder()
{
    avcodec_free_context(&m_ctx);
    av_packet_free(&m_pkt);
}

// Takes frames until the decoder wants more input, reaches its end or fails. One access unit may
// yield no picture or several, since frames are reordered and threads add delay.
void Decoder::Receive(std::deque<Picture>* out)
{
    for (;;) {
        AVFrame* f = av_frame_alloc();
        if (!f)
            return;
        if (avcodec_receive_frame(m_ctx, f) < 0) {
            av_frame_free(&f);
            return;
        }
        if (f->width <= 0 || f->height <= 0 || f->width > kMaxPictureSide || f->height > kMaxPictureSide ||
            (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P)) {
            av_frame_free(&f); // only 8-bit 4:2:0 pictures are shown
            continue;
        }
        // From here the Picture owns the frame; each earlier exit has to free it.
        out->emplace_back(f);
    }
}

void Decoder::Decode(const uint8_t* au, size_t n, int64_t ptsMs, int64_t dtsMs, std::deque<Picture>* out)
{
    if (!m_ctx || n == 0 || n > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return;
    // A drained decoder takes no more packets until it is flushed.
    if (m_drained) { // new data after the end: start again
        avcodec_flush_buffers(m_ctx);
        m_drained = false;
    }
    // The packet owns a padded copy, so the decoder may keep the data after the caller's buffer is
    // gone.
    if (av_new_packet(m_pkt, static_cast<int>(n)) < 0)
        return;
    std::memcpy(m_pkt->data, au, n);
    m_pkt->pts = ptsMs == kNoTime ? AV_NOPTS_VALUE : ptsMs;
    m_pkt->dts = dtsMs == kNoTime ? AV_NOPTS_VALUE : dtsMs;
    int rc = avcodec_send_packet(m_ctx, m_pkt);
    if (rc == AVERROR(EAGAIN)) { // output must be taken first
        Receive(out);
        rc = avcodec_send_packet(m_ctx, m_pkt);
    }
    av_packet_unref(m_pkt);
    Receive(out);
}

void Decoder::Drain(std::deque<Picture>* out)
{
    if (!m_ctx || m_drained)
        return;
    // A null packet marks the end of the stream and makes the decoder release its delayed
    // pictures.
    avcodec_send_packet(m_ctx, nullptr);
    Receive(out);
    m_drained = true;
}

void Decoder::Flush()
{
    if (m_ctx)
        avcodec_flush_buffers(m_ctx);
    m_drained = false;
}

SizeProbe::SizeProbe(kvmedia::Codec codec)
{
    m_parser = av_parser_init(codec == kvmedia::Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    m_ctx = avcodec_alloc_context3(nullptr);
    // Each buffer is declared a whole frame, so the parser reads its headers at once and does not
    // wait for the next frame's start.
    if (m_parser)
        m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

SizeProbe::~SizeProbe()
{
    avcodec_free_context(&m_ctx);
    if (m_parser)
        av_parser_close(m_parser);
}

bool SizeProbe::Size(const uint8_t* au, size_t n, int* width, int* height)
{
    if (!m_parser || !m_ctx || n == 0 || n > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    m_buf.assign(au, au + n);
    // The parser may read past the end, so zero padding follows the data. As assign has already
    // cut the buffer to n, no bytes of a longer earlier unit remain there.
    m_buf.resize(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(m_parser, m_ctx, &out, &outSize, m_buf.data(), static_cast<int>(n), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    if (m_parser->width <= 0 || m_parser->height <= 0)
        return false;
    *width = m_parser->width;
    *height = m_parser->height;
    return true;
}

void PrepareFfmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // One function address from each of libavcodec, libavutil and libswscale, so that all
        // three are covered.
        kvmedia::KeepLoaded(reinterpret_cast<const void*>(&avcodec_send_packet));
        kvmedia::KeepLoaded(reinterpret_cast<const void*>(&av_log_set_level));
        kvmedia::KeepLoaded(reinterpret_cast<const void*>(&sws_scale));
    });
}

} // namespace vidora
