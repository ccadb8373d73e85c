// The frame reassembler of both stream transports, fed in chunks. The first byte picks the
// frame-start rule and a small capacity (so that the chunk that does not fit is reached); then
// each chunk is one length byte and that many bytes. After every chunk the bytes held are fewer
// than a frame-start area, or the start of a frame still incomplete, or the 15 kept after a
// search that found none.
#include "play/FrameAssembler.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Run {
    int capacity;
    unsigned sum;
};

void Sink(void* user, unsigned char* packet, int length)
{
    auto* run = static_cast<Run*>(user);
    if (length < CFrameAssembler::kFrameMarkSize - 4 || length > run->capacity - 4)
        __builtin_trap();
    // Touch every byte handed out, so that a read past the buffer shows.
    for (int i = 0; i < length; ++i)
        run->sum += packet[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto rule = (data[0] & 1) ? CFrameAssembler::MarkRule::RtspTcp : CFrameAssembler::MarkRule::AnyPrefix;
    Run run{64 << ((data[0] >> 1) & 7), 0};
    CFrameAssembler frames(run.capacity, rule);
    frames.SetResyncPauseMs(0);
    if (!frames.Allocate())
        return 0;
    size_t off = 1;
    while (off < size) {
        size_t n = data[off++];
        if (n > size - off)
            n = size - off;
        frames.Push(data + off, static_cast<uint32_t>(n), &Sink, &run);
        off += n;
        const int held = frames.Held();
        if (held < 0 || held >= run.capacity)
            __builtin_trap();
        if (held >= CFrameAssembler::kFrameMarkSize) {
            const unsigned char* p = frames.HeldBytes();
            if (!frames.FrameStartsAt(p) || (p[2] | (p[3] << 8)) <= held)
                __builtin_trap();
        }
    }
    frames.Free();
    return 0;
}
