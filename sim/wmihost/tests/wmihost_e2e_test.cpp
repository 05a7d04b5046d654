// End to end: vxwmi against vxwmihost with the real Wexley.so, the real Vellicor program
// (started by Wexley's connection) with the IBM hand-held plug-in beside it, and a
// simulated scanner (vxsim ibm-handheld) on the device bus.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/io.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::milliseconds(60000);
constexpr const char* kScanner =
    R"(Tessel_BarcodeScanner.PartNumber="HH-1000",SerialNumber="VX-1")";

// The process running the program at exe, or 0.
pid_t ProcessOf(const fs::path& exe) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const fs::path link = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && link == exe)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

// Waits (bounded) for a process to end; true when it did.
bool WaitProcessEnd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // gone already
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(kBound.count())) == 1;
    close(fd);
    return ended;
}

class WmiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binDir = std::getenv("VX_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        bin = fs::path(binDir);
        // The service and its plug-in in a folder of the machine root, registered there.
        const fs::path base = plat::machine_path("svc");
        service = base / "bin";
        fs::create_directories(service);
        fs::copy_file(bin / "Vellicor", service / "Vellicor");
        fs::copy_file(bin / "Quenby.so", service / "Quenby.so");
        fs::create_directory_symlink(fs::canonical(bin / ".." / "lib"), base / "lib");
        std::ofstream(service / "vxlog_config.xml") << R"(<?xml version="1.0"?>
<log_configuration>
  <sinks>
    <sink type="rotating_logger_mt">
      <property key="log_path" value="."/>
      <property key="log_pattern" value="%l|%v"/>
      <property key="max_file_size" value="1048576"/>
      <property key="log_level" value="2"/>
    </sink>
  </sinks>
</log_configuration>
)";
        ASSERT_EQ(
            vxtest::run(vxtest::program((service / "Vellicor").string(), {"-RegServer"})).code, 0);
        vxtest::Spawn spawn = vxtest::program(
            (bin / "vxsim").string(), {"ibm-handheld", "--serial", "VX-1", "--model", "HH-1000"});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        sim = std::make_unique<vxtest::Child>(spawn);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(sim->read_until("ready", kBound));

        // The host started from a folder of its own: it finds Wexley.so and Wexley.mof
        // beside the program, wherever it runs from, and the provider writes its log into
        // the machine root's log folder, not there.
        const fs::path hostDir = plat::machine_path("wmihost");
        fs::create_directories(hostDir);
        vxtest::Spawn h = vxtest::program(
            "/bin/sh",
            {"-c", "cd '" + hostDir.string() + "' && exec '" + (bin / "vxwmihost").string() + "'"});
        h.pipe_out = h.pipe_err = true;
        host = std::make_unique<vxtest::Child>(h);
        ASSERT_TRUE(host->started());
        ASSERT_TRUE(host->read_until("ready", kBound)) << host->read_all(kBound);
    }
    void TearDown() override {
        if (host && host->started()) {
            ::kill(host->pid(), SIGTERM);
            const std::string said = host->read_all(kBound);
            EXPECT_EQ(host->wait(kBound), 0) << said;
        }
        // The host let go of the service's last object: the service ends.
        const pid_t servicePid = ProcessOf(fs::weakly_canonical(service / "Vellicor"));
        if (servicePid != 0) {
            EXPECT_TRUE(WaitProcessEnd(servicePid)) << "the service did not end";
        }
        if (sim && sim->started()) {
            sim->write("quit\n");
            sim->wait(kBound);
        }
        // The service's registration and the folders of the case go with it.
        if (!service.empty() && fs::exists(service / "Vellicor"))
            vxtest::run(vxtest::program((service / "Vellicor").string(), {"-UnregServer"}));
        std::error_code ec;
        fs::remove_all(plat::machine_path("svc"), ec);
        fs::remove_all(plat::machine_path("wmihost"), ec);
    }
    vxtest::Output Vxwmi(std::vector<std::string> args) {
        return vxtest::run(vxtest::program((bin / "vxwmi").string(), std::move(args)));
    }

    fs::path bin, service;
    std::unique_ptr<vxtest::Child> sim, host;
};

TEST_F(WmiEndToEnd, ScannerInstanceBeepAndDiscoveryEventThroughVxwmi) {
    // The scanner's instance with its properties.
    vxtest::Output o = Vxwmi({"list", "Tessel_BarcodeScanner"});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.out.rfind(std::string(kScanner) + "\n", 0), 0u) << o.out;
    for (const char* line : {"  PartNumber = \"HH-1000\"\n", "  SerialNumber = \"VX-1\"\n",
                             "  UPCA = TRUE\n", "  UPCE = FALSE\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << " in:\n" << o.out;
    EXPECT_EQ(o.out.find("  FirmwareVersion = NULL"), std::string::npos) << o.out;
    o = Vxwmi({"get", kScanner});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("  SerialNumber = \"VX-1\"\n"), std::string::npos) << o.out;

    // A client that does not allow impersonation is refused; a scanner the service does not
    // have is no object.
    o = Vxwmi({"--impersonation", "identify", "get", kScanner});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("error: WBEM_E_ACCESS_DENIED (0x80041003)"), std::string::npos) << o.out;
    o = Vxwmi({"get", R"(Tessel_BarcodeScanner.PartNumber="HH-1000",SerialNumber="VX-9")"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("error: WBEM_E_INVALID_OBJECT_PATH (0x8004103A)"), std::string::npos)
        << o.out;

    // A method that beeps: attribute 6000 reaches the scanner.
    o = Vxwmi({"call", kScanner, "ControlBeeperLED", "beeperLEDCode=3"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.out, "ReturnValue = 0\n");
    EXPECT_TRUE(sim->read_until("17 70 58 03", kBound));  // 6000, type X, value 3

    // A discovery event when the scanner is unplugged.
    vxtest::Spawn spawn = vxtest::program((bin / "vxwmi").string(),
                                          {"watch", "WexleyDiscoveryEvent", "--count", "1"});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child watcher(spawn);
    ASSERT_TRUE(watcher.read_until("watching", kBound));
    sim->write("unplug\n");
    const std::string seen = watcher.read_all(kBound);
    EXPECT_EQ(watcher.wait(kBound), 0) << seen;
    EXPECT_NE(seen.find("WexleyDiscoveryEvent "), std::string::npos) << seen;
    EXPECT_NE(seen.find("PartNumber=\"HH-1000\" SerialNumber=\"VX-1\" Status=0"), std::string::npos)
        << seen;

    EXPECT_TRUE(fs::exists(plat::machine_path("log") / "wexley.log"));
    EXPECT_FALSE(fs::exists(plat::machine_path("wmihost") / "wexley.log"));
}

}  // namespace
