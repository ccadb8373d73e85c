// The library's time constants in one table, with their production values. Unit tests may
// shrink them through KvSetTimeForTest; nothing else changes them.
#pragma once

enum class KvTime : int {
    MessagePoolIdleMs,       // idle time of message pool workers beyond the first (10000)
    TransUnloadPauseMs,      // pause between the transport library's finalisation and unload (100)
    HttpErrorBodyWaitMs,     // one wait for the body of a failed device answer (1000)
    UpgradeConnectMs,        // connect time-out of upgrade and status requests (10000)
    UpgradeSendMs,           // send time-out of their request heads (15000)
    UpgradeEarlyAnswerMs,    // wait for an early refusal after an upgrade head (1000)
    UpgradeSendStepMs,       // one send step of firmware data (1000)
    UpgradeAnswerMs,         // wait for a status answer or an answer body (15000)
    UpgradeStatusIntervalMs, // pause between two status requests (1000)
    RtspDescribeWaitMs,      // RTSP transport: wait for the describe message after the start (10000)
    // Private streaming transport (play/SHttpStreamTrans.cpp):
    SHttpConnectMs,       // connect of the stream connection (10000)
    SHttpRequestMs,       // send of the open request and wait for the response head (15000)
    SHttpReplyWaitMs,     // one wait for a status reply or head part during the opening (5000)
    SHttpCmdReplyWaitMs,  // one wait for the conversion or start-play reply (3000)
    SHttpHeadWaitMs,      // wait for the stream head to be stored (5000)
    SHttpLiveRecvMs,      // one live data read; 30 in a row without data end the stream (2000)
    SHttpPlaybackRecvMs,  // one playback data read; 10 in a row without data end it (3000)
    SHttpHeartBeatMs,     // interval of the heartbeat (3000)
    SHttpHeartBeatSendMs, // one send step of a heartbeat (1000)
    SHttpCmdSendMs,       // one send step of a playback command (5000)
    VoiceConnectMs,       // voice talk: connect time-out of its requests and channels (10000)
    VoiceSendMs,          // voice talk: send time-out of request heads (15000)
    VoiceAnswerMs,        // voice talk: wait for an answer head (15000)
    VoiceStepMs,          // voice talk: one send step or one receive wait on a channel (200)
    VoiceUnitFinishMs,    // voice talk: time to finish a framed unit already partly sent (1000)
    // Alarm channel, alarm stream and fisheye listener:
    ChannelConnectMs,      // connect of a channel's request (10000)
    ChannelSendMs,         // send of a channel's request (15000)
    ChannelHeadMs,         // wait for a channel's response head (15000)
    ChannelReconnectMs,    // wait before each reconnection attempt (15000)
    AlarmChanReadWaitMs,   // one read wait of an alarm channel frame (5000)
    AlarmChanRetryPauseMs, // pause after a failed length read of an alarm channel (10)
    FishReadWaitMs,        // one read wait of a fisheye listener frame (15000)
    AlarmTransReadWaitMs,  // one read wait of an alarm stream piece (15000)
    // Downloads and uploads.
    DownloadPieceBytes,   // size after which a download goes on in its next piece (2^30)
    UploadEarlyAnswerMs,  // wait for an early refusal between an upload's head and body (1000)
    UploadAnswerWaitMs,   // wait for an upload's answer, and for each send and read step (15000)
    UploadStatusPeriodMs, // period of an asynchronous upload's status requests (1000)
    // Play streams (play/KorvantisStream.cpp):
    StreamReconnectMs, // wait before each reopen of a lost live stream (15000)
    StreamCtrlPollMs,  // pass interval of the playback control thread (10)
    // Later layers add their constants here, each with its value in Timeouts.cpp.
    Count
};

int KvGetTime(KvTime which);
void KvSetTimeForTest(KvTime which, int value);
void KvResetTimesForTest();
