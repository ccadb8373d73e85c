#include "RemuxelWriter.h"

#include "RemuxelAbi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/types.h>

namespace remuxel {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
const AVRational kMs = {1, 1000};
const uint8_t kStartCode[4] = {0, 0, 0, 1};
// Units held back to learn the stream's reordering and to leave out a ragged tail.
constexpr size_t kWindow = 16;
// Bytes held at most: beyond them units are written before the window is full.
constexpr size_t kMaxHeldBytes = 64u * 1024 * 1024;
// A presentation time this far ahead of the segment's latest is a new stream; so is one (or a
// decode time) further behind the latest than reordering explains (at least kJumpBackMs).
constexpr int64_t kJumpAheadMs = 10000;
constexpr int64_t kJumpBackMs = 1000;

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
        av_parser_parse2(parser, ctx, &out, &outSize, buf.data(), static_cast<int>(n), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         0);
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
    case RMXL_TARGET_TS: return "mpegts";
    case RMXL_TARGET_RAW: return nullptr; // the codec's elementary stream muxer
    default: return "mp4";
    }
}

MediaWriter::MediaWriter(kvmedia::Codec codec, int targetType, int headWidth, int headHeight, int frameRate)
    : m_codec(codec),
      m_targetType(targetType),
      m_headWidth(headWidth),
      m_headHeight(headHeight),
      m_rate(frameRate > 0 ? frameRate : 25)
{
}

MediaWriter::~MediaWriter() { Close(); }

int MediaWriter::WriteToFile(void* opaque, uint8_t* buf, int size)
{
    auto* self = static_cast<MediaWriter*>(opaque);
    if (std::fwrite(buf, 1, static_cast<size_t>(size), self->m_file) != static_cast<size_t>(size))
        return AVERROR(EIO);
    self->m_fileBytes += static_cast<uint64_t>(size);
    return size;
}

int64_t MediaWriter::SeekInFile(void* opaque, int64_t offset, int whence)
{
    std::FILE* f = static_cast<MediaWriter*>(opaque)->m_file;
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

void MediaWriter::Open(std::FILE* file)
{
    Close();
    m_file = file;
    m_failed = false;
    m_fileBytes = 0;
    m_wroteAny = false;
    m_lastDts = m_maxPts = 0;
    NewSegment();
}

void MediaWriter::NewSegment()
{
    m_waitKey = true;
    m_queue.clear();
    m_heldBytes = 0;
    m_pool.clear();
    m_depth = -1;
    m_emitted = 0;
    m_taken = 0;
    m_lastTaken = 0;
    m_leadWritten = false;
    m_dtsLag = 0;
    m_ownDts = true;
    m_haveOffset = false;
    m_segMax = 0;
    m_segLastDts = INT64_MIN;
}

void MediaWriter::KeepParameterSets(const uint8_t* au, size_t n)
{
    kvmedia::ForEachNal(au, n, [&](const uint8_t* nal, size_t len) {
        const int type = kvmedia::NalType(m_codec, nal, len);
        if (kvmedia::IsParameterSet(m_codec, type)) {
            std::vector<uint8_t>& set = m_sets[type];
            set.assign(kStartCode, kStartCode + 4);
            set.insert(set.end(), nal, nal + len);
        }
    });
}

// A key picture that does not carry the parameter sets gets the kept ones, after its access
// unit delimiter: every player then finds them at the picture, whatever the container.
std::vector<uint8_t> MediaWriter::WithParameterSets(const uint8_t* au, size_t n) const
{
    const int sps = m_codec == kvmedia::Codec::H265 ? 33 : 7;
    const int aud = m_codec == kvmedia::Codec::H265 ? 35 : 9;
    bool hasSps = false;
    kvmedia::ForEachNal(
        au, n, [&](const uint8_t* nal, size_t len) { hasSps = hasSps || kvmedia::NalType(m_codec, nal, len) == sps; });
    if (hasSps)
        return std::vector<uint8_t>(au, au + n);
    std::vector<uint8_t> out;
    out.reserve(n + 256);
    bool setsIn = false;
    kvmedia::ForEachNal(au, n, [&](const uint8_t* nal, size_t len) {
        const bool isAud = kvmedia::NalType(m_codec, nal, len) == aud;
        if (!setsIn && !isAud) {
            for (const auto& s : m_sets)
                out.insert(out.end(), s.second.begin(), s.second.end());
            setsIn = true;
        }
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), nal, nal + len);
    });
    return out;
}

bool MediaWriter::Begin(const std::vector<uint8_t>& au)
{
    const char* muxer = MuxerFor(m_targetType);
    if (!muxer)
        muxer = m_codec == kvmedia::Codec::H265 ? "hevc" : "h264";
    if (avformat_alloc_output_context2(&m_fmt, nullptr, muxer, nullptr) < 0 || !m_fmt)
        return false;
    uint8_t* ioBuf = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!ioBuf)
        return false;
    m_io = avio_alloc_context(ioBuf, kIoBufferSize, 1, this, nullptr, WriteToFile, SeekInFile);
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
    ParsedSize(m_codec, au.data(), au.size(), &w, &h);
    par->width = w;
    par->height = h;
    std::vector<uint8_t> sets;
    for (const auto& s : m_sets)
        sets.insert(sets.end(), s.second.begin(), s.second.end());
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return false;
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
    m_st->time_base = AVRational{1, 90000};
    m_st->avg_frame_rate = AVRational{m_rate, 1};
    if (avformat_write_header(m_fmt, nullptr) < 0)
        return false;
    avio_flush(m_io);
    return true;
}

bool MediaWriter::AccessUnit(const uint8_t* au, size_t n, uint32_t ptsMs, const uint32_t* dtsMs)
{
    if (!m_file || m_failed)
        return false;
    KeepParameterSets(au, n);
    const bool key = kvmedia::HasKeyPicture(m_codec, au, n);
    int64_t pts = 0;
    if (!m_waitKey) {
        pts = static_cast<int32_t>(ptsMs - m_segBase);
        // A jump of the clock is a new stream (a reconnect): it goes on at its next key picture.
        const int64_t step = m_step > 0 ? m_step : 1000 / m_rate;
        const int64_t back = std::max<int64_t>(kJumpBackMs, static_cast<int64_t>(kWindow) * step);
        const bool dtsBack = dtsMs && m_segLastDts != INT64_MIN &&
                             pts - static_cast<int32_t>(ptsMs - *dtsMs) < m_segLastDts - back;
        if (dtsBack || pts > m_segMax + kJumpAheadMs || pts < m_segMax - back) {
            if (!Break())
                return false;
        } else if (pts < 0) {
            return true; // shown before the key picture: it refers to pictures the file lacks
        }
    }
    if (m_waitKey) {
        // A file begins at a key picture whose every kind of parameter set is known.
        const bool sets = m_codec == kvmedia::Codec::H265 ? m_sets.count(32) && m_sets.count(33) && m_sets.count(34)
                                                          : m_sets.count(7) && m_sets.count(8);
        if (!key || !sets)
            return true;
        if (!m_fmt && !Begin(WithParameterSets(au, n))) {
            m_failed = true;
            Close();
            return false;
        }
        m_waitKey = false;
        m_segBase = ptsMs;
        pts = 0;
    }
    Unit u;
    u.au = key ? WithParameterSets(au, n) : std::vector<uint8_t>(au, au + n);
    u.pts = pts;
    u.haveDts = dtsMs != nullptr;
    u.dts = u.haveDts ? pts - static_cast<int32_t>(ptsMs - *dtsMs) : 0;
    u.key = key;
    m_segMax = std::max(m_segMax, pts);
    if (u.haveDts)
        m_segLastDts = u.dts;
    m_pool.insert(pts);
    m_heldBytes += u.au.size();
    m_queue.push_back(std::move(u));
    if (!m_wroteAny) {
        // The file's first picture goes in at once, so that every kept file has been written to
        // while the stream was fed, whatever the container.
        return Drain(0);
    }
    if (m_queue.size() <= kWindow && m_heldBytes <= kMaxHeldBytes)
        return true;
    if (m_depth < 0)
        LearnReorder();
    return Drain(kWindow);
}

// From the first pictures of a segment: how far pictures are shown before pictures decoded
// ahead of them, and the picture interval.
void MediaWriter::LearnReorder()
{
    // Nothing is taken from the pool before this: it holds every picture of the segment.
    const std::vector<int64_t> sorted(m_pool.begin(), m_pool.end());
    m_depth = 0;
    for (size_t q = 0; q < m_queue.size(); ++q) {
        const size_t j = static_cast<size_t>(m_emitted) + q;
        const size_t rank = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), m_queue[q].pts) -
                                                sorted.begin());
        if (j > rank)
            m_depth = std::max(m_depth, static_cast<int>(j - rank));
    }
    m_step = 0;
    for (size_t k = 1; k < sorted.size(); ++k) {
        const int64_t d = sorted[k] - sorted[k - 1];
        if (d > 0 && (m_step == 0 || d < m_step))
            m_step = d;
    }
    if (m_step <= 0)
        m_step = m_lastStep > 0 ? m_lastStep : 1000 / m_rate;
    // Decode times the stream gives that pass their presentation times or fail to rise (a
    // sender that copies the presentation time) are not used for the segment.
    int64_t last = INT64_MIN;
    for (const Unit& u : m_queue) {
        if (u.haveDts && (u.dts > u.pts || u.dts <= last))
            m_ownDts = false;
        last = u.dts;
    }
    // After a first picture written with the lead, the decode times that follow keep one
    // interval apart from its one.
    m_dtsLag = m_leadWritten ? std::max<int64_t>(0, Lead() - m_depth * m_step) : 0;
}

// At the end of a segment some pictures never come (they follow in decode order): the pictures
// shown after such a gap, and every unit decoded after the first of them (it may refer to
// them), are left out. What remains is a run of the stream in decode order that shows an
// unbroken run of pictures.
void MediaWriter::TrimTail()
{
    if (m_depth <= 0)
        return;
    while (!m_queue.empty()) {
        int64_t cut = INT64_MAX;
        for (auto it = m_pool.begin(), prev = m_pool.end(); it != m_pool.end(); prev = it++)
            if (prev != m_pool.end() && *it - *prev > m_step + m_step / 2) {
                cut = *it;
                break;
            }
        auto first = std::find_if(m_queue.begin(), m_queue.end(), [&](const Unit& u) { return u.pts >= cut; });
        if (first == m_queue.end())
            return;
        for (auto it = first; it != m_queue.end(); ++it) {
            const auto at = m_pool.find(it->pts);
            if (at != m_pool.end()) // taken already only when the stream broke its own reordering
                m_pool.erase(at);
            m_heldBytes -= it->au.size();
        }
        m_queue.erase(first, m_queue.end());
    }
}

bool MediaWriter::Drain(size_t keep)
{
    while (m_queue.size() > keep || (!m_queue.empty() && m_heldBytes > kMaxHeldBytes)) {
        const bool ok = WriteUnit(m_queue.front());
        m_heldBytes -= m_queue.front().au.size();
        m_queue.pop_front();
        if (!ok)
            return false;
    }
    return true;
}

// Decode time of the i-th unit without one from the stream: the (i - depth)-th smallest
// presentation time of the segment, which has come by then; the first `depth` units lie one
// interval apart before the key picture (the smallest, 0). The file's first picture is written
// before the depth is known, Lead() ahead of its decode time.
bool MediaWriter::WriteUnit(const Unit& u)
{
    // Derived for every unit, so that the pool keeps only the times still to be taken.
    int64_t derived = -Lead();
    const int64_t i = m_emitted;
    if (m_depth >= 0) {
        if (i >= m_depth) {
            while (m_taken < i - m_depth + 1 && !m_pool.empty()) {
                m_lastTaken = *m_pool.begin();
                m_pool.erase(m_pool.begin());
                ++m_taken;
            }
            derived = m_lastTaken;
        } else {
            derived = -(m_depth - i) * m_step;
        }
        derived -= m_dtsLag;
    }
    // The stream's own decode time where it fits: not after the presentation time, after the
    // decode time written last.
    const bool given = m_ownDts && u.haveDts && u.dts <= u.pts && (!m_haveOffset || u.dts + m_offset > m_lastDts);
    int64_t dts = given ? u.dts : derived;
    if (m_depth < 0 && !given)
        m_leadWritten = true;
    if (!m_haveOffset) {
        // The file's first picture is shown at 0; a later segment goes on after what is written.
        m_offset = m_wroteAny ? std::max(m_maxPts + m_step - u.pts, m_lastDts + m_step - dts) : -u.pts;
        m_haveOffset = true;
    }
    const int64_t pts = u.pts + m_offset;
    dts += m_offset;
    ++m_emitted;
    if (m_wroteAny && dts <= m_lastDts)
        dts = m_lastDts + 1;
    if (dts > pts) {
        if (m_wroteAny && pts <= m_lastDts)
            return true; // no decode time fits: the unit is left out
        dts = pts;
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(u.au.size())) < 0) {
        av_packet_free(&pkt);
        m_failed = true;
        return false;
    }
    std::memcpy(pkt->data, u.au.data(), u.au.size());
    pkt->pts = av_rescale_q(pts, kMs, m_st->time_base);
    pkt->dts = av_rescale_q(dts, kMs, m_st->time_base);
    pkt->duration = av_rescale_q(m_step > 0 ? m_step : 1000 / m_rate, kMs, m_st->time_base);
    pkt->stream_index = m_st->index;
    if (u.key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    const bool ok = av_write_frame(m_fmt, pkt) >= 0;
    av_packet_free(&pkt);
    if (!ok) {
        m_failed = true;
        return false;
    }
    avio_flush(m_io);
    m_wroteAny = true;
    m_lastDts = dts;
    m_maxPts = std::max(m_maxPts, pts);
    m_lastStep = m_step;
    return true;
}

bool MediaWriter::Break()
{
    bool ok = true;
    if (m_fmt && !m_failed && !m_queue.empty()) {
        if (m_depth < 0)
            LearnReorder();
        TrimTail();
        ok = Drain(0);
    }
    NewSegment();
    return ok && !m_failed;
}

bool MediaWriter::Finish()
{
    bool ok = !m_failed;
    if (m_fmt && !m_failed) {
        ok = Break() && ok;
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
    NewSegment();
    if (m_file) {
        if (std::fclose(m_file) != 0)
            m_failed = true;
        m_file = nullptr;
    }
}

} // namespace remuxel
