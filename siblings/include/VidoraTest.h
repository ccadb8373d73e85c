/* Test control of the decoding library stand-in libVidora.so. These exports are for tests
 * only: the library's adapter never binds them. Tests reach them with dlopen(RTLD_NOLOAD) on
 * the already loaded library and dlsym.
 *
 * Function names are given with or without the "Kinet_" prefix ("Play" or "Kinet_Play"). */
#ifndef VIDORA_TEST_H
#define VIDORA_TEST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VIDORA_TEST_PORT_STATE {
    int handedOut; /* the port is handed out by Kinet_GetPort */
    int open;      /* a stream is open on it */
    int playing;   /* between Kinet_Play and Kinet_Stop */
    int paused;
    int singleFrame; /* stepping with Kinet_OneByOne */
    int reverse;
    float speed;    /* 1.0 normal; doubled by Kinet_Fast, halved by Kinet_Slow */
    int inputEnded; /* (NULL, -1) was fed */
    int headKnown;  /* the head followed the stand-ins' layout */
    int bufferSize; /* the opened source buffer size */
    int bufferUsed; /* bytes waiting in it */
    long long framesShown;
    int width, height, frameRate;
    int fecEnabled;
    int subPorts; /* open fisheye sub-ports */
    int displayBuf, decodeFrameType, openMode, timerType, syncGroup;
    unsigned int volume;
    void* window;
    long long picturesShown; /* decoded pictures shown since the stream was opened */
    int decodeThreads;       /* libavcodec threads of the port's decoder; 0 before the first picture data */
    int codec;               /* KV_CODEC_* of the head (H.264 without one) */
    int form;                /* KV_FORM_* of the head */
    /* Values last set since the port was handed out: by private-data type 1, 2, 4, 8, 16, 32;
     * by sub-type 1, 2, 4, 8 of type 16 and 1, 2, 4 of type 32; the type-32 overlay flag. */
    int privateData[6];
    int privateDataEx16[4];
    int privateDataEx32[3];
    int overlayFlag32;
    int waiting;       /* frames in the source buffer and decoded pictures not shown yet */
    long long skipped; /* pictures a live stream dropped to get back to a short delay */
} VIDORA_TEST_PORT_STATE;

/* Frees every port (render threads joined), clears call counts and scripted results, and
 * goes back to the real clock. */
void VidoraTest_Reset(void);

/* The next `times` calls of the function (-1: every call until reset) do nothing, answer
 * `answer` and leave `errorCode` as the port's error code. 0 on success, -1 for an unknown name. */
int VidoraTest_ScriptResult(const char* name, int answer, int errorCode, int times);

/* How often the function was called since the last reset; -1 for an unknown name. */
int VidoraTest_CallCount(const char* name);

/* The integer arguments of the function's last call (pointers as their address), at most
 * `max` of them; answers how many the function takes, -1 for an unknown name. */
int VidoraTest_LastArgs(const char* name, long long* args, int max);

/* Fills the state of a port; -1 for a port outside 0..511 or a null record. */
int VidoraTest_GetPortState(int port, VIDORA_TEST_PORT_STATE* state);

/* Render threads that are running now. */
int VidoraTest_RenderThreads(void);
/* Waits until at most `count` render threads run: 1 when so, 0 after timeoutMs. */
int VidoraTest_WaitRenderThreads(int count, int timeoutMs);

/* With the manual clock, frames are paced by VidoraTest_AdvanceClock only, so rates can be
 * checked without timing. */
void VidoraTest_UseManualClock(int on);
void VidoraTest_AdvanceClock(int ms);

/* Waits until the port has shown at least `frames` frames since its stream was opened:
 * 1 when reached, 0 after timeoutMs. */
int VidoraTest_WaitFrames(int port, long long frames, int timeoutMs);

/* Waits until the port's render thread has nothing due at the current clock (all frames due
 * are shown, or there is nothing to show) and has decoded what it may of the data fed so far:
 * 1 when so, 0 after timeoutMs or when not playing. */
int VidoraTest_WaitIdle(int port, int timeoutMs);

/* The key bytes (keyLenBits / 8 of them, at most `max` copied), type and bit count of the last
 * Kinet_SetSecretKey that any port accepted; -1 when none did. Kept across VidoraTest_Reset. */
int VidoraTest_LastSecretKey(unsigned char* out, int max, int* keyType);

/* One fisheye sub-port as the stand-in keeps it, with the fisheye state of its port. */
typedef struct VIDORA_TEST_FEC_STATE {
    int outlineMode; /* the port's last Kinet_FEC_SetPTZOutLineShowMode */
    int currentPtz;  /* the port's current pan-tilt-zoom sub-port, -1 for none */
    int used;        /* the sub-port is handed out by Kinet_FEC_GetPort */
    int placement, correction;
    unsigned int param[26]; /* the last parameter record set on it */
    void* window;           /* Kinet_FEC_SetWnd */
    void* callback;         /* Kinet_FEC_SetCallBack: the callback's address and user value */
    void* user;
} VIDORA_TEST_FEC_STATE;

/* Fills the fisheye state of a sub-port (0 to KINET_MAX_SUBPORTS - 1) of a port; -1 for a port
 * or sub-port out of range or a null record. */
int VidoraTest_GetFecState(int port, int subPort, VIDORA_TEST_FEC_STATE* state);

/* Counting only (on != 0): every block fed to an open port is counted and dropped at once,
 * without buffering, decoding or showing, so a load run measures its feeder alone. Off again
 * after VidoraTest_Reset. */
void VidoraTest_CountOnly(int on);

typedef struct VIDORA_TEST_INPUT_COUNTS {
    long long blocks;    /* blocks taken (counted only, or into the source buffer) */
    long long bytes;     /* their bytes */
    long long refused;   /* calls refused because the source buffer was full */
    long long abandoned; /* refused blocks never offered again: the feeder dropped them */
} VIDORA_TEST_INPUT_COUNTS;

/* The input counts of every port since the last VidoraTest_Reset. */
void VidoraTest_GetInputCounts(VIDORA_TEST_INPUT_COUNTS* counts);

typedef struct VIDORA_TEST_INPUT_EVENT {
    long long ns; /* CLOCK_MONOTONIC when Kinet_InputData was called */
    int port;
    int length;
    unsigned char head[16]; /* the block's first bytes (as many as it has) */
} VIDORA_TEST_INPUT_EVENT;

/* Records the next `max` calls of Kinet_InputData on any port (0 stops recording); earlier
 * records are dropped. Reset stops it. */
void VidoraTest_TraceInput(int max);
/* Copies at most `max` records in call order and answers how many were copied; with a null
 * array, how many there are. */
int VidoraTest_GetInputTrace(VIDORA_TEST_INPUT_EVENT* events, int max);

#ifdef __cplusplus
}
#endif

#endif /* VIDORA_TEST_H */
