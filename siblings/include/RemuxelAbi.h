/* The binary interface of the stream conversion library libRemuxel.so (functions RMXL_*),
 * shared by the library's adapter and by our stand-in so that the two cannot drift.
 *
 * Every function answers 0 for success and non-zero for failure. RMXL_Create stores a
 * conversion handle (pointer-sized, never null on success) through its first argument. The
 * output callback receives a record of the library's and the pointer-sized user value given at
 * registration; it is called only while RMXL_InputData runs (on the feeding thread) and never
 * after RMXL_Stop has returned.
 *
 * RMXL_FUNCTIONS lists every function once as X(result, name without prefix, arguments), in
 * the order in which the adapter looks them up. */
#ifndef REMUXEL_ABI_H
#define REMUXEL_ABI_H

#include <stddef.h>

#define RMXL_CALL

#ifdef __cplusplus
extern "C" {
#endif

typedef void* RMXL_HANDLE;

/* Error answers of the stand-in (any non-zero answer is a failure). */
enum {
    RMXL_OK = 0,
    RMXL_ERR_PARAMETER = 1, /* an argument is absent or out of range */
    RMXL_ERR_HANDLE = 2,    /* the handle is not one of this library's live handles */
    RMXL_ERR_ORDER = 3,     /* the call does not fit the conversion's state */
    RMXL_ERR_FILE = 4,      /* the output file cannot be opened or written */
    RMXL_ERR_ALLOC = 5,     /* memory ran out */
    RMXL_ERR_SCRIPTED = 99  /* a failure scripted through the test API */
};

/* Creation record: the stream head, its length (40), the container type, 0. */
typedef struct RMXL_CREATE_PARAM {
    const unsigned char* head;
    unsigned int headLength;
    int targetType;
    unsigned int reserved;
} RMXL_CREATE_PARAM;

/* Target types and the files the stand-in writes for them. An H.264 or H.265 stream in the
 * stand-ins' layout (StreamHead.h: frames, or RTP packets when the head says so) is written
 * without re-encoding into a container; each file begins at a key picture with the last
 * parameter sets seen ahead of it, and a file that got no key picture is removed when it is
 * finished:
 *   RMXL_TARGET_TS (1)        MPEG transport stream;
 *   RMXL_TARGET_RAW (4)       the elementary stream in Annex B form;
 *   every other type 0..15    MP4 (recordings; RMXL_TARGET_DOWNLOAD 5 is the converted download's
 *                             type), its index written when the file is finished (RMXL_Stop,
 *                             RMXL_ManualSwitch).
 * Any other data is written as it comes, after the 40 bytes of the stream head; a file that got
 * no block is removed. */
enum {
    RMXL_TARGET_PS = 0,
    RMXL_TARGET_TS = 1,
    RMXL_TARGET_MP4 = 2,
    RMXL_TARGET_AVI = 3,
    RMXL_TARGET_RAW = 4,
    RMXL_TARGET_DOWNLOAD = 5,
    RMXL_TARGET_MAX = 15
};

/* Output record: its second 32-bit word is the number of bytes output by this call: the bytes
 * written into the file (none: no call), or without a file the block itself. */
typedef struct RMXL_OUTPUT_DATA {
    unsigned int dataType;         /* 1: stream data */
    unsigned int length;           /* bytes output */
    const unsigned char* data;     /* the block when it is output as it came, else NULL; valid during the call */
    unsigned long long totalBytes; /* bytes written to the current file so far, head included */
} RMXL_OUTPUT_DATA;

typedef void(RMXL_CALL* RMXL_OUTPUT_CB)(RMXL_OUTPUT_DATA* output, void* user);

#define RMXL_FUNCTIONS(X)                                                                         \
    X(int, Create, (RMXL_HANDLE * handle, RMXL_CREATE_PARAM * param))                             \
    X(int, Start, (RMXL_HANDLE handle, void* reserved, const char* fileName))                     \
    X(int, RegisterOutputDataCallBack, (RMXL_HANDLE handle, RMXL_OUTPUT_CB callback, void* user)) \
    X(int, InputData, (RMXL_HANDLE handle, int dataType, const unsigned char* data, int length))  \
    X(int, Stop, (RMXL_HANDLE handle))                                                            \
    X(int, Release, (RMXL_HANDLE handle))                                                         \
    X(int, AutoSwitch, (RMXL_HANDLE handle, int mode, unsigned int value))                        \
    X(int, ManualSwitch, (RMXL_HANDLE handle, const char* fileName))

/* One pointer type per function: PFN_RMXL_<name>. */
#define RMXL_DECLARE_PFN(ret, name, args) typedef ret(RMXL_CALL* PFN_RMXL_##name) args;
RMXL_FUNCTIONS(RMXL_DECLARE_PFN)
#undef RMXL_DECLARE_PFN

#ifdef __cplusplus
}
static_assert(offsetof(RMXL_OUTPUT_DATA, length) == 4, "byte count in the second 32-bit word");
#endif

#endif /* REMUXEL_ABI_H */
