// The channel frame reader over an arbitrary byte stream, each frame's record handed to the
// alarm, traffic, light and fisheye converters as the channels do. Records are copied into
// buffers of exactly their length, so any read past them is caught.
#include "session/ChannelFrames.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Feeds the input to the frame reader as a callable that delivers exactly the requested count or
// fails, never a part. With 10 bytes and pos at 8, a request for 4 returns -1 and moves pos to 10.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    int operator()(unsigned char* buffer, int capacity, int count)
    {
        // The sign is tested before the cast, and pos never exceeds size, so the subtraction
        // cannot wrap.
        if (count < 0 || count > capacity || size - pos < static_cast<size_t>(count)) {
            // Using up the input on failure also ends the caller's frame loop.
            pos = size;
            return -1;
        }
        std::memcpy(buffer, data + pos, static_cast<size_t>(count));
        pos += static_cast<size_t>(count);
        return count;
    }
};

void Convert(uint32_t type, const unsigned char* record, uint32_t length)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length ? length : 1]);
    std::memcpy(exact.get(), record, length);
    AlarmMessage m;
    if (BuildAlarmMessage(exact.get(), length, &m) == 0) {
        const ALARM_INFO_RECORD* r = reinterpret_cast<const ALARM_INFO_RECORD*>(m.data);
        for (int i = 0; i < KV_ALARM_MAX_PICTURES; ++i) {
            const unsigned char* p = r->struPicInfo[i].pPicBuffer;
            // A picture pointer is either null or lies at offset 860 or later, with its bytes
            // ending inside the message: at offset 900 of a 1000-byte message, at most 100 bytes
            // fit.
            if (p != nullptr && (p < reinterpret_cast<unsigned char*>(m.data) + 860 ||
                                 p + r->struPicInfo[i].dwPicLen > reinterpret_cast<unsigned char*>(m.data) + m.length))
                abort();
        }
    }
    TRAFFIC_INFO_RECORD traffic;
    ConvertTrafficInfo(exact.get(), length, &traffic);
    TRAFFIC_LIGHT_RECORD light;
    ConvertTrafficLightInfo(exact.get(), length, &light);
    FISH_INFO_RECORD fish;
    FishDataBlock block;
    // On success the reported data length must fit the block that was filled.
    if (ConvertFishInfo(exact.get(), length, &fish, &block) == 0 && fish.dwDataLen > sizeof block)
        abort();
    (void)type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Source src{data, size, 0};
    // The parity of the input size picks the reader's second argument, so inputs reach both
    // settings.
    CFrameReader reader(kChannelFrameInitialBuffer, (size & 1) != 0);
    if (!reader.Allocate())
        return 0;
    // The cap of 64 frames bounds the time one input can take.
    for (int frames = 0; frames < 64 && src.pos < src.size; ++frames) {
        const CFrameReader::Result r = reader.Next(src);
        if (r == CFrameReader::kTooLong || r == CFrameReader::kNoMemory || r == CFrameReader::kLengthFailed)
            break;
        if (r == CFrameReader::kFrame)
            Convert(reader.FrameType(), reader.Record(), reader.RecordLength());
    }
    return 0;
}
