// The stand-ins' stream readers over arbitrary input: the RTP depacketizer (bare, interleaved
// and mode-1-framed packets, both codecs) and the frame splitter. The first byte picks the codec
// and the block sizes; every access unit that comes out must be Annex B within its bound.
#include "siblings/include/StreamHead.h"
#include "siblings/media/MediaStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class Check : public kvmedia::AccessUnitSink {
public:
    explicit Check(size_t max) : m_max(max) {}
    void OnAccessUnit(const uint8_t* au, size_t n, uint32_t, bool) override
    {
        if (n == 0 || n > m_max || !kvmedia::StartsWithStartCode(au, n))
            abort();
        size_t total = 0;
        kvmedia::ForEachNal(au, n, [&](const uint8_t* nal, size_t len) {
            if (nal < au || nal + len > au + n)
                abort();
            total += len;
        });
        if (total > n)
            abort();
    }

private:
    size_t m_max;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const kvmedia::Codec codec = (mode & 1) ? kvmedia::Codec::H265 : kvmedia::Codec::H264;
    const size_t maxAu = 4096;
    const size_t block = 1 + (mode >> 1) * 16u; // 1..2033 bytes a block

    Check check(maxAu);
    kvmedia::RtpDepacketizer depay(codec, maxAu);
    kvmedia::FrameSplitter frames;
    for (size_t off = 0; off < size; off += block) {
        const size_t n = size - off < block ? size - off : block;
        depay.Push(data + off, n, check);
        frames.Push(data + off, n, [&](const kvmedia::FrameSplitter::Frame& f) {
            if (f.length > KV_FRAME_MAX_PAYLOAD || (f.length > 0 && !f.payload))
                abort();
        });
    }
    depay.Flush(check);
    // The whole input as one bare packet too.
    depay.Reset();
    depay.Push(data, size, check);
    depay.Flush(check);
    return 0;
}
