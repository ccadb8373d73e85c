// One output file of the conversion stand-in: H.264 or H.265 access units written into a
// container by libavformat (stream copy). A file begins at a key picture, with the last
// parameter sets seen in the stream ahead of it, and holds a contiguous run of the stream's
// pictures. Presentation times come from the stream; decode times too when the stream gives
// them (frames), else they are derived from the presentation times in decode order (RTP). Its
// index is written when it is finished.
#pragma once

#include "MediaStream.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace remuxel {

// Once per load: silences FFmpeg's log output and keeps FFmpeg's libraries loaded for the rest
// of the process.
void PrepareFfmpeg();

// libavformat's muxer for a target type (see RemuxelAbi.h).
const char* MuxerFor(int targetType);

class MediaWriter {
public:
    // The head's picture size and frame rate stand in where the stream does not tell them.
    MediaWriter(kvmedia::Codec codec, int targetType, int headWidth, int headHeight, int frameRate);
    ~MediaWriter();
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    // Writes into the file, which the writer closes. Parameter sets seen before (a switch)
    // are kept for the new file.
    void Open(std::FILE* file);
    // One access unit in decode order with its presentation time and, when the stream gives
    // one, its decode time (milliseconds); false when writing failed.
    bool AccessUnit(const uint8_t* au, size_t n, uint32_t ptsMs, const uint32_t* dtsMs);
    // The stream broke (data lost, a new stream): what is held goes into the file, which goes on
    // at the next key picture.
    bool Break();
    // Writes what is held and the index and closes the file; false when that failed.
    bool Finish();
    // Bytes handed to the file so far.
    uint64_t FileBytes() const { return m_fileBytes; }

private:
    // An access unit held until its decode time is known; times in ms from the segment's key
    // picture.
    struct Unit {
        std::vector<uint8_t> au;
        int64_t pts, dts;
        bool haveDts, key;
    };

    static int WriteToFile(void* opaque, uint8_t* buf, int size);
    static int64_t SeekInFile(void* opaque, int64_t offset, int whence);
    bool Begin(const std::vector<uint8_t>& au);
    void KeepParameterSets(const uint8_t* au, size_t n);
    std::vector<uint8_t> WithParameterSets(const uint8_t* au, size_t n) const;
    void LearnReorder();
    void TrimTail();
    bool Drain(size_t keep);
    bool WriteUnit(const Unit& u);
    void NewSegment();
    // How far the file's first picture is shown after it is decoded (four intervals at the
    // head's rate): room for the decode times of the pictures after it, learnt later.
    int64_t Lead() const { return 4 * (1000 / m_rate); }
    void Close();

    kvmedia::Codec m_codec;
    int m_targetType, m_headWidth, m_headHeight, m_rate;
    std::FILE* m_file = nullptr;
    AVFormatContext* m_fmt = nullptr;
    AVIOContext* m_io = nullptr;
    AVStream* m_st = nullptr;
    bool m_failed = false;
    uint64_t m_fileBytes = 0;
    // The last parameter set of each NAL unit type, with its start code.
    std::map<int, std::vector<uint8_t>> m_sets;

    // A segment: from a key picture to the next break of the stream.
    bool m_waitKey = true;
    uint32_t m_segBase = 0;   // the key picture's presentation time as the stream gives it
    int64_t m_segMax = 0;     // latest presentation time of the segment
    int64_t m_segLastDts = 0; // latest decode time the stream gave
    std::deque<Unit> m_queue;
    size_t m_heldBytes = 0;
    std::multiset<int64_t> m_pool; // presentation times not yet taken as decode times
    int m_depth = -1;              // pictures shown before earlier-decoded ones; -1: not known
    int64_t m_step = 0;            // picture interval
    int64_t m_emitted = 0;         // units of the segment written
    int64_t m_taken = 0;           // presentation times taken from the pool
    int64_t m_lastTaken = 0;
    bool m_leadWritten = false; // the segment's first picture was written before the depth was known
    int64_t m_dtsLag = 0;       // what later decode times are moved back by then
    bool m_ownDts = true;       // the stream's decode times are used
    bool m_haveOffset = false;
    int64_t m_offset = 0; // segment time to file time

    // The file's last written times.
    bool m_wroteAny = false;
    int64_t m_lastDts = 0, m_maxPts = 0, m_lastStep = 40;
};

} // namespace remuxel
