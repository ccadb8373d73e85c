/* first_hour: a newcomer's first hour with libKorvantis, as a host links it.
 *
 *   first_hour <device base URL> <RTSP URL> [output folder] [Base64 authorisation text]
 *
 *   1. starts the library (the sibling libraries are found beside libKorvantis.so);
 *   2. sends HTTP requests with XML to the device and prints its answers;
 *   3. opens a headless RTSP live view and counts the pictures of the display callback;
 *   4. writes a JPEG snapshot of the current picture;
 *   5. records 5 s of the live view into an MP4 file;
 *   6. stops the stream and shuts the library down.
 * The files go into the output folder (default: the current folder). Exit status 0 when every
 * step worked.
 *
 * Build against an installed tree:
 *   cc -std=c99 first_hour.c $(pkg-config --cflags --libs korvantis) -lpthread -o first_hour */
#define _POSIX_C_SOURCE 200809L
#include <Korvantis.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* What the display callback saw, read by main. */
static struct {
    pthread_mutex_t lock;
    long pictures;
    int width, height;
    int lastStamp;
    int meanLuma;
} g_view = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0};

/* Runs on a decoder thread. For an I420 picture buf holds the Y plane (width x height), then
 * the U and V planes ((width + 1) / 2 x (height + 1) / 2 each). */
static void KV_CALLBACK OnPicture(int handle, char* buf, int size, int width, int height, int stamp, int type,
                                  void* user)
{
    long sum = 0;
    int i;
    const int luma = width * height;
    (void)handle;
    (void)user;
    if (type != KV_DISPLAY_I420 || luma <= 0 || size < luma + 2 * ((width + 1) / 2) * ((height + 1) / 2))
        return;
    for (i = 0; i < luma; i += 64)
        sum += (unsigned char)buf[i];
    pthread_mutex_lock(&g_view.lock);
    ++g_view.pictures;
    g_view.width = width;
    g_view.height = height;
    g_view.lastStamp = stamp;
    g_view.meanLuma = (int)(sum / ((luma + 63) / 64));
    pthread_mutex_unlock(&g_view.lock);
}

static void KV_CALLBACK OnMessage(int handle, int code, void* user)
{
    (void)user;
    printf("   message %d for stream %d%s\n", code, handle,
           code == KV_MSG_PREVIEW_RECONNECT ? " (live stream lost, reconnecting)" : "");
}

static void Sleep(int ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static long Pictures(void)
{
    long n;
    pthread_mutex_lock(&g_view.lock);
    n = g_view.pictures;
    pthread_mutex_unlock(&g_view.lock);
    return n;
}

static long long FileSize(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

/* The text of the first <tag> element of an answer, or "?". */
static const char* Element(const char* xml, const char* tag, char* out, size_t size)
{
    char open[64];
    const char* start;
    const char* end;
    snprintf(open, sizeof open, "<%s>", tag);
    start = strstr(xml, open);
    end = start ? strchr(start + strlen(open), '<') : NULL;
    if (!start || !end || size == 0)
        return "?";
    start += strlen(open);
    snprintf(out, size, "%.*s", (int)(end - start), start);
    return out;
}

/* 2. One request on the caller's thread. The result is the status digits, then the body. */
static int Request(int method, const char* base, const char* path, const char* auth, const char* xml, const char* tag)
{
    static char result[KV_HTTP_RESULT_SIZE];
    char url[1024], value[256];
    int h;
    snprintf(url, sizeof url, "%s%s", base, path);
    h = KV_SendHttpSynRequest(method, url, auth, xml, 5000, result);
    if (h < 0) {
        printf("   %s: failed, error %d\n", path, KV_GetLastError());
        return -1;
    }
    printf("   %s %s: HTTP %.3s, %s %s\n", method == KV_HTTP_GET ? "GET" : "PUT", path, result, tag,
           Element(result + 3, tag, value, sizeof value));
    KV_StopHttpRequest(h);
    return strncmp(result, "200", 3) == 0 ? 0 : -1;
}

int main(int argc, char** argv)
{
    const char* base;
    const char* rtsp;
    const char* folder;
    const char* auth;
    char snapshot[1024], movie[1024];
    int failures = 0, h, i;

    if (argc < 3) {
        fprintf(stderr, "usage: %s <device base URL> <RTSP URL> [output folder] [auth]\n", argv[0]);
        return 2;
    }
    base = argv[1];
    rtsp = argv[2];
    folder = argc > 3 ? argv[3] : ".";
    auth = argc > 4 ? argv[4] : NULL;
    snprintf(snapshot, sizeof snapshot, "%s/snapshot.jpg", folder);
    snprintf(movie, sizeof movie, "%s/record.mp4", folder);
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* 1. Start-up. A sibling library that does not load leaves its code in the last error. */
    if (KV_InitLib(NULL) != 0) {
        printf("1. start-up failed, error %d\n", KV_GetLastError());
        return 1;
    }
    printf("1. library started (%s)\n", KV_GetLastError() == KV_ERROR_NONE ? "decoder, RTSP transport and audio loaded"
                                                                           : "a sibling library is missing");
    KV_SetMessageHandler(OnMessage, NULL);

    /* 2. HTTP requests with XML to the device. */
    printf("2. HTTP requests to %s\n", base);
    failures += Request(KV_HTTP_GET, base, "/api/System/deviceInfo", auth, NULL, "model") != 0;
    failures += Request(KV_HTTP_PUT, base, "/api/System/time", auth,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Time><timeMode>manual</timeMode></Time>\n",
                        "statusString") != 0;

    /* 3. A live view without a window: the pictures come through the display callback. */
    h = KV_Play(rtsp, auth, KV_RTSP_MODE_TCP, NULL, NULL, NULL, 0, NULL, NULL, -1);
    if (h < 0) {
        printf("3. live view of %s failed, error %d\n", rtsp, KV_GetLastError());
        KV_FiniLib();
        return 1;
    }
    KV_SetDisplayCallBack(h, OnPicture, NULL);
    for (i = 0; i < 100 && Pictures() < 25; ++i)
        Sleep(100);
    pthread_mutex_lock(&g_view.lock);
    printf("3. live view %d of %s: %ld pictures of %dx%d (I420), last stamp %d ms, mean luma %d\n", h, rtsp,
           g_view.pictures, g_view.width, g_view.height, g_view.lastStamp, g_view.meanLuma);
    pthread_mutex_unlock(&g_view.lock);
    failures += Pictures() == 0;

    /* 4. A snapshot of the current picture. */
    if (KV_JPEGCapture(h, snapshot) == 0) {
        printf("4. snapshot written: %s (%lld bytes)\n", snapshot, FileSize(snapshot));
    } else {
        printf("4. snapshot failed, error %d\n", KV_GetLastError());
        ++failures;
    }

    /* 5. A recording of 5 s. */
    if (KV_StartSave(h, movie, KV_RECORD_MP4) == 0) {
        Sleep(5000);
        printf("5. recorded 5 s: %u bytes so far\n", KV_GetRecordFileSize(h));
        if (KV_StopSave(h) != 0) {
            printf("   finishing the recording failed, error %d\n", KV_GetLastError());
            ++failures;
        }
        printf("   recording written: %s (%lld bytes)\n", movie, FileSize(movie));
    } else {
        printf("5. recording failed, error %d\n", KV_GetLastError());
        ++failures;
    }

    /* 6. Stop and shut down: streams first, then the library. */
    KV_Stop(h);
    KV_SetMessageHandler(NULL, NULL);
    KV_FiniLib();
    printf("6. stream stopped, library shut down; %ld pictures in all\n", Pictures());
    printf("files: %s, %s\n", snapshot, movie);
    printf("first_hour: %s\n", failures ? "FAILED" : "done");
    return failures ? 1 : 0;
}
