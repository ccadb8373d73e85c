// The alarm channel's PUT through lighttpd with Digest authorisation: lighttpd checks the
// answer to its challenge and passes the channel on to the simulator, whose frames come back
// through it (chunked, as lighttpd frames a body of unknown length).
#include "common/Peers.h"
#include "common/SimFixture.h"
#include "session/ChannelSupport.h"

#include <gtest/gtest.h>

using namespace chantest;

namespace {

class ChannelsPeer : public SimFixture {};

TEST_F(ChannelsPeer, DigestOnTheAlarmChannelsPut)
{
    ASSERT_TRUE(sim->SetRoutes("[" + StreamRoute("/alarm") + "]"));
    kvpeers::LighttpdPeer lighttpd;
    ASSERT_TRUE(lighttpd.WriteFile("htdigest", kvpeers::LighttpdPeer::HtdigestLine("admin", "kv", "12345")));
    const std::string conf = lighttpd.DigestAuthConf("kv") +
                             "server.modules += ( \"mod_proxy\" )\n"
                             "server.stream-response-body = 2\n"
                             "proxy.server = ( \"\" => ( ( \"host\" => \"127.0.0.1\", \"port\" => " +
                             std::to_string(sim->HttpPort()) + " ) ) )\n";
    if (!lighttpd.Start(conf)) {
        if (lighttpd.Missing())
            GTEST_SKIP() << "lighttpd is not installed";
        FAIL() << lighttpd.Error() << lighttpd.Log();
    }
    Dvr().Clear();
    KV_SetDVRMessageCallBack(OnDvr);
    // Base64 of ":admin:12345": Digest with user admin, password 12345.
    const char* auth = "OmFkbWluOjEyMzQ1";
    EXPECT_EQ(KV_StartAlarmChan(lighttpd.Url("/alarm").c_str(), "Ondyb25nOnVzZXI=", "<A/>"), -1);
    EXPECT_EQ(KV_GetLastError(), 401);
    const int h = KV_StartAlarmChan(lighttpd.Url("/alarm").c_str(), auth, "<AlarmChannel/>");
    ASSERT_GE(h, 0) << KV_GetLastError() << lighttpd.Log();
    ASSERT_TRUE(WaitChannels(*sim, 1));
    const std::string req = sim->Request();
    EXPECT_EQ(req.rfind("PUT /alarm ", 0), 0u) << req;
    EXPECT_NE(req.find("<AlarmChannel/>"), std::string::npos);
    oracle::AlarmSpec alarm;
    alarm.seed = 4;
    alarm.pictures = {3000, 5};
    ASSERT_TRUE(Push(*sim, R"([{"kind":"keepalive"},{"kind":"alarm","seed":4,"pictures":[3000,5]},{"kind":"light"}])"));
    ASSERT_TRUE(Dvr().WaitFor(2, 5000));
    ExpectAlarm(Dvr().Snapshot()[0], alarm);
    EXPECT_EQ(Dvr().Snapshot()[1].command, KV_LANE_LIGHT_INFO);
    EXPECT_EQ(KV_StopAlarmChan(h), 0);
    KV_SetDVRMessageCallBack(nullptr);
}

} // namespace
