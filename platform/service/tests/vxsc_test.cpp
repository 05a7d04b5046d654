#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "service_test_support.h"

extern char** environ;

namespace {

using svctest::kLong;

struct Result {
    int code = -1;
    std::string out;
};

Result vxsc(const std::vector<std::string>& args) {
    Result r;
    std::string exe = svctest::bin_dir() + "/vxsc";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> text{exe};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    close(out[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.code = WEXITSTATUS(status);
    }
    return r;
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
        {{"create", "vxt-tool"}, 1, {"USAGE:\n"}},
    };
    for (const Step& s : steps) {
        Result r = vxsc(s.args);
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
