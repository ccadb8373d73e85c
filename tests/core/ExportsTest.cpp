// The dynamic symbols of libKorvantis.so are exactly the exports built so far, all KV_ names.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Every export of the finished library. Set built to true as each one lands.
struct Export {
    const char* name;
    bool built;
};
const Export kExports[] = {
    // start-up, shutdown, errors, messages
    {"KV_InitLib", true},
    {"KV_FiniLib", true},
    {"KV_GetLastError", true},
    {"KV_GetHTTPErrorInfo", true},
    {"KV_SetMessageHandler", true},
    // HTTP requests
    {"KV_SubmitHttpRequest", true},
    {"KV_SendHttpSynRequest", true},
    {"KV_StopHttpRequest", true},
    {"KV_SetHttpRequestCallBack", true},
    // play streams
    {"KV_Play", true},
    {"KV_ReversePlay", true},
    {"KV_Stop", true},
    {"KV_Pause", true},
    {"KV_Resume", true},
    {"KV_Fast", true},
    {"KV_Slow", true},
    {"KV_FrameForward", true},
    {"KV_ChangeRange", true},
    {"KV_RefreshPlay", true},
    {"KV_GetScale", true},
    {"KV_ResetPlayWnd", true},
    {"KV_GetPlayedTime", true},
    {"KV_GetOSDTime", true},
    // record and capture
    {"KV_StartSave", true},
    {"KV_SwitchFile", true},
    {"KV_StopSave", true},
    {"KV_GetRecordFileSize", true},
    {"KV_JPEGCapture", true},
    {"KV_BMPCapture", true},
    // sound
    {"KV_OpenSound", true},
    {"KV_CloseSound", true},
    {"KV_SetVolume", true},
    {"KV_GetVolume", true},
    // display
    {"KV_SetDisplayRegion", true},
    {"KV_GetPictureSize", true},
    {"KV_SetDisplayBuf", true},
    {"KV_SetDisplayCallBack", true},
    {"KV_RigisterDrawFun", true},
    {"KV_RegAdditionFun", true},
    {"KV_EnableIVS", true},
    {"KV_RenderPrivateDataEx", true},
    {"KV_SetOverlayPriInfoFlag", true},
    {"KV_SR_Rotate", true},
    // fisheye views
    {"KV_FEC_Play", true},
    {"KV_FEC_IsInFinshDraw", true},
    {"KV_FEC_SetFinshDraw", true},
    {"KV_FEC_GetParam", true},
    {"KV_FEC_UpDateParam", true},
    {"KV_FEC_TestScan", true},
    {"KV_FEC_PTZ2WindowEx", true},
    {"KV_FEC_CapturePIC", true},
    {"KV_FEC_SetDrawType", true},
    {"KV_FECRigisterDrawFun", true},
    // keys, tokens, network information
    {"KV_SetSecretKey", true},
    {"KV_Encrypt", true},
    {"KV_GetNetworkInfo", true},
    // downloads
    {"KV_StartDownload", true},
    {"KV_StartDownloadEx", true},
    {"KV_StopDownload", true},
    {"KV_GetDownloadStatus", true},
    {"KV_Download", true},
    // export, import, upload
    {"KV_ExportDeviceLog", true},
    {"KV_ExportReport", true},
    {"KV_ExportDeviceConfig", true},
    {"KV_ExportFile", true},
    {"KV_ImportDeviceConfig", true},
    {"KV_Upload", true},
    {"KV_GetIpcImportErrorInfo", true},
    {"KV_StartAsynUpload", true},
    {"KV_StopAsynUpload", true},
    {"KV_GetUploadErrorInfo", true},
    {"KV_SelfDecryptInfo", true},
    // firmware upgrade
    {"KV_StartUpgrade", true},
    {"KV_StopUpgrade", true},
    {"KV_UpgradeStatus", true},
    // channels
    {"KV_StartAlarmChan", true},
    {"KV_StopAlarmChan", true},
    {"KV_SetDVRMessageCallBack", true},
    {"KV_StartAlarmTrans", true},
    {"KV_StopAlarmTrans", true},
    {"KV_StartFishListener", true},
    {"KV_StopFishListener", true},
    {"KV_SetFishMsgCallBack", true},
    {"KV_StartVoiceTalk", true},
    {"KV_StopVoiceTalk", true},
};

// Defined dynamic symbols of the library, as nm lists them.
std::set<std::string> DynamicSymbols(const std::string& path)
{
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t last = text.rfind(' ');
        std::string name = last == std::string::npos ? text : text.substr(last + 1);
        // Version nodes of the dynamic section are not functions or data.
        size_t at = name.find('@');
        if (at != std::string::npos)
            name.erase(at);
        if (!name.empty())
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(Exports, TableHoldsTheEightyFiveDistinctNames)
{
    std::set<std::string> names;
    for (const Export& e : kExports) {
        EXPECT_EQ(std::string(e.name).rfind("KV_", 0), 0u) << e.name;
        names.insert(e.name);
    }
    EXPECT_EQ(names.size(), 85u);
    EXPECT_EQ(sizeof kExports / sizeof kExports[0], 85u);
}

TEST(Exports, LibraryExportsExactlyTheBuiltNames)
{
    std::set<std::string> expected;
    for (const Export& e : kExports)
        if (e.built)
            expected.insert(e.name);
    std::set<std::string> actual = DynamicSymbols(std::string(KV_LIB_DIR) + "/libKorvantis.so");
    ASSERT_FALSE(actual.empty()) << "nm found no symbols in " << KV_LIB_DIR << "/libKorvantis.so";
    for (const std::string& name : actual)
        EXPECT_EQ(name.rfind("KV_", 0), 0u) << "not an export of the library: " << name;
    EXPECT_EQ(actual, expected);
}

} // namespace
