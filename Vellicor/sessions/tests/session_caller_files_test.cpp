// What a client can make the service touch, end to end: the real Vellicor running as the
// administrator with Quenby.so beside it, a hand-held scanner played by vxsim, this process
// a client of the administrator, and vxclient run as another user (nobody, a member of
// the service group, which is nobody's own group here). A file the other user cannot read is never
// read for it: a DAT file (DEVICE_UPDATE_FIRMWARE), an archive (UPDATE_FIRMWARE_FROM_PLUGIN) and a
// tone (UPDATE_DECODE_TONE) get the status of a file that cannot be opened and nothing reaches the
// scanner, while the administrator's command of the same file still runs. An archive is unpacked
// only into the service's private folder: whatever another user planted in the shared temporary
// folder, or in the private folder's place, is never written through.
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "notification.h"
#include "opcodes.h"
#include "session_test_support.h"
#include "status_codes.h"

namespace {

using namespace sesstest;
using vxtest::Child;

// Hand-held scanners, one for each download of a test: a download keeps its scanner for
// a moment after its last event.
constexpr const char* kSerials[] = {"E2E-FILES-A", "E2E-FILES-B", "E2E-FILES-C"};
constexpr int kRecords = 12;
// The other user: nobody, whose group is the service group, so that it may use the
// service. The setting is read once per process, before anything reads it; the service
// inherits it.
constexpr uid_t kOtherUser = 65534;
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;
const std::vector<std::string> kAsOtherUser = {"--reuid=65534", "--regid=65534", "--clear-groups"};

struct Listener {
    IVellicor* client = nullptr;
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
};

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An archive as a scanner maker ships it: the DAT file and the metadata naming it.
void MakeArchive(const fs::path& archive, const std::string& dat) {
    const std::string metadata =
        "<?xml version=\"1.0\"?><metadata><files><firmware>FW.DAT</firmware></files></metadata>";
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] :
         {std::pair{"Metadata.xml", metadata}, std::pair{"FW.DAT", dat}}) {
        zip_fileinfo info{};
        ASSERT_EQ(
            zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6),
            ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// A wave file of one channel at 16 kHz, 16 bits a sample, with a few samples.
std::string WaveFile() {
    std::string w = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) w += static_cast<char>(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        w += static_cast<char>(v);
        w += static_cast<char>(v >> 8);
    };
    u32(36 + 8);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    w += "data";
    u32(8);
    w += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    return w;
}

class SessionCallerFiles : public SessionTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs the administrator";
        ASSERT_TRUE(kGroupSet);
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        // Another user may enter the machine root, as it may the default one.
        ASSERT_EQ(::chmod(plat::machine_root().c_str(), 0755), 0);
        m_files = plat::machine_path("e2e-files");
        ASSERT_EQ(::chmod(m_files.c_str(), 0755), 0);
        m_dat = m_files / "fw.dat";
        ASSERT_EQ(vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", m_dat.string(),
                                                             std::to_string(kRecords)}))
                      .code,
                  0);
        for (const char* serial : kSerials) {
            vxtest::Spawn spawn =
                vxtest::program(Exe("vxsim"), {"ibm-handheld", "--serial", serial});
            spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
            m_sims.push_back(std::make_unique<Child>(spawn));
            ASSERT_TRUE(m_sims.back()->started());
            ASSERT_TRUE(m_sims.back()->read_until("ready", kBound));
        }
        m_admin.client = OpenClient();
        ASSERT_NE(m_admin.client, nullptr);
        ASSERT_NE(Advise(m_admin.client, m_admin.sink.get()), 0u);
        ASSERT_EQ(Register(m_admin.client, {8}).status, 0);
        const Scanners listed = GetScanners(m_admin.client);
        ASSERT_EQ(listed.count, 3) << listed.xml;
        for (const char* serial : kSerials) {
            const std::size_t at = listed.xml.find("<serialnumber>" + std::string(serial) + "<");
            const std::size_t id = listed.xml.rfind("<scannerID>", at);
            ASSERT_NE(at, std::string::npos) << listed.xml;
            m_ids.push_back(std::stoi(listed.xml.substr(id + 11)));
        }
    }
    void TearDown() override {
        SessionTest::TearDown();
        for (auto& sim : m_sims) {
            sim->write("quit\n");
            EXPECT_EQ(sim->wait(), 0);
        }
    }
    std::vector<std::string> Plugins() const override {
        return {Exe("Quenby.so"), Exe("Brindle.so")};
    }
    // Every line the service logs, down to the reports it exchanges.
    std::string LogConfig() const override {
        std::string config = SessionTest::LogConfig();
        const std::string level = "key=\"log_level\" value=\"2\"";
        config.replace(config.find(level), level.size(), "key=\"log_level\" value=\"0\"");
        return config;
    }
    pid_t ServicePid() override { return RunningServicePid(); }

    // The request for a scanner (0 to 2) with a path.
    std::string PathRequest(const fs::path& path, std::size_t scanner = 0) const {
        return Request(m_ids[scanner], "<arg-string>" + path.string() + "</arg-string>");
    }
    // The status vxclient, run as the other user, prints for the command.
    LONG ExecAsOtherUser(LONG opcode, const std::string& in) {
        std::vector<std::string> args = kAsOtherUser;
        args.insert(args.end(), {Exe("vxclient"), "exec", std::to_string(opcode), in});
        const vxtest::Output out = vxtest::run(vxtest::program("/usr/bin/setpriv", args));
        std::smatch m;
        if (!std::regex_search(out.out, m, std::regex("status (-?[0-9]+)"))) {
            ADD_FAILURE() << "no status: " << out.out;
            return -1;
        }
        return std::stol(m[1].str());
    }
    // The firmware events of the administrator's client up to a session's end or error,
    // with the documents of the errors.
    std::vector<LONG> FirmwareEvents(std::vector<std::string>* errors = nullptr) {
        EXPECT_TRUE(m_admin.sink->WaitFor(1, [](const Event& e) {
            return e.id == DISPID_SCANRMDEVENT &&
                   (e.type == SCANNER_UF_SESS_END || e.type == SCANNER_UF_DL_ERROR);
        }));
        std::vector<LONG> types;
        for (const Event& e : m_admin.sink->Events(DISPID_SCANRMDEVENT)) {
            types.push_back(e.type);
            if (errors != nullptr && e.type == SCANNER_UF_DL_ERROR) errors->push_back(e.xml);
        }
        m_admin.sink->Clear();
        return types;
    }
    // The whole session: start, download start, progress, download end, session end.
    static bool WholeSession(const std::vector<LONG>& types) {
        return types.size() >= 5 && types[0] == SCANNER_UF_SESS_START &&
               types[1] == SCANNER_UF_DL_START && types[types.size() - 2] == SCANNER_UF_DL_END &&
               types.back() == SCANNER_UF_SESS_END;
    }
    // The firmware records a scanner has been sent so far: every line its simulator
    // logged before it answers a command sent now.
    std::size_t RecordsReceived(std::size_t scanner) {
        static int marks = 0;
        const std::string mark = "mark-" + std::to_string(++marks);
        Child& sim = *m_sims[scanner];
        EXPECT_TRUE(sim.write(mark + "\n"));
        EXPECT_TRUE(sim.read_until("unknown command " + mark, kBound));
        const std::string& seen = sim.seen();
        const std::regex flash("host: packet [0-9A-F]{2} [0-9A-F]{2} 64 ");
        return static_cast<std::size_t>(std::distance(
            std::sregex_iterator(seen.begin(), seen.end(), flash), std::sregex_iterator()));
    }

    std::vector<std::unique_ptr<Child>> m_sims;
    std::vector<int> m_ids;
    Listener m_admin;
    fs::path m_files;
    fs::path m_dat;
};

TEST_F(SessionCallerFiles, ADatFileTheClientCannotReadIsNeverSent) {
    ASSERT_EQ(::chmod(m_dat.c_str(), 0600), 0);
    EXPECT_EQ(ExecAsOtherUser(DEVICE_UPDATE_FIRMWARE, PathRequest(m_dat, 0)), 0);
    // The status of a file that cannot be opened, and nothing sent.
    std::vector<std::string> errors;
    EXPECT_EQ(FirmwareEvents(&errors), std::vector<LONG>{SCANNER_UF_DL_ERROR});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Element(errors[0], "status"), std::to_string(ERROR_FW_READ_FAILED_DATFILE))
        << errors[0];
    EXPECT_EQ(RecordsReceived(0), 0u);

    // The administrator's download of the same file runs to its end.
    EXPECT_EQ(Exec(m_admin.client, DEVICE_UPDATE_FIRMWARE, PathRequest(m_dat, 1)).status, 0);
    EXPECT_TRUE(WholeSession(FirmwareEvents()));
    EXPECT_GE(RecordsReceived(1), static_cast<std::size_t>(kRecords));

    // And one the other user may read runs for it.
    ASSERT_EQ(::chmod(m_dat.c_str(), 0644), 0);
    EXPECT_EQ(ExecAsOtherUser(DEVICE_UPDATE_FIRMWARE, PathRequest(m_dat, 2)), 0);
    EXPECT_TRUE(WholeSession(FirmwareEvents()));
    EXPECT_GE(RecordsReceived(2), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(RecordsReceived(0), 0u);
}

TEST_F(SessionCallerFiles, AnArchiveOrToneTheClientCannotReadIsRefused) {
    const fs::path archive = m_files / "fw.zip";
    MakeArchive(archive, ReadFile(m_dat));
    const fs::path tone = m_files / "tone.wav";
    WriteFile(tone, WaveFile());
    for (const fs::path& p : {archive, tone}) ASSERT_EQ(::chmod(p.c_str(), 0600), 0);

    EXPECT_EQ(ExecAsOtherUser(UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive)),
              ERROR_COMMAND_FAILED);
    EXPECT_EQ(ExecAsOtherUser(UPDATE_DECODE_TONE, PathRequest(tone)), ERROR_INVALID_ARG);
    EXPECT_EQ(RecordsReceived(0), 0u);
    EXPECT_TRUE(m_admin.sink->Events(DISPID_SCANRMDEVENT).empty());

    // The administrator's commands of the same files run.
    EXPECT_EQ(Exec(m_admin.client, UPDATE_DECODE_TONE, PathRequest(tone)).status, 0);
    EXPECT_EQ(Exec(m_admin.client, UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive)).status, 0);
    EXPECT_TRUE(WholeSession(FirmwareEvents()));

    // An archive the other user may read is unpacked by the service and downloaded from
    // its own folder.
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    EXPECT_EQ(ExecAsOtherUser(UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive, 1)), 0);
    EXPECT_TRUE(WholeSession(FirmwareEvents()));
    EXPECT_GE(RecordsReceived(1), static_cast<std::size_t>(kRecords));
}

TEST_F(SessionCallerFiles, ArchivesAreUnpackedOnlyIntoThePrivateFolder) {
    const fs::path archive = m_files / "fw.zip";
    MakeArchive(archive, ReadFile(m_dat));
    // Another user's doing in the shared temporary folder: "Vellicor" a link to a folder of
    // theirs, which the service never writes through.
    const fs::path shared = std::getenv("TMPDIR");
    const fs::path theirs = m_files / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ::chmod(shared.c_str(), 01777);
    fs::remove_all(shared / "Vellicor");
    fs::create_directory_symlink(theirs, shared / "Vellicor");

    EXPECT_EQ(Exec(m_admin.client, UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive)).status, 0);
    EXPECT_TRUE(WholeSession(FirmwareEvents()));
    EXPECT_TRUE(fs::is_empty(theirs));

    // The private folder's place taken by a link, or by a folder that is not ours, or one
    // open to others: nothing is unpacked there and the command fails.
    const fs::path temp = plat::machine_root() / "temp";
    fs::remove_all(temp);
    fs::create_directory_symlink(theirs, temp);
    EXPECT_EQ(Exec(m_admin.client, UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive)).status,
              ERROR_COMMAND_FAILED);
    EXPECT_TRUE(fs::is_empty(theirs));
    fs::remove(temp);
    for (const auto& [uid, mode] : {std::pair{kOtherUser, 0700}, std::pair{0u, 0755}}) {
        fs::create_directory(temp);
        ASSERT_EQ(::chown(temp.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(temp.c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(Exec(m_admin.client, UPDATE_FIRMWARE_FROM_PLUGIN, PathRequest(archive)).status,
                  ERROR_COMMAND_FAILED);
        EXPECT_TRUE(fs::is_empty(temp));
        fs::remove_all(temp);
    }
    EXPECT_GE(RecordsReceived(0), static_cast<std::size_t>(kRecords));  // the one download
    EXPECT_TRUE(m_admin.sink->Events(DISPID_SCANRMDEVENT).empty());
}

// vxclient run as another user: its exit code, standard output and error.
vxtest::Output VxclientAs(const std::vector<std::string>& who, const std::vector<std::string>& args,
                          const std::string& exe) {
    std::vector<std::string> all = who;
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    vxtest::Spawn spawn = vxtest::program("/usr/bin/setpriv", all);
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child child(spawn);
    vxtest::Output out;
    out.out = child.read_all();
    out.code = child.wait();
    return out;
}

const std::vector<std::string> kAsOutsider = {"--reuid=65534", "--regid=1", "--clear-groups"};

TEST_F(SessionCallerFiles, AMembersFirstClientIsToldOnlyTheAdministratorStartsTheService) {
    EndService();  // no service runs now
    const vxtest::Output first = VxclientAs(kAsOtherUser, {"scanners"}, Exe("vxclient"));
    EXPECT_EQ(first.code, 3) << first.out;
    EXPECT_NE(first.out.find("vxclient: the service is not running, and only the administrator "
                             "may start it"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("status 0"), std::string::npos) << first.out;
    EXPECT_EQ(RunningServicePid(), 0);
    // Once the administrator's client has started it, the member is served by it: the
    // whole list, not an empty one.
    ASSERT_NE(OpenClient(), nullptr);
    const vxtest::Output served = VxclientAs(kAsOtherUser, {"scanners"}, Exe("vxclient"));
    EXPECT_EQ(served.code, 0) << served.out;
    for (const char* serial : kSerials)
        EXPECT_NE(served.out.find(std::string("<serialnumber>") + serial + "<"), std::string::npos)
            << served.out;
}

TEST_F(SessionCallerFiles, AnOutsiderReadsNoFileOfTheRootThatHoldsALabelOrAPath) {
    // A label read by a MERAK scanner (whose plug-in logs each input report in hex) and a
    // path named, as the administrator's client.
    const std::string label = "LBL7Q";
    ASSERT_EQ(Register(m_admin.client, {1, 16}).status, 0);
    {
        vxtest::Spawn spawn = vxtest::program(Exe("vxsim"), {"merak", "--serial", "E2E-MERAK"});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        m_sims.push_back(std::make_unique<Child>(spawn));
        ASSERT_TRUE(m_sims.back()->read_until("ready", kBound));
    }
    ASSERT_TRUE(m_admin.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    ASSERT_TRUE(m_sims.back()->write("scan 3 " + label + "\n"));
    ASSERT_TRUE(
        m_admin.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    const fs::path named = m_files / "E2E-NAMED-PATH.dat";
    WriteFile(named, "not firmware");
    Exec(m_admin.client, DEVICE_UPDATE_FIRMWARE, PathRequest(named, 0));
    FirmwareEvents();
    EndService();     // its logs are complete
    std::string hex;  // as the log writes it
    for (unsigned char c : label) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x ", c);
        hex += two;
    }
    hex.pop_back();
    // What the administrator finds in the root's files: the service log holds them.
    std::string everything;
    for (const auto& entry : fs::recursive_directory_iterator(plat::machine_root())) {
        if (entry.is_regular_file() && entry.path().parent_path() != m_files)
            everything += ReadFile(entry.path());
    }
    EXPECT_NE(everything.find(hex), std::string::npos);
    EXPECT_NE(everything.find(named.string()), std::string::npos);

    // Every file the outsider can read under the root, but the test's own.
    const std::string script = "find '" + plat::machine_root().string() + "' -type f ! -path '" +
                               m_files.string() +
                               "/*' 2>/dev/null | while read -r f; do"
                               " cat \"$f\" 2>/dev/null && echo \"== $f\"; done; echo done";
    std::vector<std::string> args = kAsOutsider;
    args.insert(args.end(), {"/bin/sh", "-c", script});
    vxtest::Spawn spawn = vxtest::program("/usr/bin/setpriv", args);
    spawn.pipe_out = true;
    vxtest::Child outsider(spawn);
    const std::string read = outsider.read_all();
    EXPECT_EQ(outsider.wait(), 0);
    ASSERT_NE(read.find("done\n"), std::string::npos);
    for (const std::string& secret : {label, hex, named.string()})
        EXPECT_EQ(read.find(secret), std::string::npos) << secret << " in:\n"
                                                        << read.substr(0, 4000);
}

TEST_F(SessionCallerFiles, NoLockTheAdministratorWaitsOnCanBeHeldByAnotherUser) {
    const fs::path root = plat::machine_root();
    const std::string clsid = plat::guid_to_string(CLSID_Vellicor);
    const std::vector<fs::path> locks = {
        root / "devices" / ".bus.lock",
        root / "registry" / "machine.writer",
        root / "com" / "classes" / (clsid + ".lock"),
        root / "eventlog" / "Application.log.lock",
        root / "services" / ".lock",
        root / "sessions" / "lock",
    };
    std::string script = "for t in";
    for (const fs::path& l : locks) script += " '" + l.string() + "'";
    script +=
        "; do [ -e \"$t\" ] || continue; echo \"found $t\";"
        " flock -n -s \"$t\" true 2>/dev/null && echo \"held $t\"; done; echo done";
    for (const auto* who : {&kAsOtherUser, &kAsOutsider}) {
        std::vector<std::string> args = *who;
        args.insert(args.end(), {"/bin/sh", "-c", script});
        vxtest::Spawn spawn = vxtest::program("/usr/bin/setpriv", args);
        spawn.pipe_out = true;
        vxtest::Child attack(spawn);
        const std::string out = attack.read_all();
        EXPECT_EQ(attack.wait(), 0);
        EXPECT_NE(out.find("done\n"), std::string::npos);
        EXPECT_EQ(out.find("held "), std::string::npos) << out;
        // The locks every run of the service makes are there (for the member: the
        // outsider does not even enter the folders of two of them).
        for (std::size_t i = 0; i < (who == &kAsOtherUser ? 3 : 1); ++i)
            EXPECT_NE(out.find("found " + locks[i].string()), std::string::npos) << out;
    }
}

}  // namespace
