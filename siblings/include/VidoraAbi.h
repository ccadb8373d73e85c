/* The binary interface of the decoding and display library libVidora.so (functions Kinet_*),
 * shared by the library's adapter and by our stand-in so that the two cannot drift.
 *
 * Every function answers non-zero for success and 0 for failure (Kinet_FEC_GetPort: exactly 1
 * for success), and keeps an error code per port that Kinet_GetLastError(port) reads; the
 * value getters answer their value. Arguments are 32-bit integers unless declared otherwise;
 * user values of callbacks are pointer-sized; window handles are void*.
 *
 * KINET_FUNCTIONS lists every function once as X(result, name without prefix, arguments).
 * Kinet_EnablePOS comes last: it is looked up, but nothing calls it and it may be absent. */
#ifndef VIDORA_ABI_H
#define VIDORA_ABI_H

#define KINET_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes kept per port (the stand-in's own numbering). */
enum {
    KINET_NOERROR = 0,
    KINET_ERR_PARAMETER = 1,      /* an argument is out of range or absent */
    KINET_ERR_ORDER = 2,          /* the call does not fit the port's state */
    KINET_ERR_PORT = 3,           /* the port is not handed out or out of range */
    KINET_ERR_NO_FREE_PORT = 4,   /* all 512 ports are in use */
    KINET_ERR_BUF_FULL = 11,      /* the source buffer cannot take the block now */
    KINET_ERR_ALLOC = 13,         /* memory ran out */
    KINET_ERR_NO_PICTURE = 15,    /* nothing has been fed that a picture could be drawn from */
    KINET_ERR_BUF_TOO_SMALL = 16, /* the caller's buffer cannot hold the picture */
    KINET_ERR_FILE = 17,          /* a file could not be written */
    KINET_ERR_SUBPORT = 18,       /* the fisheye sub-port is not open */
    KINET_ERR_SCRIPTED = 99       /* default code of a failure scripted through the test API */
};

enum { KINET_MAX_PORTS = 512, KINET_MAX_SUBPORTS = 32 };

/* Which values Kinet_GetBufferValue reports. */
enum {
    KINET_BUF_VALUE_SOURCE_FRAMES = 5, /* frames (or blocks) waiting in the source buffer */
    KINET_BUF_VALUE_DISPLAY_FRAMES = 6 /* decoded frames waiting to be shown */
};

/* Picture kinds of Kinet_FEC_Capture. */
enum { KINET_PICTURE_BMP = 0, KINET_PICTURE_JPEG = 1 };

/* Frame type passed to the display callback:
 *   KINET_DISPLAY_RAW   the bytes of a frame that holds no picture (data that does not decode),
 *                       with the head's picture size (0 x 0 when the head leaves it open);
 *   KINET_DISPLAY_I420  a decoded picture: its Y plane (width x height bytes), then its U and V
 *                       planes (ceil(width / 2) x ceil(height / 2) bytes each), without padding;
 *                       the time stamp is the picture's own, in milliseconds. */
enum { KINET_DISPLAY_RAW = 0, KINET_DISPLAY_I420 = 1 };

/* Record handed to the encrypt-type callback. The third word is 0 when the stream is
 * encrypted and no usable key has been set on the port. */
typedef struct KINET_ENCRYPT_INFO {
    int encryptType; /* encryption of the stream, from its head */
    int reserved1;
    int keyUsable; /* 1: a key is set; 0: no usable key */
    int reserved2;
} KINET_ENCRYPT_INFO;

/* Record handed to the additional-data callback for each shown frame. */
typedef struct KINET_ADDITION_DATA {
    int dataType;              /* the type given at registration */
    int length;                /* bytes at data */
    const unsigned char* data; /* the frame's bytes, valid during the call */
    unsigned int timeStamp;    /* the frame's time stamp in milliseconds */
    unsigned int reserved;
} KINET_ADDITION_DATA;

/* Fisheye view parameters: 26 words (104 bytes). Word 0 is an update mask; words 2, 3, 8
 * and 9 are the view values; word 10 a colour (used when its top byte is non-zero). */
typedef struct KINET_FEC_PARAM {
    unsigned int word[26];
} KINET_FEC_PARAM;

/* A point record of Kinet_FEC_PTZ2WindowEx, passed by value. */
typedef struct KINET_FEC_POINT {
    int x;
    int y;
} KINET_FEC_POINT;

/* Callbacks, all called on the library's render thread of the port. */
typedef void(KINET_CALL* KINET_DISPLAY_CB)(int port, char* buf, int size, int width, int height, int stamp, int type,
                                           void* reserved);
typedef void(KINET_CALL* KINET_DRAW_CB)(int port, void* dc, void* user);
typedef void(KINET_CALL* KINET_ADDITION_CB)(int port, const KINET_ADDITION_DATA* data, void* user);
typedef void(KINET_CALL* KINET_ENCRYPT_TYPE_CB)(int port, KINET_ENCRYPT_INFO* info, void* user, int reserved);
typedef void(KINET_CALL* KINET_FEC_DRAW_CB)(int subPort, void* dc, void* user);

#define KINET_FUNCTIONS(X)                                                                                      \
    X(int, GetPort, (int* port))                                                                                \
    X(int, FreePort, (int port))                                                                                \
    X(int, OpenStream, (int port, const unsigned char* head, int headLen, int bufSize))                         \
    X(int, CloseStream, (int port))                                                                             \
    X(int, SetStreamOpenMode, (int port, int mode))                                                             \
    X(int, SetTimerType, (int port, int timerType, int flag))                                                   \
    X(int, SetSecretKey, (int port, int keyType, const char* key, int keyLenBits))                              \
    X(int, SetEncryptTypeCallBack, (int port, int type, KINET_ENCRYPT_TYPE_CB cb, void* user))                  \
    X(int, SetDecodeEngineEx, (int port, int engine))                                                           \
    X(int, SR_SetConfig, (int port, int configType, void* config))                                              \
    X(int, SR_Rotate, (int port, int rotation))                                                                 \
    X(int, SetDisplayBuf, (int port, int count))                                                                \
    X(int, SetSycGroup, (int port, int group))                                                                  \
    X(int, Play, (int port, void* wnd))                                                                         \
    X(int, InputData, (int port, const unsigned char* data, int length))                                        \
    X(int, Stop, (int port))                                                                                    \
    X(int, Pause, (int port, int pause))                                                                        \
    X(int, Fast, (int port))                                                                                    \
    X(int, Slow, (int port))                                                                                    \
    X(int, OneByOne, (int port))                                                                                \
    X(int, ReversePlay, (int port))                                                                             \
    X(int, RefreshPlay, (int port))                                                                             \
    X(int, ResetSourceBuffer, (int port))                                                                       \
    X(int, SetDecodeFrameType, (int port, int frameType))                                                       \
    X(int, GetSourceBufferRemain, (int port))                                                                   \
    X(int, GetBufferValue, (int port, int which))                                                               \
    X(int, GetPlayedTime, (int port))                                                                           \
    X(unsigned int, GetSpecialData, (int port))                                                                 \
    X(int, PlaySound, (int port))                                                                               \
    X(int, StopSound, (void))                                                                                   \
    X(unsigned short, GetVolume, (int port))                                                                    \
    X(int, SetVolume, (int port, unsigned int volume))                                                          \
    X(int, GetJPEG, (int port, unsigned char* buf, int size, int* picSize))                                     \
    X(int, GetBMP, (int port, unsigned char* buf, int size, int* picSize))                                      \
    X(int, GetPictureSize, (int port, int* width, int* height))                                                 \
    X(int, SetVideoWindow, (int port, int region, void* wnd))                                                   \
    X(int, SetDisplayRegion, (int port, int a, int b, int c, int d))                                            \
    X(int, SetDisplayCallBack, (int port, KINET_DISPLAY_CB cb))                                                 \
    X(int, RigisterDrawFun, (int port, KINET_DRAW_CB cb, void* user))                                           \
    X(int, SetAdditionDataCallBack, (int port, int dataType, KINET_ADDITION_CB cb, void* user))                 \
    X(int, RenderPrivateData, (int port, int type, int value))                                                  \
    X(int, RenderPrivateDataEx, (int port, int type, int subType, int value))                                   \
    X(int, SetOverlayPriInfoFlag, (int port, int type, int value))                                              \
    X(int, GetLastError, (int port))                                                                            \
    X(int, FEC_Enable, (int port))                                                                              \
    X(int, FEC_Disable, (int port))                                                                             \
    X(int, FEC_GetPort, (int port, int* subPort, int placement, int correction))                                \
    X(int, FEC_DelPort, (int port, int subPort))                                                                \
    X(int, FEC_SetParam, (int port, int subPort, KINET_FEC_PARAM* param))                                       \
    X(int, FEC_GetParam, (int port, int subPort, KINET_FEC_PARAM* param))                                       \
    X(int, FEC_SetWnd, (int port, int subPort, void* wnd))                                                      \
    X(int, FEC_SetCallBack, (int port, int subPort, KINET_FEC_DRAW_CB cb, void* user))                          \
    X(int, FEC_GetCurrentPTZPort, (int port, int x, int y, int* subPort))                                       \
    X(int, FEC_SetCurrentPTZPort, (int port, int subPort))                                                      \
    X(int, FEC_SetPTZOutLineShowMode, (int port, int mode))                                                     \
    X(int, FEC_Capture, (int port, int subPort, int kind, const char* fileName))                                \
    X(int, FEC_Scan, (int port, int subPort, int a, int b, int c, int d))                                       \
    X(int, FEC_PTZ2WindowEx,                                                                                    \
      (int port, int subPort1, int subPort2, KINET_FEC_POINT p1, KINET_FEC_POINT p2, KINET_FEC_POINT p3, int a, \
       int b))                                                                                                  \
    X(int, EnablePOS, (int port, int enable))

/* One pointer type per function: PFN_Kinet_<name>. */
#define KINET_DECLARE_PFN(ret, name, args) typedef ret(KINET_CALL* PFN_Kinet_##name) args;
KINET_FUNCTIONS(KINET_DECLARE_PFN)
#undef KINET_DECLARE_PFN

#ifdef __cplusplus
}
#endif

#endif /* VIDORA_ABI_H */
