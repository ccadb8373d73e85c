/* kvdemo: a small host of libKorvantis.so. It loads the library at run time and walks
 * through what a host does with a device:
 *   1. a synchronous HTTP request (KV_SendHttpSynRequest), printing status and body;
 *   2. an asynchronous HTTP request (KV_SubmitHttpRequest), printing what the callback got;
 *   3. with a firmware package path, a firmware upgrade (KV_StartUpgrade), printing the progress;
 *   4. a device log exported as a text file and as a spreadsheet HTML table, and device
 *      information decrypted (KV_ExportDeviceLog, KV_SelfDecryptInfo);
 *   5. a voice talk of 3 s (KV_StartVoiceTalk), printing the bytes sent and received;
 *   6. an alarm channel (KV_StartAlarmChan), printing the alarm it receives;
 *   7. a download (KV_StartDownload) polled to its end, and an upload of the downloaded file
 *      (KV_Upload), printing sizes and the device's answer;
 *   8. a live view and a playback of the device's private stream (KV_Play without a window),
 *      and with an RTSP URL a live view over RTSP, printing the frames the display callback
 *      saw (count, picture size) and the stream messages;
 *   9. a recording of 5 s of the live stream (KV_StartSave) and a JPEG snapshot
 *      (KV_JPEGCapture), printing their paths and sizes.
 * Every file (logs, download, recording, snapshot) is written into $KV_DEMO_OUT when it is set,
 * else into a new folder under /tmp; the folder is kept and named at the end.
 *
 *   kvdemo <device base URL> [path of libKorvantis.so] [Base64 authorisation text] [package]
 *          [RTSP URL]
 *
 * Exit status 0 when every step got an answer. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Korvantis.h"

#ifndef KV_DEFAULT_LIB
#define KV_DEFAULT_LIB "libKorvantis.so"
#endif

/* The exports this host uses, bound by name; their types come from the public header. */
static struct {
    __typeof__(KV_InitLib)* InitLib;
    __typeof__(KV_FiniLib)* FiniLib;
    __typeof__(KV_GetLastError)* GetLastError;
    __typeof__(KV_SetHttpRequestCallBack)* SetHttpRequestCallBack;
    __typeof__(KV_SendHttpSynRequest)* SendHttpSynRequest;
    __typeof__(KV_SubmitHttpRequest)* SubmitHttpRequest;
    __typeof__(KV_StopHttpRequest)* StopHttpRequest;
    __typeof__(KV_StartUpgrade)* StartUpgrade;
    __typeof__(KV_StopUpgrade)* StopUpgrade;
    __typeof__(KV_UpgradeStatus)* UpgradeStatus;
    __typeof__(KV_SetMessageHandler)* SetMessageHandler;
    __typeof__(KV_Play)* Play;
    __typeof__(KV_Stop)* Stop;
    __typeof__(KV_SetDisplayCallBack)* SetDisplayCallBack;
    __typeof__(KV_GetPictureSize)* GetPictureSize;
    __typeof__(KV_StartVoiceTalk)* StartVoiceTalk;
    __typeof__(KV_StopVoiceTalk)* StopVoiceTalk;
} kv;

static int Bind(void* lib)
{
#define KV_BIND(name)                                                 \
    do {                                                              \
        *(void**)(&kv.name) = dlsym(lib, "KV_" #name);                \
        if (!kv.name) {                                               \
            fprintf(stderr, "kvdemo: export KV_%s missing\n", #name); \
            return -1;                                                \
        }                                                             \
    } while (0)
    KV_BIND(InitLib);
    KV_BIND(FiniLib);
    KV_BIND(GetLastError);
    KV_BIND(SetHttpRequestCallBack);
    KV_BIND(SendHttpSynRequest);
    KV_BIND(SubmitHttpRequest);
    KV_BIND(StopHttpRequest);
    KV_BIND(StartUpgrade);
    KV_BIND(StopUpgrade);
    KV_BIND(UpgradeStatus);
    KV_BIND(SetMessageHandler);
    KV_BIND(Play);
    KV_BIND(Stop);
    KV_BIND(SetDisplayCallBack);
    KV_BIND(GetPictureSize);
    KV_BIND(StartVoiceTalk);
    KV_BIND(StopVoiceTalk);
#undef KV_BIND
    return 0;
}

/* The asynchronous result, handed from the callback's thread to main. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond;
static int g_done;
static int g_asyncHandle = -1;
static int g_asyncLength;
static char* g_asyncData;

static void KV_CALLBACK OnHttpResult(int handle, char* data, int length, int reserved)
{
    (void)reserved;
    pthread_mutex_lock(&g_lock);
    g_asyncHandle = handle;
    g_asyncLength = length;
    g_asyncData = NULL;
    if (length > 0) {
        g_asyncData = (char*)malloc((size_t)length + 1);
        if (g_asyncData) {
            memcpy(g_asyncData, data, (size_t)length);
            g_asyncData[length] = '\0';
        }
    }
    g_done = 1;
    pthread_cond_signal(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

/* The folder that receives every file of the demo. */
static char g_out[512];

/* The start of a text on one line: its line ends dropped, "..." when it goes on. */
static const char* Shorten(const char* text, char* out, size_t size)
{
    size_t n = 0;
    const char* p = text;
    for (; *p && n + 4 < size; ++p)
        if (*p != '\r' && *p != '\n')
            out[n++] = *p;
    if (*p)
        memcpy(out + n, "...", 3), n += 3;
    out[n] = '\0';
    return out;
}

/* One line per answer: the status digits and the start of the body. */
static void PrintResult(const char* step, const char* data, int length)
{
    char head[96];
    if (length < 3) {
        printf("%s: no answer\n", step);
        return;
    }
    printf("%s: status %.3s, %d body bytes: %s\n", step, data, length - 3, Shorten(data + 3, head, sizeof head));
}

/* The upgrade states of KV_UpgradeStatus as words. */
static const char* UpgradeStateName(int state, int progress)
{
    static const char* const refusals[] = {"refused: 7030", "refused: 7008", "refused: 7003", "refused: 35",
                                           "refused: 7032", "refused: 7029", "refused: 7028", "refused"};
    if (state == 0)
        return progress == 100 ? "finished" : "upgrading";
    if (state == 1)
        return "failed";
    return state >= 2 && state <= 9 ? refusals[state - 2] : "unknown state";
}

static int WaitAsync(int seconds)
{
    struct timespec until;
    int rc = 0;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&g_lock);
    while (!g_done && rc == 0)
        rc = pthread_cond_timedwait(&g_cond, &g_lock, &until);
    rc = g_done ? 0 : -1;
    pthread_mutex_unlock(&g_lock);
    return rc;
}

/* Upgrades the device from a firmware package, printing each new progress figure. 0 when the
 * device took it (state 0, progress 100). */
static int Upgrade(const char* base, const char* auth, const char* package)
{
    char url[1024], statusUrl[1024];
    snprintf(url, sizeof url, "%s/api/System/updateFirmware", base);
    snprintf(statusUrl, sizeof statusUrl, "%s/api/System/upgradeStatus", base);
    int h = kv.StartUpgrade(url, statusUrl, auth, package, "SIM-1", 0);
    if (h < 0) {
        printf("upgrade failed to start, error %d\n", kv.GetLastError());
        return -1;
    }
    int state = 0, progress = 0, shown = -1;
    for (int i = 0; i < 300; ++i) {
        kv.UpgradeStatus(h, &state, &progress);
        if (progress != shown) {
            printf("upgrade: %s, %d%%\n", UpgradeStateName(state, progress), progress);
            shown = progress;
        }
        if (state != 0 || progress == 100)
            break;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    kv.StopUpgrade(h);
    printf("upgrade %s\n", UpgradeStateName(state, progress));
    return state == 0 && progress == 100 ? 0 : -1;
}

/* 4. A log search result as a device answers it, exported to both file forms in a temp folder,
 * and device information encrypted with the built-in key decrypted to Base64. */
static int DemoLogExport(void* lib)
{
    __typeof__(KV_ExportDeviceLog)* exportLog = (__typeof__(KV_ExportDeviceLog)*)dlsym(lib, "KV_ExportDeviceLog");
    __typeof__(KV_SelfDecryptInfo)* decrypt = (__typeof__(KV_SelfDecryptInfo)*)dlsym(lib, "KV_SelfDecryptInfo");
    __typeof__(KV_GetLastError)* lastError = (__typeof__(KV_GetLastError)*)dlsym(lib, "KV_GetLastError");
    if (!exportLog || !decrypt || !lastError) {
        fprintf(stderr, "kvdemo: log export exports missing\n");
        return 1;
    }
    const char* result = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<CMSearchResult><laLogTime>Time</laLogTime><laLogMajorType>Major</laLogMajorType>"
                         "<laLogMinorType>Minor</laLogMinorType><laLogChannel>Channel</laLogChannel>"
                         "<laLogRemoteUser>User</laLogRemoteUser><laLogRemoteIP>Address</laLogRemoteIP><matchList>"
                         "<searchMatchItem><LogTime>2026-12-29T10:00:00</LogTime><MajorType>Operation</MajorType>"
                         "<MinorType>Remote login</MinorType><ChannelId>1</ChannelId><UserName>admin</UserName>"
                         "<RemoteAddress>127.0.0.1</RemoteAddress></searchMatchItem>"
                         "<searchMatchItem><LogTime>2026-12-29T10:05:00</LogTime><MajorType>Alarm</MajorType>"
                         "<MinorType>Motion &amp; tamper</MinorType><ChannelId>2</ChannelId></searchMatchItem>"
                         "</matchList></CMSearchResult>";
    const char* dir = g_out;
    int failures = 0;
    const struct {
        int format;
        const char* name;
    } files[] = {{0, "log.txt"}, {1, "log.html"}};
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        char path[600];
        snprintf(path, sizeof path, "%s/%s", dir, files[i].name);
        if (exportLog(result, path, files[i].format) != 0) {
            printf("log export to %s failed, error %d\n", files[i].name, lastError());
            ++failures;
            continue;
        }
        FILE* f = fopen(path, "rb");
        long size = 0;
        if (f) {
            fseek(f, 0, SEEK_END);
            size = ftell(f);
            fclose(f);
        }
        printf("log exported to %s (%ld bytes)\n", path, size);
    }
    /* "kvdemo device info" under the built-in key and vector. */
    const char* info = "35b1e19903508dad95138fdd9a15aff9ba7d0c83eee77a670273a6bea24456d6";
    char text[700] = {0};
    int all = 0;
    if (decrypt(info, text, &all) != 0) {
        printf("device information: not decrypted\n");
        ++failures;
    } else {
        printf("device information (Base64): %s\n", text);
    }
    return failures;
}

/* Voice talk for 3 s in G.711 mu-law. The bytes sent are what the device says it received; the
 * bytes received are what the audio library's playback took (its test counter, when the audio
 * library beside libKorvantis.so offers one). */
static int VoiceTalk(const char* base, const char* auth, const char* libPath)
{
    char openUrl[1024], closeUrl[1024], audioUrl[1024], statsUrl[1024];
    snprintf(openUrl, sizeof openUrl, "%s/voice/open", base);
    snprintf(closeUrl, sizeof closeUrl, "%s/voice/close", base);
    snprintf(audioUrl, sizeof audioUrl, "%s/voice/audio", base);
    snprintf(statsUrl, sizeof statsUrl, "%s/voice/stats", base);
    int h = kv.StartVoiceTalk(openUrl, closeUrl, audioUrl, auth, 1, -1, -1, -1, -1);
    if (h < 0) {
        printf("voice talk failed to start, error %d\n", kv.GetLastError());
        return -1;
    }
    printf("voice talk %d started (G.711 mu-law, 8 kHz)\n", h);
    struct timespec talk = {3, 0};
    nanosleep(&talk, NULL);

    long long received = -1;
    char voxlane[1024];
    const char* slash = strrchr(libPath, '/');
    snprintf(voxlane, sizeof voxlane, "%.*slibVoxlane.so", slash ? (int)(slash - libPath + 1) : 0, libPath);
    void* audio = dlopen(voxlane, RTLD_NOW | RTLD_NOLOAD);
    if (audio != NULL) {
        long long (*played)(void) = NULL;
        *(void**)(&played) = dlsym(audio, "VoxlaneTest_PlayedBytes");
        if (played != NULL)
            received = played();
        dlclose(audio);
    }
    kv.StopVoiceTalk(h);

    static char result[KV_HTTP_RESULT_SIZE];
    long long sent = -1;
    int s = kv.SendHttpSynRequest(KV_HTTP_GET, statsUrl, auth, NULL, 5000, result);
    if (s >= 0) {
        const char* list = strstr(result, "\"sent\": [");
        if (list != NULL)
            sent = strtoll(list + 9, NULL, 10);
        kv.StopHttpRequest(s);
    }
    printf("voice talk: %lld bytes sent, %lld bytes received\n", sent, received);
    return sent > 0 && received > 0 ? 0 : -1;
}

/* ---- 6. alarm channel ---- */

/* The first alarm the DVR message callback received, handed to main. */
static struct {
    int got;
    int handle;
    ALARM_INFO_RECORD record;
    int length;
} g_alarm;

static int KV_CALLBACK OnDvrMessage(int command, int handle, char* data, int length)
{
    pthread_mutex_lock(&g_lock);
    if (command == KV_ALARM_INFO && !g_alarm.got && data && length >= (int)sizeof(ALARM_INFO_RECORD)) {
        memcpy(&g_alarm.record, data, sizeof g_alarm.record);
        g_alarm.handle = handle;
        g_alarm.length = length;
        g_alarm.got = 1;
        pthread_cond_signal(&g_cond);
    } else if (command != KV_ALARM_INFO) {
        printf("alarm channel %d: message %d\n", handle, command);
    }
    pthread_mutex_unlock(&g_lock);
    return 0;
}

/* Opens an alarm channel, prints the first alarm (type, time, pictures) and stops the channel.
 * 0 when an alarm arrived. */
static int DemoAlarmChannel(void* lib, const char* base, const char* auth)
{
    __typeof__(KV_SetDVRMessageCallBack)* setCallback;
    __typeof__(KV_StartAlarmChan)* start;
    __typeof__(KV_StopAlarmChan)* stop;
    *(void**)(&setCallback) = dlsym(lib, "KV_SetDVRMessageCallBack");
    *(void**)(&start) = dlsym(lib, "KV_StartAlarmChan");
    *(void**)(&stop) = dlsym(lib, "KV_StopAlarmChan");
    if (!setCallback || !start || !stop) {
        printf("alarm channel: exports missing\n");
        return 1;
    }
    char url[1024];
    snprintf(url, sizeof url, "%s/api/Event/alarmChannel", base);
    setCallback(OnDvrMessage);
    int h = start(url, auth, "<AlarmChannel><alarmPicture>true</alarmPicture></AlarmChannel>");
    if (h < 0) {
        printf("alarm channel failed to open, error %d\n", kv.GetLastError());
        setCallback(NULL);
        return 1;
    }
    struct timespec until;
    int rc = 0;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&g_lock);
    while (!g_alarm.got && rc == 0)
        rc = pthread_cond_timedwait(&g_cond, &g_lock, &until);
    int failed = !g_alarm.got;
    if (g_alarm.got) {
        const ALARM_INFO_RECORD* r = &g_alarm.record;
        printf("alarm channel %d: alarm type %u at %04u-%02u-%02u %02u:%02u:%02u.%03u, %u pictures", g_alarm.handle,
               r->dwAlarmType, (unsigned)r->wYear, r->byTime[0], r->byTime[1], r->byTime[2], r->byTime[3], r->byTime[4],
               (unsigned)r->wMilliSec, r->dwPicNum);
        for (unsigned i = 0; i < r->dwPicNum && i < KV_ALARM_MAX_PICTURES; ++i)
            printf("%s%u", i ? ", " : " (bytes: ", r->struPicInfo[i].dwPicLen);
        printf("%s, %d bytes of message\n", r->dwPicNum ? ")" : "", g_alarm.length);
    } else {
        printf("alarm channel %d: no alarm\n", h);
    }
    pthread_mutex_unlock(&g_lock);
    stop(h);
    setCallback(NULL);
    return failed;
}

/* ---- 7. download and upload ---- */

/* A download from the device into a temporary file, polled to its end, then an upload of
 * that file back to the device. Binds its own exports. Returns the number of failed steps. */
static int DemoTransfer(void* lib, const char* base, const char* auth)
{
    __typeof__(KV_StartDownload)* startDownload = (__typeof__(KV_StartDownload)*)dlsym(lib, "KV_StartDownload");
    __typeof__(KV_GetDownloadStatus)* downloadStatus = (__typeof__(KV_GetDownloadStatus)*)dlsym(lib,
                                                                                                "KV_GetDownloadStatus");
    __typeof__(KV_StopDownload)* stopDownload = (__typeof__(KV_StopDownload)*)dlsym(lib, "KV_StopDownload");
    __typeof__(KV_Upload)* upload = (__typeof__(KV_Upload)*)dlsym(lib, "KV_Upload");
    __typeof__(KV_GetIpcImportErrorInfo)* importInfo = (__typeof__(KV_GetIpcImportErrorInfo)*)dlsym(
        lib, "KV_GetIpcImportErrorInfo");
    if (!startDownload || !downloadStatus || !stopDownload || !upload || !importInfo) {
        printf("transfer: exports missing\n");
        return 1;
    }
    char url[1024], file[600];
    snprintf(file, sizeof file, "%s/download.bin", g_out);
    snprintf(url, sizeof url, "%s/demo/record.bin", base);
    int failures = 0;
    int state = 0, percent = 0;
    int h = startDownload(url, auth, file, NULL);
    if (h < 0) {
        printf("download failed to start, error %d\n", kv.GetLastError());
        ++failures;
    } else {
        for (int i = 0; i < 1000 && downloadStatus(h, &state, &percent) == 0 && state == 0 && percent < 100; ++i) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, NULL);
        }
        stopDownload(h);
        FILE* f = fopen(file, "rb");
        long size = -1;
        if (f) {
            fseek(f, 0, SEEK_END);
            size = ftell(f);
            fclose(f);
        }
        printf("download /demo/record.bin %s: %d%%, %ld bytes in %s\n",
               state == 0 ? (percent == 100 ? "finished" : "running") : "failed", percent, size, file);
        if (state != 0 || percent != 100)
            ++failures;
    }
    if (failures == 0) {
        static char answer[KV_IMPORT_ERROR_INFO_SIZE];
        snprintf(url, sizeof url, "%s/demo/upload", base);
        int r = upload(url, auth, file, NULL, 0);
        importInfo(answer);
        char head[96];
        printf("upload to /demo/upload %s, device answered: %s\n", r == 0 ? "accepted" : "refused",
               Shorten(answer, head, sizeof head));
        if (r != 0) {
            printf("upload error %d\n", kv.GetLastError());
            ++failures;
        }
    }
    return failures;
}

/* ---- 8. live view and playback ---- */

/* Pictures and messages of the stream being played. */
static long long g_frames;
static int g_width, g_height;

static void KV_CALLBACK OnPicture(int handle, char* buf, int size, int width, int height, int stamp, int type,
                                  void* user)
{
    (void)handle, (void)buf, (void)size, (void)stamp, (void)user;
    if (type != 1) /* decoded pictures only */
        return;
    pthread_mutex_lock(&g_lock);
    ++g_frames;
    g_width = width;
    g_height = height;
    pthread_mutex_unlock(&g_lock);
}

static void KV_CALLBACK OnStreamMessage(int handle, int code, void* user)
{
    (void)user;
    static const char* names[] = {"playback exception", "live stream reconnecting", "playback finished"};
    printf("  message %d (%s) for stream %d\n", code, code >= 0 && code <= 2 ? names[code] : "other", handle);
    fflush(stdout);
}

/* Plays a stream for a few seconds without a window and prints what the host saw. */
static int PlayFor(const char* what, const char* url, const char* start, const char* end, int seconds)
{
    pthread_mutex_lock(&g_lock);
    g_frames = 0;
    g_width = g_height = 0;
    pthread_mutex_unlock(&g_lock);
    int h = kv.Play(url, "", 0, NULL, start, end, 0, NULL, NULL, -1);
    if (h < 0) {
        printf("%s: KV_Play failed, error %d\n", what, kv.GetLastError());
        return -1;
    }
    kv.SetDisplayCallBack(h, OnPicture, NULL);
    for (int i = 0; i < seconds; ++i) {
        struct timespec one = {1, 0};
        nanosleep(&one, NULL);
        pthread_mutex_lock(&g_lock);
        printf("%s: stream %d, %lld frames, %dx%d\n", what, h, g_frames, g_width, g_height);
        pthread_mutex_unlock(&g_lock);
        fflush(stdout);
    }
    int w = 0, ht = 0;
    if (kv.GetPictureSize(h, &w, &ht) == 0)
        printf("%s: picture size %dx%d\n", what, w, ht);
    kv.Stop(h);
    pthread_mutex_lock(&g_lock);
    long long frames = g_frames;
    pthread_mutex_unlock(&g_lock);
    return frames > 0 ? 0 : -1;
}

static int PlayStreams(const char* base, const char* rtspUrl)
{
    char url[1024];
    int failures = 0;
    kv.SetMessageHandler(OnStreamMessage, NULL);
    snprintf(url, sizeof url, "%s/SDK/play/101/100", base);
    failures += PlayFor("live view", url, NULL, NULL, 3) != 0;
    snprintf(url, sizeof url, "%s/SDK/playback/101", base);
    failures += PlayFor("playback", url, "20200101T000000Z", "20200101T000010Z", 3) != 0;
    if (rtspUrl && rtspUrl[0])
        failures += PlayFor("rtsp live view", rtspUrl, NULL, NULL, 3) != 0;
    kv.SetMessageHandler(NULL, NULL);
    return failures;
}

/* ---- 9. recording and snapshot ---- */

static long long FileSize(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

/* Records 5 s of the live stream into an MP4 file and takes a JPEG snapshot. Binds its own
 * exports. Returns the number of failed steps. */
static int DemoRecordAndSnapshot(void* lib, const char* base)
{
    __typeof__(KV_StartSave)* startSave;
    __typeof__(KV_StopSave)* stopSave;
    __typeof__(KV_GetRecordFileSize)* recordSize;
    __typeof__(KV_JPEGCapture)* jpegCapture;
    *(void**)(&startSave) = dlsym(lib, "KV_StartSave");
    *(void**)(&stopSave) = dlsym(lib, "KV_StopSave");
    *(void**)(&recordSize) = dlsym(lib, "KV_GetRecordFileSize");
    *(void**)(&jpegCapture) = dlsym(lib, "KV_JPEGCapture");
    if (!startSave || !stopSave || !recordSize || !jpegCapture) {
        printf("recording: exports missing\n");
        return 1;
    }
    const char* folder = g_out;
    char url[1024], movie[600], snapshot[600];
    snprintf(url, sizeof url, "%s/SDK/play/101/100", base);
    snprintf(movie, sizeof movie, "%s/record.mp4", folder);
    snprintf(snapshot, sizeof snapshot, "%s/snapshot.jpg", folder);
    pthread_mutex_lock(&g_lock);
    g_frames = 0;
    pthread_mutex_unlock(&g_lock);
    int h = kv.Play(url, "", 0, NULL, NULL, NULL, 0, NULL, NULL, -1);
    if (h < 0) {
        printf("recording: KV_Play failed, error %d\n", kv.GetLastError());
        return 1;
    }
    kv.SetDisplayCallBack(h, OnPicture, NULL);
    int failures = 0;
    if (startSave(h, movie, 2) != 0) {
        printf("recording: KV_StartSave failed, error %d\n", kv.GetLastError());
        ++failures;
    } else {
        for (int i = 0; i < 5; ++i) {
            struct timespec one = {1, 0};
            nanosleep(&one, NULL);
            printf("recording: %u bytes\n", recordSize(h));
            fflush(stdout);
        }
        if (stopSave(h) != 0)
            ++failures;
        printf("recording: %s, %lld bytes\n", movie, FileSize(movie));
    }
    if (jpegCapture(h, snapshot) != 0) {
        printf("snapshot: KV_JPEGCapture failed, error %d\n", kv.GetLastError());
        ++failures;
    } else {
        printf("snapshot: %s, %lld bytes\n", snapshot, FileSize(snapshot));
    }
    kv.Stop(h);
    return failures + (FileSize(movie) <= 0) + (FileSize(snapshot) <= 0);
}

/* Fisheye sub-view draws seen, by window index. */
static int g_fecDraws[3];

static void KV_CALLBACK OnFecDraw(int subPort, void* dc, void* user)
{
    (void)subPort;
    (void)dc;
    pthread_mutex_lock(&g_lock);
    ++*(int*)user;
    pthread_mutex_unlock(&g_lock);
}

/* Plays the live stream with fisheye correction, opens three sub-views with a draw callback
 * each and prints what they drew in 2 s and the view the decoder holds. Binds its own exports.
 * Returns the number of failed steps. */
static int DemoFisheye(void* lib, const char* base)
{
    __typeof__(KV_FEC_Play)* fecPlay;
    __typeof__(KV_FEC_GetParam)* fecGetParam;
    __typeof__(KV_FECRigisterDrawFun)* fecDraw;
    *(void**)(&fecPlay) = dlsym(lib, "KV_FEC_Play");
    *(void**)(&fecGetParam) = dlsym(lib, "KV_FEC_GetParam");
    *(void**)(&fecDraw) = dlsym(lib, "KV_FECRigisterDrawFun");
    if (!fecPlay || !fecGetParam || !fecDraw) {
        printf("fisheye: exports missing\n");
        return 1;
    }
    char url[1024];
    snprintf(url, sizeof url, "%s/SDK/play/101/100", base);
    int h = kv.Play(url, "", 0, NULL, NULL, NULL, 1, NULL, NULL, -1);
    if (h < 0) {
        printf("fisheye: KV_Play failed, error %d\n", kv.GetLastError());
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        KV_FEC_PARAM view;
        memset(&view, 0, sizeof view);
        view.dwWord[2] = 100 * (i + 1);
        view.dwWord[3] = 50;
        int index = fecPlay(h, NULL, &view, 1, i + 1);
        if (index < 0 || fecDraw(h, index, OnFecDraw, &g_fecDraws[i]) != 0) {
            printf("fisheye: sub-view %d failed, error %d\n", i, kv.GetLastError());
            ++failures;
        }
    }
    struct timespec two = {2, 0};
    nanosleep(&two, NULL);
    for (int i = 0; i < 3; ++i) {
        KV_FEC_PARAM view;
        memset(&view, 0, sizeof view);
        if (fecGetParam(h, i, &view) != 0)
            ++failures;
        pthread_mutex_lock(&g_lock);
        const int draws = g_fecDraws[i];
        pthread_mutex_unlock(&g_lock);
        printf("fisheye: sub-view %d, view %u/%u, %d draws\n", i, view.dwWord[2], view.dwWord[3], draws);
    }
    kv.Stop(h);
    return failures;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <device base URL> [libKorvantis.so] [auth]\n", argv[0]);
        return 2;
    }
    const char* base = argv[1];
    const char* libPath = argc > 2 ? argv[2] : KV_DEFAULT_LIB;
    const char* auth = argc > 3 && argv[3][0] ? argv[3] : NULL;
    const char* package = argc > 4 && argv[4][0] ? argv[4] : NULL;
    const char* rtspUrl = argc > 5 ? argv[5] : NULL;

    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cond, &ca);

    const char* out = getenv("KV_DEMO_OUT");
    if (out && out[0]) {
        snprintf(g_out, sizeof g_out, "%s", out);
    } else {
        snprintf(g_out, sizeof g_out, "/tmp/kvdemo-XXXXXX");
        if (!mkdtemp(g_out)) {
            fprintf(stderr, "kvdemo: no folder for the files\n");
            return 1;
        }
    }

    void* lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "kvdemo: cannot load %s: %s\n", libPath, dlerror());
        return 1;
    }
    if (Bind(lib) != 0)
        return 1;
    if (kv.InitLib(NULL) != 0)
        fprintf(stderr, "kvdemo: KV_InitLib failed, error %d\n", kv.GetLastError());

    int failures = 0;
    char url[1024];
    static char result[KV_HTTP_RESULT_SIZE];

    /* 1. synchronous request */
    snprintf(url, sizeof url, "%s/api/System/deviceInfo", base);
    int h = kv.SendHttpSynRequest(KV_HTTP_GET, url, auth, NULL, 5000, result);
    if (h < 0) {
        printf("sync request failed, error %d\n", kv.GetLastError());
        ++failures;
    } else {
        PrintResult("sync GET /api/System/deviceInfo", result, (int)strlen(result));
        kv.StopHttpRequest(h);
    }

    /* 2. asynchronous request with an XML body */
    kv.SetHttpRequestCallBack(OnHttpResult);
    snprintf(url, sizeof url, "%s/api/System/time", base);
    const char* body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<Time><timeMode>manual</timeMode></Time>\n";
    h = kv.SubmitHttpRequest(KV_HTTP_PUT, url, auth, body, 5000);
    if (h < 0) {
        printf("async request failed to start, error %d\n", kv.GetLastError());
        ++failures;
    } else if (WaitAsync(15) != 0) {
        printf("async request: no callback\n");
        ++failures;
        kv.StopHttpRequest(h);
    } else {
        pthread_mutex_lock(&g_lock);
        printf("async callback for handle %d (submitted %d)\n", g_asyncHandle, h);
        PrintResult("async PUT /api/System/time", g_asyncData ? g_asyncData : "", g_asyncLength);
        if (g_asyncLength < 3)
            ++failures;
        free(g_asyncData);
        g_asyncData = NULL;
        pthread_mutex_unlock(&g_lock);
        kv.StopHttpRequest(h);
    }
    kv.SetHttpRequestCallBack(NULL);

    /* 3. firmware upgrade */
    if (package != NULL && Upgrade(base, auth, package) != 0)
        ++failures;

    /* 4. device log export and device information */
    failures += DemoLogExport(lib);

    /* 5. voice talk */
    if (VoiceTalk(base, auth, libPath) != 0)
        ++failures;

    /* 6. alarm channel */
    failures += DemoAlarmChannel(lib, base, auth);

    /* 7. download and upload */
    failures += DemoTransfer(lib, base, auth);

    /* 8. live view and playback */
    failures += PlayStreams(base, rtspUrl);

    /* 9. recording and snapshot */
    failures += DemoRecordAndSnapshot(lib, base);

    /* 10. fisheye views */
    failures += DemoFisheye(lib, base);

    kv.FiniLib();
    dlclose(lib);
    printf("kvdemo: files in %s\n", g_out);
    printf("kvdemo: %s\n", failures ? "FAILED" : "done");
    return failures ? 1 : 0;
}
