// End to end: vxwmi against vxwmihost with the real Wexley.so, the real Vellicor program
// (started by Wexley's connection) with the IBM hand-held plug-in beside it, and a
// simulated scanner (vxsim ibm-handheld) on the device bus.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/io.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::milliseconds(60000);
constexpr const char* kScanner =
    R"(Tessel_BarcodeScanner.PartNumber="HH-1000",SerialNumber="VX-1")";
// A member of the service group: nobody, whose group is made the service group here. The
// setting is read once per process, before anything reads it; the host and the service
// inherit it.
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;
const std::vector<std::string> kAsMember = {"--reuid=65534", "--regid=65534", "--clear-groups"};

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
    vxtest::Output VxwmiAsMember(const std::vector<std::string>& args) {
        std::vector<std::string> all = kAsMember;
        all.push_back((bin / "vxwmi").string());
        all.insert(all.end(), args.begin(), args.end());
        return vxtest::run(vxtest::program("/usr/bin/setpriv", all));
    }
    // The firmware records the scanner has been sent so far: every line its simulator
    // logged before it answers a command sent now.
    std::size_t RecordsReceived() {
        static int marks = 0;
        const std::string mark = "mark-" + std::to_string(++marks);
        EXPECT_TRUE(sim->write(mark + "\n"));
        EXPECT_TRUE(sim->read_until("unknown command " + mark, kBound));
        const std::string& seen = sim->seen();
        const std::regex flash("host: packet [0-9A-F]{2} [0-9A-F]{2} 64 ");
        return static_cast<std::size_t>(std::distance(
            std::sregex_iterator(seen.begin(), seen.end(), flash), std::sregex_iterator()));
    }
    // The scanner's property, as vxwmi prints it.
    std::string Property(const std::string& name) {
        const vxtest::Output o = Vxwmi({"get", kScanner});
        std::smatch m;
        if (!std::regex_search(o.out, m, std::regex("\n  " + name + " = ([^\n]*)\n")))
            return "none: " + o.out;
        return m[1].str();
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

TEST_F(WmiEndToEnd, AFileAMemberCannotReadIsNeverSentThroughWmi) {
    ASSERT_TRUE(kGroupSet);
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs the administrator";
    // The member may enter the machine root and the folder of the files.
    ASSERT_EQ(::chmod(plat::machine_root().c_str(), 0755), 0);
    const fs::path files = plat::machine_path("e2e-files");
    fs::create_directories(files);
    ASSERT_EQ(::chmod(files.c_str(), 0755), 0);
    const fs::path dat = files / "fw.dat";
    constexpr int kRecords = 12;
    ASSERT_EQ(vxtest::run(vxtest::program((bin / "vxsim").string(),
                                          {"make-dat", dat.string(), std::to_string(kRecords)}))
                  .code,
              0);
    ASSERT_EQ(::chmod(dat.c_str(), 0600), 0);
    // Runs UpdateFirmware of path as the member or the administrator and follows the
    // update until an event holds until: the answer, and the events' lines.
    const auto update = [&](bool member, const fs::path& path, const std::string& until) {
        vxtest::Spawn spawn =
            vxtest::program((bin / "vxwmi").string(), {"watch", "WexleyFirmwareUpdateEvent"});
        spawn.pipe_out = spawn.pipe_err = true;
        vxtest::Child watcher(spawn);
        EXPECT_TRUE(watcher.read_until("watching", kBound));
        const std::vector<std::string> args = {"call", kScanner, "UpdateFirmware",
                                               "filePath=" + path.string()};
        const vxtest::Output o = member ? VxwmiAsMember(args) : Vxwmi(args);
        EXPECT_TRUE(watcher.read_until(until, kBound)) << watcher.seen();
        ::kill(watcher.pid(), SIGINT);
        EXPECT_EQ(watcher.wait(kBound), 0);
        return std::pair{o, watcher.seen()};
    };

    // A file only the administrator may read, and one that does not exist, answer the
    // member alike, as a file that cannot be opened, and nothing reaches the scanner.
    for (const fs::path& path : {dat, files / "none.dat"}) {
        const auto [o, events] = update(true, path, " Type=100 ");
        EXPECT_EQ(o.code, 0) << path << ": " << o.out;
        EXPECT_EQ(o.out, "ReturnValue = 0\n") << path;
        EXPECT_NE(events.find("<status>502</status></sess_info>\" PartNumber=\"HH-1000\" "
                              "SerialNumber=\"VX-1\" Type=100 Status=106 "),
                  std::string::npos)
            << events;
        EXPECT_EQ(events.find(" Type=1 "), std::string::npos) << events;
        EXPECT_EQ(Property("FirmwareUpdateStatusCode"), "106") << path;
        EXPECT_EQ(Property("FirmwareUpdateStatus"), "\"Failed\"") << path;
    }
    EXPECT_EQ(RecordsReceived(), 0u);

    // The administrator's update of the same file reaches the scanner.
    const auto [o, events] = update(false, dat, "<sess_end>");
    EXPECT_EQ(o.out, "ReturnValue = 0\n") << o.out;
    EXPECT_NE(events.find(" Type=1 Status=0 "), std::string::npos) << events;
    EXPECT_GE(RecordsReceived(), static_cast<std::size_t>(kRecords));
}

}  // namespace
