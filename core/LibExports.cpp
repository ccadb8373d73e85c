// Start-up, shutdown, error reporting and the message handler of the library.
#include "Korvantis.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/MessageCallBack.h"
#include "core/ModulePaths.h"
#include "play/TransUnitMgr.h"
#include "play/VidoraUnitMgr.h"
#include "runtime/OsaThread.h"
#include "session/AudioModule.h"

#include <openssl/ssl.h>

#include <atomic>

namespace {

// 1 between a successful KV_InitLib and the next KV_FiniLib.
std::atomic<int> g_bLibInitialized{0};

// The three libraries every stream needs; their results are ignored, their codes stay in the
// last error. The conversion library is loaded only around each recording or conversion.
void LoadSiblingLibraries()
{
    GetTransUnitMgr()->LoadTransUnitLib(GetConduixPath());
    GetVidoraUnitMgr()->LoadVidoraLib();
    CAudioModule::GetInstance()->LoadAudioMdLib();
}

void UnloadSiblingLibraries()
{
    GetTransUnitMgr()->UnloadTransUnitLib();
    GetVidoraUnitMgr()->UnloadVidoraLib();
    CAudioModule::GetInstance()->UnloadVoxlaneLib();
}

} // namespace

extern "C" KV_API int KV_InitLib(const char* libFolder)
{
    return KvCallExport([&] {
        if (g_bLibInitialized.load() != 0) {
            SetSDKLastError(KV_ERROR_ORDER);
            return -1;
        }
        // A folder whose paths would not fit is refused before anything starts.
        if (CheckModuleFolder(libFolder) != 0) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        if (OSA_Init() != 0) {
            SetSDKLastError(KV_ERROR_INIT_RUNTIME);
            return -1;
        }
        // When this fails, the first posted message creates the pool.
        GetMessageCallBack()->CreateThreadPool();
        InitModulePaths(libFolder);
        LoadSiblingLibraries();
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        g_bLibInitialized.store(1);
        return 0;
    });
}

extern "C" KV_API int KV_FiniLib(void)
{
    return KvCallExport([&] {
        if (g_bLibInitialized.load() == 0)
            return -1;
        UnloadSiblingLibraries();
        GetMessageCallBack()->DestroyThreadPool();
        OSA_Fini();
        g_bLibInitialized.store(0);
        return 0;
    });
}

extern "C" KV_API int KV_GetLastError(void) { return GetSDKLastError(); }

extern "C" KV_API int KV_GetHTTPErrorInfo(char* buffer, int length)
{
    return KvCallExport([&] { return GetHTTPLastError(buffer, length); });
}

extern "C" KV_API int KV_SetMessageHandler(MSG_HANDLER handler, void* user)
{
    return KvCallExport([&] {
        GetMessageCallBack()->SetMessageHandler(handler, user);
        return 0;
    });
}
