/*
 * Converts interleaved 16-bit PCM to and from coded audio through libavcodec, and reads and writes
 * 16-bit PCM WAV files. Open must succeed before data flows through an encoder or decoder; results
 * then go to the caller's callback, which may run several times per call or not at all. Both
 * directions buffer input that doesn't yet fill a frame or sample unit, so calls may cut the
 * stream anywhere. Buffers passed to a callback are reused or freed once it returns, so data
 * needed later must be copied.
 */
#include "VoxlaneCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace {

// FFmpeg's libraries stay loaded once this library has been: some of their dependencies
// allocate at load time and never free it, so unloading them with every unload of ours would
// lose that memory each time. This library itself still unloads.
__attribute__((constructor)) void PinCodecLibraries()
{
    // One function address from each library is enough for dladdr to find its file. RTLD_NOLOAD
    // makes dlopen act only on the copy already in memory, and RTLD_NODELETE marks that copy to
    // stay.
    for (void* fn : {reinterpret_cast<void*>(&avcodec_version), reinterpret_cast<void*>(&avutil_version)}) {
        Dl_info info{};
        if (dladdr(fn, &info) != 0 && info.dli_fname != nullptr)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

} // namespace

namespace voxlane {

namespace {

// Unknown values map to AV_CODEC_ID_NONE, which both Open methods turn into a false return.
AVCodecID CodecId(int codec)
{
    switch (codec) {
    case VOXIO_CODEC_PCM: return AV_CODEC_ID_PCM_S16LE;
    case VOXIO_CODEC_G711A: return AV_CODEC_ID_PCM_ALAW;
    case VOXIO_CODEC_G711U: return AV_CODEC_ID_PCM_MULAW;
    case VOXIO_CODEC_MP2: return AV_CODEC_ID_MP2;
    case VOXIO_CODEC_G726: return AV_CODEC_ID_ADPCM_G726;
    case VOXIO_CODEC_G722: return AV_CODEC_ID_ADPCM_G722;
    case VOXIO_CODEC_AAC: return AV_CODEC_ID_AAC;
    default: return AV_CODEC_ID_NONE;
    }
}

// G.726 carries 2 to 5 bits per sample: the bit rate over the sample rate.
int G726Bits(const AUDIO_PARAM& p)
{
    // Adding half the sample rate rounds to the nearest whole bit count: 30000 bit/s at 8000 Hz
    // gives 34000 / 8000 = 4. A missing rate counts as 2 bits.
    int bits = p.sampleRate > 0 && p.bitRate > 0 ? (p.bitRate + p.sampleRate / 2) / p.sampleRate : 2;
    return std::min(std::max(bits, 2), 5);
}

// The position in the table is the number EncodeChunk writes into the ADTS header, so the order
// must not change: 44100 gives 4.
int AdtsRateIndex(int rate)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == rate)
            return i;
    return -1;
}

int16_t ToS16(float f)
{
    // Clamping comes first because converting an out-of-range float to an integer is undefined.
    f = std::min(std::max(f, -1.0f), 1.0f);
    // The cast truncates toward zero, so the half added away from zero makes it round. The two
    // scales reach both ends of the range: -1.0 becomes -32768 and 1.0 becomes 32767.
    return static_cast<int16_t>(f < 0 ? f * 32768.0f - 0.5f : f * 32767.0f + 0.5f);
}

} // namespace

// The FFmpeg free functions accept null pointers, so this also cleans up after an Open that
// stopped partway.
Encoder::~Encoder()
{
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
}

bool Encoder::Open(const AUDIO_PARAM& p)
{
    const AVCodecID id = CodecId(p.codec);
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_encoder(id) : nullptr;
    if (codec == nullptr || p.sampleRate <= 0 || p.channels < 1)
        return false;
    // An ADTS header can only name a rate from the table. Refusing others here means EncodeChunk
    // never packs a -1.
    if (id == AV_CODEC_ID_AAC && AdtsRateIndex(p.sampleRate) < 0)
        return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_pkt)
        return false;
    m_codec = p.codec;
    m_channels = p.channels;
    m_ctx->sample_rate = p.sampleRate;
    av_channel_layout_default(&m_ctx->ch_layout, p.channels);
    // The AAC encoder takes planar float, one plane per channel; the others take the caller's
    // interleaved 16-bit layout. EncodeChunk picks its copy loop from this field.
    m_ctx->sample_fmt = id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    // The rate is rebuilt from whole bits per sample, so a request for 30000 at 8000 Hz becomes 4
    // * 8000 = 32000.
    if (id == AV_CODEC_ID_ADPCM_G726)
        m_ctx->bit_rate = static_cast<int64_t>(G726Bits(p)) * p.sampleRate;
    else if (p.bitRate > 0)
        m_ctx->bit_rate = p.bitRate;
    m_ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL; // G.726 at rates other than 8 kHz
    if (avcodec_open2(m_ctx, codec, nullptr) < 0)
        return false;
    // Read after avcodec_open2, which fills in frame_size. Zero marks a codec that takes chunks of
    // any length, so Encode passes them straight on.
    m_frameSize = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? 0 : m_ctx->frame_size;
    return true;
}

void Encoder::Encode(const int16_t* pcm, int frames, const std::function<void(const uint8_t*, int)>& out)
{
    if (m_ctx == nullptr || frames <= 0)
        return;
    if (m_frameSize <= 0) {
        EncodeChunk(pcm, frames, out);
        return;
    }
    // Fixed-size codecs need full frames, so the remainder waits here for the next call. With
    // 1024-sample stereo frames, 1500 frames add 3000 values: one chunk uses 2048 and 952 stay.
    m_pending.insert(m_pending.end(), pcm, pcm + static_cast<size_t>(frames) * m_channels);
    const size_t whole = static_cast<size_t>(m_frameSize) * m_channels;
    size_t at = 0;
    while (m_pending.size() - at >= whole) {
        EncodeChunk(m_pending.data() + at, m_frameSize, out);
        at += whole;
    }
    // Erasing once after the loop moves the remainder a single time instead of once per chunk.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(at));
}

void Encoder::EncodeChunk(const int16_t* pcm, int frames, const std::function<void(const uint8_t*, int)>& out)
{
    // Unref drops the last buffer, which the encoder may still reference, and resets the fields.
    // Sample count, format and layout must be set again before av_frame_get_buffer, which computes
    // the buffer size from them.
    av_frame_unref(m_frame);
    m_frame->nb_samples = frames;
    m_frame->format = m_ctx->sample_fmt;
    m_frame->sample_rate = m_ctx->sample_rate;
    av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
    if (av_frame_get_buffer(m_frame, 0) < 0)
        return;
    if (m_ctx->sample_fmt == AV_SAMPLE_FMT_FLTP) {
        // Splits the interleaved input into planes. Dividing by 32768 maps -32768 to exactly -1.0
        // and keeps 32767 just below 1.0.
        for (int c = 0; c < m_channels; ++c) {
            float* dst = reinterpret_cast<float*>(m_frame->data[c]);
            for (int i = 0; i < frames; ++i)
                dst[i] = pcm[i * m_channels + c] / 32768.0f;
        }
    } else {
        std::memcpy(m_frame->data[0], pcm, static_cast<size_t>(frames) * m_channels * 2);
    }
    // Timestamps count samples per channel, so they advance by the chunk length.
    m_frame->pts = m_pts;
    m_pts += frames;
    if (avcodec_send_frame(m_ctx, m_frame) < 0)
        return;
    // An encoder may hold input back, so one frame can yield no packet or several; the loop drains
    // whatever is ready.
    while (avcodec_receive_packet(m_ctx, m_pkt) == 0) {
        if (m_codec == VOXIO_CODEC_AAC) {
            // One ADTS frame: a 7-byte header (AAC LC, no CRC) before the raw frame.
            const int len = m_pkt->size + 7;
            const int rate = AdtsRateIndex(m_ctx->sample_rate);
            std::vector<uint8_t> adts(static_cast<size_t>(len));
            adts[0] = 0xFF;
            adts[1] = 0xF1;
            // Packs the profile (1 for LC), the four-bit rate index and the top bit of the channel
            // count; the next byte starts with the lower two. 44100 Hz stereo gives 0x50 here and
            // 0x80 in the top bits of the next.
            adts[2] = static_cast<uint8_t>((1 << 6) | (rate << 2) | ((m_channels >> 2) & 1));
            adts[3] = static_cast<uint8_t>(((m_channels & 3) << 6) | ((len >> 11) & 3));
            // The 13-bit length includes the header and spans three bytes as 2, 8 and 3 bits. A
            // len of 300 gives 0, 0x25 and 4, the last shifted to 0x80 and joined with 0x1F to
            // make 0x9F.
            adts[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
            adts[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
            adts[6] = 0xFC;
            std::memcpy(adts.data() + 7, m_pkt->data, static_cast<size_t>(m_pkt->size));
            out(adts.data(), len);
        } else {
            out(m_pkt->data, m_pkt->size);
        }
        av_packet_unref(m_pkt);
    }
}

Decoder::~Decoder()
{
    av_parser_close(m_parser);
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
}

bool Decoder::Open(const AUDIO_PARAM& p)
{
    const AVCodecID id = CodecId(p.codec);
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_decoder(id) : nullptr;
    if (codec == nullptr)
        return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_pkt)
        return false;
    m_codec = p.codec;
    // Raw sample streams carry no header, so the decoder has to be told their rate and channel
    // count.
    m_ctx->sample_rate = p.sampleRate;
    av_channel_layout_default(&m_ctx->ch_layout, p.channels);
    if (id == AV_CODEC_ID_ADPCM_G726)
        m_ctx->bits_per_coded_sample = G726Bits(p);
    if (avcodec_open2(m_ctx, codec, nullptr) < 0)
        return false;
    // These codecs arrive as framed streams whose boundaries need not match the caller's pieces. A
    // non-null m_parser is also what sends Decode down its framed path.
    if (id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_AAC) {
        m_parser = av_parser_init(id);
        if (m_parser == nullptr)
            return false;
    }
    // Bytes for one sample across all channels: 4 for stereo PCM, 2 for stereo G.711.
    if (id == AV_CODEC_ID_PCM_S16LE)
        m_unit = 2 * p.channels;
    else if (id == AV_CODEC_ID_PCM_ALAW || id == AV_CODEC_ID_PCM_MULAW)
        m_unit = p.channels;
    return true;
}

void Decoder::Decode(const uint8_t* data, int n, const std::function<void(const int16_t*, int, int)>& out)
{
    if (m_ctx == nullptr || data == nullptr || n <= 0)
        return;
    if (m_parser != nullptr) {
        while (n > 0) {
            uint8_t* frame = nullptr;
            int size = 0;
            // The parser keeps partial frames between calls; size stays 0 until a complete one is
            // available.
            const int used = av_parser_parse2(m_parser, m_ctx, &frame, &size, data, n, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                                              0);
            if (used < 0)
                return;
            data += used;
            n -= used;
            if (size > 0)
                SendPacket(frame, size, out);
            // No input consumed and no frame produced means no progress, and looping again would
            // never end.
            if (used == 0 && size == 0)
                return;
        }
        return;
    }
    // Sample streams: whole units only; the bytes short of one wait for the next piece.
    m_rest.insert(m_rest.end(), data, data + n);
    // Rounds down to whole units: with a 4-byte unit, 10 buffered bytes send 8 and keep 2.
    const size_t whole = m_rest.size() / static_cast<size_t>(m_unit) * static_cast<size_t>(m_unit);
    if (whole == 0)
        return;
    SendPacket(m_rest.data(), static_cast<int>(whole), out);
    m_rest.erase(m_rest.begin(), m_rest.begin() + static_cast<long>(whole));
}

void Decoder::SendPacket(const uint8_t* data, int n, const std::function<void(const int16_t*, int, int)>& out)
{
    av_packet_unref(m_pkt);
    // The copy gives the packet its own buffer with the zeroed padding av_new_packet adds, since
    // decoders may read past the end of the data.
    if (av_new_packet(m_pkt, n) < 0)
        return;
    std::memcpy(m_pkt->data, data, static_cast<size_t>(n));
    if (avcodec_send_packet(m_ctx, m_pkt) < 0)
        return; // undecodable bytes are dropped; playback goes on with the next ones
    while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
        const int ch = m_frame->ch_layout.nb_channels > 0 ? m_frame->ch_layout.nb_channels : 1;
        const int frames = m_frame->nb_samples;
        m_pcm.resize(static_cast<size_t>(frames) * ch);
        const auto fmt = static_cast<AVSampleFormat>(m_frame->format);
        // Converts whatever format the decoder chose to interleaved 16-bit. Packed formats keep
        // all channels in plane 0, so frame 3 of channel 1 in stereo is index 7; planar ones use a
        // plane per channel. An unlisted format yields silence of the same length.
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < ch; ++c) {
                int16_t v = 0;
                switch (fmt) {
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(m_frame->data[0])[i * ch + c]; break;
                case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(m_frame->data[c])[i]; break;
                case AV_SAMPLE_FMT_FLTP: v = ToS16(reinterpret_cast<const float*>(m_frame->data[c])[i]); break;
                case AV_SAMPLE_FMT_FLT: v = ToS16(reinterpret_cast<const float*>(m_frame->data[0])[i * ch + c]); break;
                default: break;
                }
                m_pcm[static_cast<size_t>(i) * ch + c] = v;
            }
        }
        out(m_pcm.data(), frames, ch);
        av_frame_unref(m_frame);
    }
}

namespace {

// Writes the low byte first whatever the host's byte order.
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Fills exactly 44 bytes, where bytes is the size of the sample data alone. The RIFF size leaves
// out its own first 8 bytes, hence 36 + bytes: 1000 bytes of samples give 1036.
void WavHeader(uint8_t* h, int rate, int channels, uint32_t bytes)
{
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, static_cast<uint16_t>(channels));
    Put32(h + 24, static_cast<uint32_t>(rate));
    Put32(h + 28, static_cast<uint32_t>(rate * channels * 2));
    Put16(h + 32, static_cast<uint16_t>(channels * 2));
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, bytes);
}

} // namespace

bool WavWriter::Open(const std::string& path, int rate, int channels)
{
    // Finishes any file still open, so its header gets the real sizes before m_file is replaced.
    Close();
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr)
        return false;
    m_channels = channels;
    m_bytes = 0;
    uint8_t h[44];
    // The length isn't known yet; this header holds the space that Close overwrites.
    WavHeader(h, rate, channels, 0);
    std::fwrite(h, 1, sizeof h, m_file);
    m_rate = rate;
    return true;
}

void WavWriter::Write(const int16_t* pcm, int frames, int channels)
{
    // The header names one channel count for the whole file, so blocks with another are dropped.
    if (m_file == nullptr || channels != m_channels)
        return;
    const size_t n = static_cast<size_t>(frames) * channels;
    std::fwrite(pcm, 2, n, m_file); // little-endian host
    m_bytes += static_cast<uint32_t>(n * 2);
}

// Rewrites the header in place with the final byte count. Clearing m_file makes a second call do
// nothing.
void WavWriter::Close()
{
    if (m_file == nullptr)
        return;
    uint8_t h[44];
    WavHeader(h, m_rate, m_channels, m_bytes);
    std::fseek(m_file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, m_file);
    std::fclose(m_file);
    m_file = nullptr;
}

// Walks the chunks until it finds sample data preceded by an accepted format: 16-bit PCM with 1 to
// 8 channels. rate and channels may already be overwritten when it returns false.
bool ReadWav(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    uint8_t h[12];
    bool ok = std::fread(h, 1, 12, f) == 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0;
    // 0 means no format chunk yet, 1 accepted, -1 rejected. Unless it is 1, a data chunk is
    // skipped like an unknown one.
    int fmtOk = 0;
    while (ok) {
        uint8_t c[8];
        if (std::fread(c, 1, 8, f) != 8)
            break;
        const uint32_t size = c[4] | (c[5] << 8) | (c[6] << 16) | (uint32_t(c[7]) << 24);
        if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && size < 4096) {
            uint8_t fm[4096];
            if (std::fread(fm, 1, size, f) != size)
                break;
            const int format = fm[0] | (fm[1] << 8);
            *channels = fm[2] | (fm[3] << 8);
            *rate = fm[4] | (fm[5] << 8) | (fm[6] << 16) | (fm[7] << 24);
            const int bits = fm[14] | (fm[15] << 8);
            fmtOk = (format == 1 && bits == 16 && *channels >= 1 && *channels <= 8 && *rate > 0) ? 1 : -1;
        } else if (std::memcmp(c, "data", 4) == 0 && fmtOk == 1) {
            samples->resize(size / 2);
            const size_t got = std::fread(samples->data(), 2, samples->size(), f);
            // A file shorter than its declared size yields just the samples that were read.
            samples->resize(got);
            std::fclose(f);
            return true;
        } else {
            // Chunks are padded to even length, so one of 5 bytes is skipped as 6.
            if (size > (1u << 30) || std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0)
                break;
        }
    }
    std::fclose(f);
    return false;
}

} // namespace voxlane
