// The process-wide tables and the message manager, defined together so that they are built
// in this order when the library is loaded and destroyed in the reverse order at unload.
// The play-stream table belongs to play/, but it is built first, so it is defined here too.
#include "core/MessageCallBack.h"
#include "core/SessionTables.h"
#include "play/PlayMgr.h"

CPlayMgr g_PlayMgr;
CDownloadMgr g_DownloadMgr;
CUpgradeMgr g_UpgradeMgr;
CAsynUploadMgr g_AsynUploadMgr;
CVoiceTalkMgr g_VoiceTalkMgr;
CFishListenerMgr g_FishListenerMgr;
CAlarmChanMgr g_AlarmChanMgr;
CHttpRequestMgr g_HttpRequestMgr;
CAlarmTransMgr g_AlarmTransMgr;
CMessageCallBack g_MessageCallBack;

CMessageCallBack* GetMessageCallBack() { return &g_MessageCallBack; }
