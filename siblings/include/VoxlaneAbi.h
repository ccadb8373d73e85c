/* The binary interface of the audio intercom library libVoxlane.so (functions VOXIO_*),
 * shared by the library's adapter and by our stand-in so that the two cannot drift, and the
 * three records that pass between the library and voice talk.
 *
 * Every function answers 1 for success and anything else for failure; the error code of a
 * handle (or of the last call without one, for an unknown handle) is read with
 * VOXIO_GetLastError(handle). Capture and play handles are signed 32-bit, 0 or more when valid.
 * Sound cards are numbered from 1. User values are pointer-sized.
 *
 * The capture callback runs on a thread of the library's, once per captured frame, between
 * VOXIO_StartCapture and the return of VOXIO_StopCapture (or VOXIO_ReleaseCaptureHandle); the
 * frame is valid only during the call.
 *
 * VOXIO_FUNCTIONS lists every function once as X(result, name without prefix, arguments), in
 * the order in which the adapter looks them up. */
#ifndef VOXLANE_ABI_H
#define VOXLANE_ABI_H

#include <stddef.h>
#include <stdint.h>

#define VOXIO_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the stand-in, read with VOXIO_GetLastError. */
enum {
    VOXIO_NOERROR = 0,
    VOXIO_ERR_PARAMETER = 601, /* an argument is absent or out of range */
    VOXIO_ERR_HANDLE = 602,    /* the handle is not a live handle of the right kind */
    VOXIO_ERR_ORDER = 603,     /* the call does not fit the handle's state */
    VOXIO_ERR_NO_CARD = 604,   /* no sound card of that number */
    VOXIO_ERR_RESOURCE = 605,  /* memory, a handle or a thread could not be obtained */
    VOXIO_ERR_SCRIPTED = 699   /* default code of a failure scripted through the test API */
};

/* Codec numbers of AUDIO_PARAM.codec, as this stand-in encodes and decodes them (FFmpeg's
 * libavcodec). Capture delivers one encoded frame per callback; playback takes the same byte
 * stream in pieces of any size.
 *   0  PCM, signed 16-bit little-endian, any rate (bit rate not used)
 *   1  G.711 A-law, 8 kHz, 64 kbit/s (any rate accepted)
 *   2  G.711 mu-law, 8 kHz, 64 kbit/s (any rate accepted)
 *   3  MPEG audio layer II, 16 kHz at 16 kbit/s (rates 16000, 22050, 24000, 32000, 44100, 48000)
 *   4  G.726 ADPCM, 8 kHz at 16 kbit/s (bits per sample = bit rate / sample rate, 2 to 5)
 *   5  G.722, 16 kHz, 64 kbit/s
 *   6  AAC LC, one ADTS frame (7-byte header, no CRC) per captured frame */
enum {
    VOXIO_CODEC_PCM = 0,
    VOXIO_CODEC_G711A = 1,
    VOXIO_CODEC_G711U = 2,
    VOXIO_CODEC_MP2 = 3,
    VOXIO_CODEC_G726 = 4,
    VOXIO_CODEC_G722 = 5,
    VOXIO_CODEC_AAC = 6
};

/* Audio format handed to capture and playback. */
typedef struct AUDIO_PARAM {
    uint16_t channels;
    uint16_t bitsPerSample; /* 16 */
    int32_t sampleRate;     /* Hz */
    int32_t bitRate;        /* bits per second */
    int32_t codec;
} AUDIO_PARAM;

/* One sound card, filled by VOXIO_GetOneSoundCardInfo and handed back unchanged to the two
 * create functions. */
typedef struct SOUND_CARD_INFO {
    int32_t cardNumber; /* 1 .. count */
    int32_t maxChannels;
    int32_t sampleRate; /* preferred rate in Hz */
    char name[128];     /* NUL-terminated */
    char driver[80];    /* NUL-terminated */
} SOUND_CARD_INFO;

/* One captured, encoded frame. */
typedef struct AUDIO_FRAME {
    unsigned char* data;
    int32_t length;
} AUDIO_FRAME;

typedef int(VOXIO_CALL* VOXIO_CAPTURE_CB)(AUDIO_FRAME* frame, void* user);

#define VOXIO_FUNCTIONS(X)                                                                                        \
    X(int, GetSoundCardNum, (int* count))                                                                         \
    X(int, GetOneSoundCardInfo, (int card, SOUND_CARD_INFO* info))                                                \
    X(int, CreateCaptureHandle, (int* handle, SOUND_CARD_INFO* info))                                             \
    X(int, StartCapture, (int handle))                                                                            \
    X(int, RegisterOutputDataCallBack, (int handle, VOXIO_CAPTURE_CB callback, void* user))                       \
    X(int, RegisterOutputDataCallBackEx, (int handle, AUDIO_PARAM* param, VOXIO_CAPTURE_CB callback, void* user)) \
    X(int, StopCapture, (int handle))                                                                             \
    X(int, ReleaseCaptureHandle, (int handle))                                                                    \
    X(int, CreatePlayHandle, (int* handle, SOUND_CARD_INFO* info))                                                \
    X(int, OpenStream, (int handle, int codec))                                                                   \
    X(int, OpenStreamEx, (int handle, AUDIO_PARAM* param))                                                        \
    X(int, InputStreamData, (int handle, const unsigned char* data, int length))                                  \
    X(int, StartPlay, (int handle))                                                                               \
    X(int, StopPlay, (int handle))                                                                                \
    X(int, ReleasePlayHandle, (int handle))                                                                       \
    X(int, GetLastError, (int handle))

/* One pointer type per function: PFN_VOXIO_<name>. */
#define VOXIO_DECLARE_PFN(ret, name, args) typedef ret(VOXIO_CALL* PFN_VOXIO_##name) args;
VOXIO_FUNCTIONS(VOXIO_DECLARE_PFN)
#undef VOXIO_DECLARE_PFN

#ifdef __cplusplus
}
static_assert(sizeof(AUDIO_PARAM) == 16, "AUDIO_PARAM layout");
static_assert(sizeof(SOUND_CARD_INFO) == 220, "SOUND_CARD_INFO is 220 bytes");
static_assert(offsetof(AUDIO_FRAME, length) == sizeof(void*), "AUDIO_FRAME layout");
#endif

#endif /* VOXLANE_ABI_H */
