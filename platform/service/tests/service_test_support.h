// Helpers of the service tests: installing the stub service and cleaning up after it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"

namespace svctest {

constexpr DWORD kLong = 30000;

inline std::string bin_dir() {
    const char* d = std::getenv("VX_BIN_DIR");
    return d ? d : ".";
}

inline std::u16string stub_image() {
    return u"\"" + plat::to_utf16(bin_dir() + "/vxstubsvc") + u"\"";
}

inline SERVICE_STATUS_PROCESS status_of(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                     sizeof st, &needed));
    return st;
}

// The texts of the event log records of a source, oldest first.
// The first texts of the event log entries of source, from entry number from on.
inline std::vector<std::string> events_of(const std::string& source, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto log = plat::read_event_log();
    for (std::size_t i = from; i < log.size(); ++i) {
        const auto& r = log[i];
        if (r.source == source && !r.strings.empty()) out.push_back(r.strings.front());
    }
    return out;
}

inline bool process_ends(DWORD pid, DWORD timeout_ms = kLong) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return true;  // gone already
    pollfd p{fd, POLLIN, 0};
    bool ended = poll(&p, 1, static_cast<int>(timeout_ms)) == 1;
    close(fd);
    return ended;
}

// A manager handle, and the end of every service process a test left running.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        first_event_ = plat::read_event_log().size();
    }
    void TearDown() override {
        plat::set_time_scale(1);
        // The services a case installed go with it: the manager's records are the
        // process's root's, which the next case (or the next run of this one) uses.
        for (auto& name : installed_) {
            SC_HANDLE h = OpenServiceW(scm_, name.c_str(), SERVICE_QUERY_STATUS | DELETE);
            if (!h) continue;
            SERVICE_STATUS_PROCESS st = status_of(h);
            if (st.dwProcessId) {
                kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
                process_ends(st.dwProcessId);
            }
            DeleteService(h);
            CloseServiceHandle(h);
        }
        CloseServiceHandle(scm_);
    }

    SC_HANDLE install(const std::u16string& name, LPCWSTR dependencies = nullptr,
                      DWORD start = SERVICE_DEMAND_START, const std::u16string& image = {}) {
        installed_.push_back(name);
        return CreateServiceW(scm_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                              (image.empty() ? stub_image() : image).c_str(), nullptr, nullptr,
                              dependencies, nullptr, nullptr);
    }

    // The event log is the process's root's: a case reads what it added itself.
    std::vector<std::string> events_of(const std::string& source) const {
        return svctest::events_of(source, first_event_);
    }

    SC_HANDLE scm_ = nullptr;
    std::vector<std::u16string> installed_;
    std::size_t first_event_ = 0;
};

}  // namespace svctest
