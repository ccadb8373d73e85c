// The process-wide session tables. Each is a class of its own over CSessionMgr that adds
// nothing; a handle of a session export is the index of its slot. The tables and the
// message manager are all defined in core/ProcessTables.cpp, in their construction order,
// after the play-stream table (play/PlayMgr.h).
#pragma once

#include "core/SessionMgr.h"

class CDownloadSession;
class CUpgrade;
class CAsynUploadSession;
class CVoiceTalkSession;
class CFishListenerSession;
class CAlarmChanSession;
class CHttpRequestSession;
class CAlarmTransSession;

class CDownloadMgr : public CSessionMgr<CDownloadSession, 64> {};
class CUpgradeMgr : public CSessionMgr<CUpgrade, 16> {};
class CAsynUploadMgr : public CSessionMgr<CAsynUploadSession, 64> {};
class CVoiceTalkMgr : public CSessionMgr<CVoiceTalkSession, 32> {};
class CFishListenerMgr : public CSessionMgr<CFishListenerSession, 32> {};
class CAlarmChanMgr : public CSessionMgr<CAlarmChanSession, 32> {};
class CHttpRequestMgr : public CSessionMgr<CHttpRequestSession, 32> {};
class CAlarmTransMgr : public CSessionMgr<CAlarmTransSession, 32> {};

extern CDownloadMgr g_DownloadMgr;
extern CUpgradeMgr g_UpgradeMgr;
extern CAsynUploadMgr g_AsynUploadMgr;
extern CVoiceTalkMgr g_VoiceTalkMgr;
extern CFishListenerMgr g_FishListenerMgr;
extern CAlarmChanMgr g_AlarmChanMgr;
extern CHttpRequestMgr g_HttpRequestMgr;
extern CAlarmTransMgr g_AlarmTransMgr;
