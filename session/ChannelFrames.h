// Frames of the alarm channel and the fisheye listener, and the records they carry.
//
// A frame is a 4-byte big-endian length L that counts itself, then (when L > 4) a 4-byte
// big-endian type and the record; L = 4 is a keep-alive. CFrameReader reads one frame at a time
// through a caller's "read exactly n bytes" function, so the same code runs on a connection, in
// the tests and under the fuzzer. The converters turn a record from the device's network layout
// into the host records of Korvantis.h; they never read past the record they are given.
#pragma once

#include "Korvantis.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Largest frame a device may announce; a longer one ends the connection (the stream cannot be
// resynchronised) before anything is allocated for it.
constexpr uint32_t kChannelFrameMaxLength = 16u * 1024u * 1024u;
// Size of a new receive buffer, and the room added beyond a frame that outgrows the buffer.
constexpr uint32_t kChannelFrameInitialBuffer = 2048;
constexpr uint32_t kChannelFrameBufferSlack = 2048;

// Frame types of the alarm channel and the fisheye listener.
constexpr uint32_t kFrameTypeFishHeartbeat = 0;
constexpr uint32_t kFrameTypeExchange = 2; // alarm exchange on the alarm channel, fisheye information on the listener
constexpr uint32_t kFrameTypeAlarmInfo = 170;
constexpr uint32_t kFrameTypeTrafficInfo = 171;
constexpr uint32_t kFrameTypeLaneLight = 990;
constexpr uint32_t kFrameTypeDirectionLight = 991;

// Network sizes of the records.
constexpr uint32_t kAlarmInfoNetSize = 756;
constexpr uint32_t kAlarmPictureNetSize = 76;
constexpr uint32_t kTrafficInfoSize = 368;
constexpr uint32_t kTrafficLightSize = 24;
constexpr uint32_t kFishInfoHeadSize = 80;

class CFrameReader {
public:
    enum Result {
        kFrame,        // a frame: FrameType(), Record(), RecordLength()
        kKeepAlive,    // L = 4
        kIgnored,      // L below 4: nothing more was read for it
        kDropped,      // the record could not be read, or its type is incomplete (L of 5 to 7)
        kLengthFailed, // the length could not be read
        kTooLong,      // L above kChannelFrameMaxLength
        kNoMemory,     // the buffer could not grow to L
    };

    // bufferSize: the size to start with (kept by the channel across reconnections); zeroFill:
    // every new buffer is filled with zeros.
    CFrameReader(uint32_t bufferSize, bool zeroFill);
    ~CFrameReader();
    CFrameReader(const CFrameReader&) = delete;
    CFrameReader& operator=(const CFrameReader&) = delete;

    // Allocates the first buffer: false when memory runs out.
    bool Allocate();

    // Reads one frame. read(buffer, capacity, count) must read exactly count bytes into buffer
    // and return count, or anything else on failure.
    template <class ReadExact>
    Result Next(ReadExact&& read)
    {
        if (read(m_pBuf, static_cast<int>(m_uSize), 4) != 4)
            return kLengthFailed;
        const Result sized = TakeLength(m_pBuf);
        if (sized != kFrame)
            return sized;
        const int count = static_cast<int>(m_uLength - 4);
        if (read(m_pBuf, static_cast<int>(m_uSize), count) != count)
            return kDropped;
        return TakeFrame();
    }

    uint32_t FrameType() const { return m_uType; }
    const unsigned char* Record() const { return m_pBuf + 4; }
    uint32_t RecordLength() const { return m_uLength - 8; }
    uint32_t BufferSize() const { return m_uSize; }

private:
    // Checks the length in bytes[0..3], grows the buffer for it: kFrame when L - 4 bytes follow.
    Result TakeLength(const unsigned char* bytes);
    // After the L - 4 bytes were read into the buffer.
    Result TakeFrame();

    unsigned char* m_pBuf = nullptr;
    uint32_t m_uSize;
    bool m_bZeroFill;
    uint32_t m_uLength = 0;
    uint32_t m_uType = 0;
};

// The message data of an alarm information frame: the 860-byte host record followed by the
// pictures of its first dwPicNum entries, each entry's pPicBuffer aimed at its copy. The
// storage is kept from one message to the next, so that a channel of large pictures does not
// allocate (and fault in) a new buffer for every frame.
struct AlarmMessage {
    std::unique_ptr<char[]> storage;
    size_t capacity = 0;
    char* data = nullptr; // the last message, inside storage
    int length = 0;
};

// Fills *host (zeroed first) from a 756-byte network record. -1 when the record is shorter than
// 756 bytes or its length field is not 756. Picture pointers stay NULL.
int ConvertAlarmInfo(const unsigned char* net, size_t length, ALARM_INFO_RECORD* host);
// The whole message of an alarm record of `length` bytes (pictures included): -1 when the record
// is malformed (see ConvertAlarmInfo; a picture count above 6; pictures that run past the record)
// or memory runs out.
int BuildAlarmMessage(const unsigned char* record, size_t length, AlarmMessage* out);

// Fills *host (zeroed first) from a 368-byte network record: -1 when shorter or when its length
// field is not 368.
int ConvertTrafficInfo(const unsigned char* net, size_t length, TRAFFIC_INFO_RECORD* host);
// Copies the 24 bytes unchanged: -1 when the record is shorter.
int ConvertTrafficLightInfo(const unsigned char* net, size_t length, TRAFFIC_LIGHT_RECORD* host);

// Room for the data block of a fisheye record.
union FishDataBlock {
    FISH_STREAM_SWITCH stream;
    FISH_VALUE_PAIR values;
    int mode;
};
// Fills *record (zeroed first) and *block from a fisheye message of `length` bytes; the
// record's pData aims at *block. -1 when nothing is to be delivered: an unknown info type, a
// data length other than its type requires, a wrong inner size, or a message shorter than its
// 80-byte head and its data.
int ConvertFishInfo(const unsigned char* net, size_t length, FISH_INFO_RECORD* record, FishDataBlock* block);
