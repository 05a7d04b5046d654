#include "service_test_support.h"
#include "support/child_process.h"

namespace {

using svctest::kLong;

vxtest::Output vxsc(std::vector<std::string> args) {
    return vxtest::run(vxtest::program(svctest::bin_dir() + "/vxsc", std::move(args)));
}

class VxSc : public svctest::Services {};

TEST_F(VxSc, InstallsStartsStopsQueriesAndDeletes) {
    installed_.push_back(u"vxt-tool");
    std::string image = "\"" + svctest::bin_dir() + "/vxstubsvc\"";
    struct Step {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;  // each must appear in the output
        DWORD wait_for = 0;              // state to wait for afterwards
    };
    const Step steps[] = {
        {{"create", "vxt-tool", "binPath=", image, "start=", "auto", "depend=", "RPCSS/vxt-none"},
         0,
         {"[SC] CreateService SUCCESS\n"}},
        {{"qc", "vxt-tool"},
         0,
         {"        START_TYPE         : 2   AUTO_START\n",
          "        BINARY_PATH_NAME   : " + image + "\n", "        DEPENDENCIES       : RPCSS\n",
          "                           : vxt-none\n"}},
        {{"query", "vxt-tool"}, 0, {"        STATE              : 1  STOPPED\n"}},
        {{"start", "vxt-tool", "first"},
         0,
         {"SERVICE_NAME: vxt-tool\n", "        PID                : "},
         SERVICE_RUNNING},
        {{"query"},
         0,
         {"SERVICE_NAME: vxt-tool\nDISPLAY_NAME: vxt-tool\n",
          "        STATE              : 4  RUNNING\n"
          "                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\n"}},
        {{"start", "vxt-tool"}, 1, {"[SC] StartService FAILED 1056:\n"}},
        {{"stop", "vxt-tool"},
         0,
         {"SERVICE_NAME: vxt-tool\n        TYPE               : 10  WIN32_OWN_PROCESS\n"},
         SERVICE_STOPPED},
        {{"stop", "vxt-tool"}, 1, {"[SC] ControlService FAILED 1062:\n"}},
        {{"delete", "vxt-tool"}, 0, {"[SC] DeleteService SUCCESS\n"}},
        {{"start", "vxt-tool"}, 1, {"[SC] OpenService FAILED 1060:\n"}},
        {{"create", "vxt-tool"}, 2, {"USAGE:\n"}},
    };
    for (const Step& s : steps) {
        vxtest::Output r = vxsc(s.args);
        EXPECT_EQ(r.code, s.code) << s.args[0] << "\n" << r.out;
        for (auto& l : s.lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        if (s.wait_for) {
            SC_HANDLE h = OpenServiceW(scm_, u"vxt-tool", SERVICE_QUERY_STATUS);
            ASSERT_NE(h, nullptr);
            EXPECT_TRUE(plat::wait_service_state(h, s.wait_for, kLong));
            CloseServiceHandle(h);
        }
    }
    EXPECT_EQ(svctest::events_of("vxt-tool").front(), "started args=first");
}

}  // namespace
