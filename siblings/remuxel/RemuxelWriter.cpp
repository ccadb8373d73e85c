#include "RemuxelWriter.h"

#include "RemuxelAbi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <sys/types.h>

namespace remuxel {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
const AVRational kMs = {1, 1000};

int WriteToFile(void* opaque, uint8_t* buf, int size)
{
    return std::fwrite(buf, 1, static_cast<size_t>(size), static_cast<std::FILE*>(opaque)) == static_cast<size_t>(size)
               ? size
               : AVERROR(EIO);
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence)
{
    std::FILE* f = static_cast<std::FILE*>(opaque);
    if (whence & AVSEEK_SIZE) {
        const off_t here = ftello(f);
        if (fseeko(f, 0, SEEK_END) != 0)
            return -1;
        const off_t size = ftello(f);
        fseeko(f, here, SEEK_SET);
        return size;
    }
    if (fseeko(f, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0)
        return -1;
    return ftello(f);
}

// The picture size the parameter sets give, through libavcodec's parser.
bool ParsedSize(kvmedia::Codec codec, const uint8_t* au, size_t n, int* w, int* h)
{
    const AVCodecID id = codec == kvmedia::Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    bool ok = false;
    if (parser && ctx && n < static_cast<size_t>(INT32_MAX)) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<uint8_t> buf(au, au + n);
        buf.resize(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &out, &outSize, buf.data(), static_cast<int>(n), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) {
            *w = parser->width;
            *h = parser->height;
            ok = true;
        }
    }
    avcodec_free_context(&ctx);
    if (parser)
        av_parser_close(parser);
    return ok;
}

} // namespace

void PrepareFfmpeg()
{
    av_log_set_level(AV_LOG_QUIET);
    kvmedia::KeepLoaded(reinterpret_cast<const void*>(&avformat_write_header));
    kvmedia::KeepLoaded(reinterpret_cast<const void*>(&av_parser_init));
    kvmedia::KeepLoaded(reinterpret_cast<const void*>(&av_malloc));
}

const char* MuxerFor(int targetType)
{
    switch (targetType) {
    case RMXL_TARGET_TS:
        return "mpegts";
    case RMXL_TARGET_RAW:
        return nullptr; // the codec's elementary stream muxer
    default:
        return "mp4";
    }
}

MediaWriter::MediaWriter(kvmedia::Codec codec, int targetType, int headWidth, int headHeight, int frameRate)
    : m_codec(codec), m_targetType(targetType), m_headWidth(headWidth), m_headHeight(headHeight),
      m_rate(frameRate > 0 ? frameRate : 25)
{
}

MediaWriter::~MediaWriter() { Close(); }

void MediaWriter::Open(std::FILE* file)
{
    Close();
    m_file = file;
    m_failed = false;
}

bool MediaWriter::Begin(const uint8_t* au, size_t n)
{
    const char* muxer = MuxerFor(m_targetType);
    if (!muxer)
        muxer = m_codec == kvmedia::Codec::H265 ? "hevc" : "h264";
    if (avformat_alloc_output_context2(&m_fmt, nullptr, muxer, nullptr) < 0 || !m_fmt)
        return false;
    uint8_t* ioBuf = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!ioBuf)
        return false;
    m_io = avio_alloc_context(ioBuf, kIoBufferSize, 1, m_file, nullptr, WriteToFile, SeekInFile);
    if (!m_io) {
        av_free(ioBuf);
        return false;
    }
    m_fmt->pb = m_io;
    m_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_st = avformat_new_stream(m_fmt, nullptr);
    if (!m_st)
        return false;
    AVCodecParameters* par = m_st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = m_codec == kvmedia::Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    int w = m_headWidth, h = m_headHeight;
    ParsedSize(m_codec, au, n, &w, &h);
    par->width = w;
    par->height = h;
    par->extradata = static_cast<uint8_t*>(av_mallocz(m_paramSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return false;
    std::memcpy(par->extradata, m_paramSets.data(), m_paramSets.size());
    par->extradata_size = static_cast<int>(m_paramSets.size());
    m_st->time_base = AVRational{1, 90000};
    m_st->avg_frame_rate = AVRational{m_rate, 1};
    return avformat_write_header(m_fmt, nullptr) >= 0;
}

bool MediaWriter::AccessUnit(const uint8_t* au, size_t n, uint32_t stampMs)
{
    if (!m_file || m_failed)
        return false;
    if (!m_fmt) {
        // A file begins with a key picture and the parameter sets it needs.
        std::vector<uint8_t> ps = kvmedia::ParameterSets(m_codec, au, n);
        if (!ps.empty())
            m_paramSets = std::move(ps);
        if (m_paramSets.empty() || !kvmedia::HasKeyPicture(m_codec, au, n))
            return true;
        if (!Begin(au, n)) {
            m_failed = true;
            Close();
            return false;
        }
        m_firstStamp = stampMs;
    }
    // Time stamps from the stream, from 0 in each file and always rising.
    int64_t pts = static_cast<int64_t>(stampMs) - m_firstStamp;
    if (m_haveHeld) {
        if (pts <= m_heldPts)
            pts = m_heldPts + 1;
        m_lastStep = pts - m_heldPts;
        if (!WriteHeld(m_lastStep))
            return false;
    } else if (pts < 0) {
        pts = 0;
    }
    m_held.assign(au, au + n);
    m_heldPts = pts;
    m_heldKey = kvmedia::HasKeyPicture(m_codec, au, n);
    m_haveHeld = true;
    return true;
}

bool MediaWriter::WriteHeld(int64_t durationMs)
{
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(m_held.size())) < 0) {
        av_packet_free(&pkt);
        m_failed = true;
        return false;
    }
    std::memcpy(pkt->data, m_held.data(), m_held.size());
    pkt->pts = pkt->dts = av_rescale_q(m_heldPts, kMs, m_st->time_base);
    pkt->duration = av_rescale_q(durationMs, kMs, m_st->time_base);
    pkt->stream_index = m_st->index;
    if (m_heldKey)
        pkt->flags |= AV_PKT_FLAG_KEY;
    const bool ok = av_write_frame(m_fmt, pkt) >= 0;
    av_packet_free(&pkt);
    m_haveHeld = false;
    if (!ok)
        m_failed = true;
    return ok;
}

bool MediaWriter::Finish()
{
    bool ok = !m_failed;
    if (m_fmt && !m_failed) {
        if (m_haveHeld)
            ok = WriteHeld(m_lastStep > 0 ? m_lastStep : 1000 / m_rate) && ok;
        ok = av_write_trailer(m_fmt) >= 0 && ok;
    }
    Close();
    return ok && !m_failed;
}

void MediaWriter::Close()
{
    if (m_io) {
        avio_flush(m_io);
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_fmt) {
        m_fmt->pb = nullptr;
        avformat_free_context(m_fmt);
        m_fmt = nullptr;
    }
    m_st = nullptr;
    m_haveHeld = false;
    m_lastStep = 0;
    if (m_file) {
        if (std::fclose(m_file) != 0)
            m_failed = true;
        m_file = nullptr;
    }
}

} // namespace remuxel
