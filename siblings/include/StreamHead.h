/* The stream head and frame layout that our stand-ins and the device simulator use.
 *
 * For the library the head is opaque: it takes it from the device (private protocol: in the
 * replies to the open request; RTSP: 40 bytes as 80 hexadecimal digits in the describe
 * message; converted download: 40 bytes at the start of the body) and hands it unchanged to
 * the decoding and conversion libraries. Our stand-ins read it as follows.
 *
 * Stream head: the first 40 bytes of every head, all values little-endian:
 *   offset  size  field
 *        0     4  magic "KVSH" (bytes 4B 56 53 48)
 *        4     2  version, 1
 *        6     2  video codec: 1 H.264, 2 H.265, 3 MJPEG
 *        8     2  form of the data: KV_FORM_FRAMES (0) the frames below, KV_FORM_RTP (4) RTP
 *                 packets as the RTSP transport passes them on (the RTSP transport reads this
 *                 value: 4 there makes it send its parameter block in transfer modes 2 and 3)
 *       10     2  picture width in pixels, 16..4096, or 0: not known (the stream tells it)
 *       12     2  picture height in pixels, 16..4096, or 0: not known
 *       14     2  frame rate in frames per second, 1..1000, or 0: not known
 *       16     2  encryption: 0 none, 1 AES (the decoder then asks for a key)
 *       18     2  audio codec: 0 none
 *       20     4  audio sample rate in Hz (0 without audio)
 *       24     4  RTP clock rate of the video (RTP packets only; 0 otherwise)
 *       28     2  RTP payload type of the video (RTP packets only; 0 otherwise)
 *       30    10  reserved, 0
 * A private-protocol head may be longer; bytes after the first 40 are ignored. A head without
 * the magic is still accepted by the decoder stand-in, as H.264 frames of 352 x 288 at 25
 * frames per second.
 *
 * The head is a hint: the picture size and the frame rate are the stream's own, read from its
 * parameter sets or its decoded pictures; a head that leaves them at 0 is valid.
 *
 * Data in the frame form: a sequence of frames, each a 20-byte frame head and its payload, for
 * H.264 and H.265 one access unit in Annex B form (start codes before each NAL unit), in decode
 * order:
 *   offset  size  field
 *        0     4  magic "KVFR" (bytes 4B 56 46 52)
 *        4     4  payload length in bytes (at most KV_FRAME_MAX_PAYLOAD)
 *        8     4  presentation time stamp in milliseconds since the start of the stream
 *       12     4  on-screen time, packed: bits 31..26 year - 2000, 25..22 month, 21..17 day,
 *                 16..12 hour, 11..6 minute, 5..0 second; 0 when the frame carries none
 *       16     4  decode time stamp in milliseconds, on the clock of the presentation time
 *                 stamp and never after it; equal to it in a stream without reordered (B)
 *                 frames. Decode time stamps rise from frame to frame.
 * Frames may be split over data blocks or share one. Data that does not follow this layout
 * is still played: then each block counts as one frame. */
#ifndef KV_STREAM_HEAD_H
#define KV_STREAM_HEAD_H

#include <stdint.h>
#include <string.h>

#define KV_STREAM_HEAD_SIZE 40
#define KV_STREAM_HEAD_MAGIC "KVSH"
#define KV_FRAME_HEAD_SIZE 20
#define KV_FRAME_MAGIC "KVFR"
#define KV_FRAME_MAX_PAYLOAD (16 * 1024 * 1024)

enum { KV_CODEC_H264 = 1, KV_CODEC_H265 = 2, KV_CODEC_MJPEG = 3 };
enum { KV_FORM_FRAMES = 0, KV_FORM_RTP = 4 };

typedef struct KV_STREAM_HEAD_INFO {
    int codec;
    int width;
    int height;
    int frameRate;
    int encrypt;
    int audioCodec;
    int audioRate;
    int form;        /* KV_FORM_FRAMES or KV_FORM_RTP */
    int clockRate;   /* RTP packets: the video's clock rate */
    int payloadType; /* RTP packets: the video's payload type */
} KV_STREAM_HEAD_INFO;

static inline uint32_t KvGetLe32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint16_t KvGetLe16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void KvPutLe32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
static inline void KvPutLe16(unsigned char* p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

/* Writes a 40-byte head. */
static inline void KvMakeStreamHead(unsigned char head[KV_STREAM_HEAD_SIZE], const KV_STREAM_HEAD_INFO* info)
{
    memset(head, 0, KV_STREAM_HEAD_SIZE);
    memcpy(head, KV_STREAM_HEAD_MAGIC, 4);
    KvPutLe16(head + 4, 1);
    KvPutLe16(head + 6, (uint16_t)info->codec);
    KvPutLe16(head + 8, (uint16_t)info->form);
    KvPutLe16(head + 10, (uint16_t)info->width);
    KvPutLe16(head + 12, (uint16_t)info->height);
    KvPutLe16(head + 14, (uint16_t)info->frameRate);
    KvPutLe16(head + 16, (uint16_t)info->encrypt);
    KvPutLe16(head + 18, (uint16_t)info->audioCodec);
    KvPutLe32(head + 20, (uint32_t)info->audioRate);
    KvPutLe32(head + 24, (uint32_t)info->clockRate);
    KvPutLe16(head + 28, (uint16_t)info->payloadType);
}

/* Reads a head of len bytes: 1 when it follows the layout with values in range, else 0 (info
 * is then left unchanged). */
static inline int KvParseStreamHead(const unsigned char* head, int len, KV_STREAM_HEAD_INFO* info)
{
    KV_STREAM_HEAD_INFO v;
    if (head == NULL || len < KV_STREAM_HEAD_SIZE || memcmp(head, KV_STREAM_HEAD_MAGIC, 4) != 0)
        return 0;
    v.codec = KvGetLe16(head + 6);
    v.form = KvGetLe16(head + 8) == KV_FORM_RTP ? KV_FORM_RTP : KV_FORM_FRAMES;
    v.width = KvGetLe16(head + 10);
    v.height = KvGetLe16(head + 12);
    v.frameRate = KvGetLe16(head + 14);
    v.encrypt = KvGetLe16(head + 16);
    v.audioCodec = KvGetLe16(head + 18);
    v.audioRate = (int)KvGetLe32(head + 20);
    v.clockRate = (int)KvGetLe32(head + 24);
    v.payloadType = KvGetLe16(head + 28);
    /* 0 is "not known"; any other value must be in range. */
    if ((v.width != 0 && (v.width < 16 || v.width > 4096)) || (v.height != 0 && (v.height < 16 || v.height > 4096)) ||
        v.frameRate < 0 || v.frameRate > 1000)
        return 0;
    *info = v;
    return 1;
}

/* Writes a 20-byte frame head. */
static inline void KvMakeFrameHead(unsigned char fh[KV_FRAME_HEAD_SIZE], uint32_t payloadLen, uint32_t ptsMs,
                                   uint32_t osdTime, uint32_t dtsMs)
{
    memcpy(fh, KV_FRAME_MAGIC, 4);
    KvPutLe32(fh + 4, payloadLen);
    KvPutLe32(fh + 8, ptsMs);
    KvPutLe32(fh + 12, osdTime);
    KvPutLe32(fh + 16, dtsMs);
}

/* Packs an on-screen time (year 2000..2063). */
static inline uint32_t KvPackOsdTime(int year, int month, int day, int hour, int minute, int second)
{
    return ((uint32_t)(year - 2000) << 26) | ((uint32_t)month << 22) | ((uint32_t)day << 17) | ((uint32_t)hour << 12) |
           ((uint32_t)minute << 6) | (uint32_t)second;
}

#endif /* KV_STREAM_HEAD_H */
