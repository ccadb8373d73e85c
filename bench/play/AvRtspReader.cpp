/*
 * Decodes video with libavformat and libavcodec in two ways: DecoderOutputAfter walks a clip file
 * synchronously, while AvRtspReader follows a live stream on its own thread. Start opens the input
 * and passes it to Run through m_fmt; Run appends timed pictures under m_lock, and Pictures copies
 * them under the same lock. Stop raises m_stop, joins the thread and only then closes the input,
 * because Run uses it until it returns.
 */
#include "AvRtspReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <ctime>

namespace {

long long MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// libavformat polls this during blocking I/O, and a nonzero result makes the call give up, so Stop
// need not wait for the next packet.
int Interrupted(void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; }

} // namespace

std::vector<int> DecoderOutputAfter(const std::string& file)
{
    std::vector<int> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0)
        return out;
    const int video = avformat_find_stream_info(fmt, nullptr) >= 0
                          ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    const AVCodec* codec = video >= 0 ? avcodec_find_decoder(fmt->streams[video]->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // The comma expression sets thread_count before the open. Frame threading would hold pictures
    // back for extra inputs and shift the indices.
    if (dec && pkt && frame && avcodec_parameters_to_context(dec, fmt->streams[video]->codecpar) >= 0 &&
        (dec->thread_count = 1, avcodec_open2(dec, codec, nullptr) == 0)) {
        std::vector<int64_t> pts;                   // of each frame, in decode order
        std::vector<std::pair<int64_t, int>> given; // picture pts, decode index of the input before it
        // One input may release no picture or several; all that come out together get the same
        // index.
        auto receive = [&](int after) {
            while (avcodec_receive_frame(dec, frame) == 0)
                given.push_back({frame->pts, after});
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == video) {
                pts.push_back(pkt->pts);
                if (avcodec_send_packet(dec, pkt) == 0)
                    receive(static_cast<int>(pts.size()) - 1);
            }
            av_packet_unref(pkt);
        }
        // A null packet starts draining: pictures still held for reordering come out and are
        // credited to the last input.
        avcodec_send_packet(dec, nullptr);
        receive(static_cast<int>(pts.size()) - 1);
        // Frames that gave no picture keep -1. With pts {0, 120, 40} and given {0,0}, {40,2},
        // {120,2}, out becomes {0, 2, 2}.
        out.assign(pts.size(), -1);
        for (const auto& g : given)
            for (size_t j = 0; j < pts.size(); ++j)
                if (pts[j] == g.first) {
                    out[j] = g.second;
                    break;
                }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return out;
}

bool AvRtspReader::Start(const std::string& url, NumberOf numberOf)
{
    // An earlier thread must be joined before m_stop is cleared and m_thread assigned; assigning
    // over a joinable std::thread terminates the process.
    Stop();
    m_url = url;
    m_numberOf = std::move(numberOf);
    m_stop.store(false);
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt)
        return false;
    // Set before the open so that connecting can be interrupted too.
    fmt->interrupt_callback.callback = Interrupted;
    fmt->interrupt_callback.opaque = &m_stop;
    fmt->flags |= AVFMT_FLAG_NOBUFFER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "max_delay", "0", 0);
    const int r = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    // The open leaves unused options in the dictionary, so it is freed on success and failure
    // alike.
    av_dict_free(&opts);
    if (r < 0)
        return false; // fmt was freed
    m_fmt = fmt;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void AvRtspReader::Stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_fmt) {
        AVFormatContext* fmt = static_cast<AVFormatContext*>(m_fmt);
        avformat_close_input(&fmt);
        m_fmt = nullptr;
    }
}

std::vector<AvRtspReader::Picture> AvRtspReader::Pictures()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_pictures;
}

void AvRtspReader::Run()
{
    AVFormatContext* fmt = static_cast<AVFormatContext*>(m_fmt);
    // The codec parameters come from the SDP; nothing is probed ahead of the first packet.
    const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0)
        return;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[video]->codecpar->codec_id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec)
        return;
    avcodec_parameters_to_context(dec, fmt->streams[video]->codecpar);
    dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    dec->thread_count = 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(dec, codec, nullptr) == 0 && pkt && frame) {
        while (!m_stop.load() && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == video && avcodec_send_packet(dec, pkt) == 0) {
                while (avcodec_receive_frame(dec, frame) == 0) {
                    // Taken before m_numberOf runs, so reading the number adds nothing to the
                    // measured time.
                    const long long now = MonotonicNs();
                    const int n = m_numberOf(frame->data[0], frame->width, frame->height, frame->linesize[0]);
                    std::lock_guard<std::mutex> g(m_lock);
                    m_pictures.push_back({n, now});
                }
            }
            av_packet_unref(pkt);
        }
    }
    // Only what Run allocated is freed here; the input stays open for Stop.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
}
