// End to end with the IBM hand-held transport: the real Vellicor with Quenby.so beside it,
// scanners simulated by vxsim programs, this process a client through COM, the service's
// unsolicited-events setting on. Cordless scanners joining and leaving a cradle of either
// management version give PnP events in order; firmware updates of a directly attached
// scanner and of a cradle, from a DAT file (DEVICE_UPDATE_FIRMWARE) and from an archive
// (UPDATE_FIRMWARE_FROM_PLUGIN), give their progress events to the end; a host-mode switch
// of a direct scanner makes it leave and come back as an OPOS scanner. A scanner silent at
// the start holds up no other, here and with Brindle.so and MERAK scanners.
#include <minizip/zip.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "notification.h"
#include "opcodes.h"
#include "scanner_session.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;
using vxtest::Child;

// The scanner id a scanner list gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

struct Listener {
    IVellicor* client = nullptr;
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
};

class SessionQuenby : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        EnableUnsolicitedEvents();  // before the service starts
    }
    std::vector<std::string> Plugins() const override { return {Exe("Quenby.so")}; }
    // The process among the machine root's COM servers that is not this one.
    pid_t ServicePid() override {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(plat::machine_root() / "com" / "servers", ec)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e.path().stem().c_str()));
            if (pid > 0 && pid != getpid()) return pid;
        }
        return 0;
    }

    // A simulated scanner of another process, on the bus when this returns.
    std::unique_ptr<Child> Sim(std::vector<std::string> args) {
        auto sim = StartSim(std::move(args));
        EXPECT_TRUE(sim);
        return sim;
    }
    Listener Listen(const std::vector<int>& groups) {
        Listener l;
        l.client = OpenClient();
        if (l.client == nullptr) return l;  // the failure is the caller's to see
        EXPECT_NE(Advise(l.client, l.sink.get()), 0u);
        EXPECT_EQ(Register(l.client, groups).status, 0);
        return l;
    }
    // Two simulated hand-helds on the bus, E2E-OK and E2E-MUTE, the second stopped (it
    // answers nothing) until the test continues it or the struct goes.
    struct SilentStart {
        std::unique_ptr<Child> answering, silent;
        SilentStart() = default;
        SilentStart(SilentStart&&) = default;
        ~SilentStart() {
            if (silent) ::kill(silent->pid(), SIGCONT);
        }
    };
    SilentStart StartWithOneSilent(const std::string& kind = "ibm-handheld") {
        SilentStart start;
        start.answering = Sim({kind, "--serial", "E2E-OK"});
        start.silent = Sim({kind, "--serial", "E2E-MUTE"});
        if (start.silent) {
            EXPECT_EQ(::kill(start.silent->pid(), SIGSTOP), 0);
        }
        return start;
    }
    // Two scanners of kind on the bus as the service starts, one silent: the one that
    // answers is in the first list, the silent one comes in by its attach once it answers.
    void ExpectTheSilentOneHoldsUpNoOne(const std::string& kind) {
        const SilentStart start = StartWithOneSilent(kind);
        ASSERT_TRUE(start.answering && start.silent);
        // The GUID comes of the USB serial number, whatever the scanner answers.
        auto listed = [](const std::string& xml, const std::string& guid) {
            return xml.find("<GUID>" + guid + "</GUID>") != std::string::npos;
        };
        Listener l = Listen({16});
        ASSERT_NE(l.client, nullptr);
        const Scanners before = GetScanners(l.client);
        EXPECT_TRUE(listed(before.xml, "E2E-OK")) << before.xml;
        EXPECT_FALSE(listed(before.xml, "E2E-MUTE")) << before.xml;

        ASSERT_EQ(::kill(start.silent->pid(), SIGCONT), 0);
        ASSERT_TRUE(l.sink->WaitFor(1, IsPnp));
        const Event attach = l.sink->Events(DISPID_PNPEVENT)[0];
        EXPECT_EQ(attach.type, 0);
        EXPECT_TRUE(listed(attach.xml, "E2E-MUTE")) << attach.xml;
        const Scanners after = GetScanners(l.client);
        EXPECT_TRUE(listed(after.xml, "E2E-OK")) << after.xml;
        EXPECT_TRUE(listed(after.xml, "E2E-MUTE")) << after.xml;
    }
    static bool IsPnp(const Event& e) { return e.id == DISPID_PNPEVENT; }
    static bool IsRmd(const Event& e) { return e.id == DISPID_SCANRMDEVENT; }
    // The firmware events of one session, waited for until its end (or an error).
    std::vector<LONG> Download(Listener& l, LONG opcode, int scanner, const std::string& file) {
        l.sink->Clear();
        const Result r =
            Exec(l.client, opcode, Request(scanner, "<arg-string>" + file + "</arg-string>"));
        EXPECT_EQ(r.status, 0) << r.xml;
        EXPECT_TRUE(l.sink->WaitFor(1, [](const Event& e) {
            return IsRmd(e) && (e.type == SCANNER_UF_SESS_END || e.type == SCANNER_UF_DL_ERROR);
        }));
        std::vector<LONG> types;
        for (const Event& e : l.sink->Events(DISPID_SCANRMDEVENT)) types.push_back(e.type);
        return types;
    }
    // Session start, download start, progress up to the total, download end, session end.
    static void ExpectWholeSession(const std::vector<LONG>& types) {
        ASSERT_GE(types.size(), 5u);
        EXPECT_EQ(types[0], SCANNER_UF_SESS_START);
        EXPECT_EQ(types[1], SCANNER_UF_DL_START);
        for (std::size_t i = 2; i + 2 < types.size(); ++i)
            EXPECT_EQ(types[i], SCANNER_UF_DL_PROGRESS) << i;
        EXPECT_EQ(types[types.size() - 2], SCANNER_UF_DL_END);
        EXPECT_EQ(types.back(), SCANNER_UF_SESS_END);
    }
};

TEST_F(SessionQuenby, CordlessScannersJoiningAndLeavingGivePnPEventsInOrder) {
    auto two = Sim({"ibm-cradle", "--serial", "E2E-R2", "--cordless", "1", "--rsm", "2"});
    auto three = Sim({"ibm-cradle", "--serial", "E2E-R3", "--cordless", "1", "--rsm", "3"});
    Listener l = Listen({16});
    const Scanners before = GetScanners(l.client);
    ASSERT_NE(IdOf(before.xml, "E2E-R2-C0"), -1) << before.xml;
    ASSERT_NE(IdOf(before.xml, "E2E-R3-C0"), -1) << before.xml;
    std::size_t seen = 0;
    for (const auto& [sim, serial] :
         {std::pair{two.get(), "E2E-R2"}, std::pair{three.get(), "E2E-R3"}}) {
        SCOPED_TRACE(serial);
        const std::string joined = std::string(serial) + "-N";
        ASSERT_TRUE(sim->write("join 4 " + joined + "\n"));
        ASSERT_TRUE(l.sink->WaitFor(++seen, IsPnp));
        ASSERT_TRUE(sim->write("leave 4\n"));
        ASSERT_TRUE(l.sink->WaitFor(++seen, IsPnp));
        const auto events = l.sink->Events(DISPID_PNPEVENT);
        const Event& attach = events[seen - 2];
        const Event& detach = events[seen - 1];
        EXPECT_EQ(attach.type, 0);
        EXPECT_EQ(Element(attach.xml, "status"), "1");
        EXPECT_NE(attach.xml.find("<serialnumber>" + joined + "</serialnumber>"), std::string::npos)
            << attach.xml;
        EXPECT_LT(attach.xml.find("<serialnumber>" + std::string(serial) + "</serialnumber>"),
                  attach.xml.find("<serialnumber>" + joined + "</serialnumber>"));
        EXPECT_EQ(detach.type, 1);
        EXPECT_NE(detach.xml.find("<serialnumber>" + joined + "</serialnumber>"), std::string::npos)
            << detach.xml;
    }
    EXPECT_EQ(l.sink->Events(DISPID_PNPEVENT).size(), 4u);
}

TEST_F(SessionQuenby, FirmwareUpdatesGiveTheirProgressEventsToTheEnd) {
    auto handheld = Sim({"ibm-handheld", "--serial", "E2E-HH"});
    auto cradle = Sim({"ibm-cradle", "--serial", "E2E-CR", "--cordless", "1"});
    const std::string dat = (plat::machine_path("e2e-fw") / "fw.dat").string();
    ASSERT_EQ(vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", dat, "60"})).code, 0);
    // An archive as a scanner maker ships it: the DAT file and the metadata naming it.
    const std::string archive = (plat::machine_path("e2e-fw") / "fw.zip").string();
    {
        std::ifstream in(dat, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string metadata =
            "<?xml version=\"1.0\"?><metadata><files><firmware>FW.DAT</firmware></files>"
            "</metadata>";
        zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zip, nullptr);
        for (const auto& [name, data] :
             {std::pair{"Metadata.xml", metadata}, std::pair{"FW.DAT", bytes}}) {
            zip_fileinfo info{};
            ASSERT_EQ(zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, 6),
                      ZIP_OK);
            ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())),
                      ZIP_OK);
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
        ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    }
    Listener l = Listen({8});
    const Scanners list = GetScanners(l.client);
    const int hh = IdOf(list.xml, "E2E-HH"), cr = IdOf(list.xml, "E2E-CR");
    ASSERT_NE(hh, -1) << list.xml;
    ASSERT_NE(cr, -1) << list.xml;
    // Each scanner takes one fresh download and one of a component it has by then, which
    // it skips; both sessions run to their end.
    const struct {
        const char* what;
        LONG opcode;
        int scanner;
        const std::string& file;
    } downloads[] = {
        {"an archive to the direct scanner", UPDATE_FIRMWARE_FROM_PLUGIN, hh, archive},
        {"a DAT file to the cradle", DEVICE_UPDATE_FIRMWARE, cr, dat},
        {"a DAT file to the direct scanner", DEVICE_UPDATE_FIRMWARE, hh, dat},
        {"an archive to the cradle", UPDATE_FIRMWARE_FROM_PLUGIN, cr, archive},
    };
    for (const auto& d : downloads) {
        SCOPED_TRACE(d.what);
        ExpectWholeSession(Download(l, d.opcode, d.scanner, d.file));
    }
    // The folders the service unpacked its archives into are gone again: each download
    // thread removes its folder after its last event, and ending the service joins them.
    // (The last thread's line can be written as the service's log ends, so the log is only
    // read for a removal that failed.)
    EndService();
    for (const std::string& line : Log())
        EXPECT_FALSE(line.starts_with("info|FU: Removing folder path ") &&
                     !line.ends_with(" returns 0"))
            << line;
    // The service's private temporary folder.
    const fs::path unpacked = plat::machine_root() / "temp" / "Vellicor";
    ASSERT_TRUE(fs::is_directory(unpacked));
    std::size_t folders = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(unpacked, ec)) folders += e.is_directory();
    EXPECT_EQ(folders, 0u);
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(SessionQuenby, HostModeSwitchMakesADirectScannerLeaveAndComeBack) {
    auto sim = Sim({"ibm-handheld", "--serial", "E2E-HM"});
    Listener l = Listen({16});
    const Scanners list = GetScanners(l.client);
    const int id = IdOf(list.xml, "E2E-HM");
    ASSERT_NE(id, -1) << list.xml;
    const Result r = Exec(l.client, DEVICE_SWITCH_HOST_MODE,
                          Request(id,
                                  "<arg-string>XUA-45001-8</arg-string><arg-bool>FALSE</arg-bool>"
                                  "<arg-bool>TRUE</arg-bool>"));
    EXPECT_EQ(r.status, 0) << r.xml;
    ASSERT_TRUE(l.sink->WaitFor(2, IsPnp));
    const auto events = l.sink->Events(DISPID_PNPEVENT);
    EXPECT_EQ(events[0].type, 1);  // it left
    EXPECT_NE(events[0].xml.find("E2E-HM"), std::string::npos) << events[0].xml;
    EXPECT_EQ(events[1].type, 0);  // and came back, in the OPOS host mode
    EXPECT_NE(events[1].xml.find("E2E-HM"), std::string::npos) << events[1].xml;
    const Scanners after = GetScanners(l.client);
    EXPECT_NE(after.xml.find("USBOPOS"), std::string::npos) << after.xml;
}

// A scanner that does not answer while the service starts holds up neither the start nor
// the other scanners: the first client is served with the list of those that answered, and
// the silent one comes in by its own attach once it answers.
TEST_F(SessionQuenby, AScannerSilentAtTheStartHoldsUpNoOneAndComesInOnceItAnswers) {
    ExpectTheSilentOneHoldsUpNoOne("ibm-handheld");
}

// The service ends when its last client goes while a scanner it left out of its list is
// still silent: nothing holds its end for that scanner, and the scanner is never announced.
TEST_F(SessionQuenby, TheServiceEndsWhileAScannerLeftOutIsStillSilent) {
    const SilentStart start = StartWithOneSilent();
    ASSERT_TRUE(start.answering && start.silent);
    Listener l = Listen({16});
    ASSERT_NE(l.client, nullptr);
    const Scanners list = GetScanners(l.client);
    EXPECT_EQ(list.xml.find("<GUID>E2E-MUTE</GUID>"), std::string::npos) << list.xml;
    // Its exchanges would take 10 s each to time out: the end waits for none of them.
    l.client = nullptr;
    const auto ending = std::chrono::steady_clock::now();
    EndService();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(10));
    bool leftOut = false;
    for (const std::string& line : Log())
        leftOut = leftOut || line.find("E2E-MUTE has not answered") != std::string::npos;
    EXPECT_TRUE(leftOut);
    EXPECT_TRUE(l.sink->Events(DISPID_PNPEVENT).empty());
}

// A cradle whose cordless scanner joined without telling the host (its events are off):
// the topology of the cradle (GET_DEVICE_TOPOLOGY_EX) refreshes its cascade and answers
// with what the refresh found, the refresh and its wait running with the device list free.
class SessionQuenbyRefresh : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"ibm-cradle", "--serial", "E2E-TR", "--cordless", "1"}};
    }
    std::vector<std::string> Plugins() const override { return {Exe("Quenby.so")}; }
    bool DeviceLogsRead() const override { return true; }
};

TEST_F(SessionQuenbyRefresh, TheCradlesTopologyShowsWhatItsRefreshFound) {
    const std::string marker = "taken-join";
    ASSERT_TRUE(Sim(0).write("join 1 E2E-TR-N\n" + marker + "\n"));
    ASSERT_TRUE(Sim(0).read_until("unknown command " + marker + " ", kBound));
    ASSERT_NE(Id("E2E-TR"), -1) << m_listed;
    const Result topology = Exec(m_client, GET_DEVICE_TOPOLOGY_EX, Request(Id("E2E-TR")));
    EXPECT_EQ(topology.status, 0);
    EXPECT_NE(topology.xml.find("<serialnumber>E2E-TR-N</serialnumber>"), std::string::npos)
        << topology.xml;
    EXPECT_NE(topology.xml.find("<serialnumber>E2E-TR-C0</serialnumber>"), std::string::npos)
        << topology.xml;
    // The listener heard of the new scanner too.
    EXPECT_TRUE(m_sink->WaitFor(1, [](const Event& e) {
        return e.id == DISPID_PNPEVENT && e.xml.find("E2E-TR-N") != std::string::npos;
    }));
}

// The same with MERAK scanners, whose image interfaces are opened too: the silent one's
// holds up neither the other scanner's preparation nor the start beyond its bound.
class SessionMerakStart : public SessionQuenby {
protected:
    std::vector<std::string> Plugins() const override { return {Exe("Brindle.so")}; }
};

TEST_F(SessionMerakStart, AScannerSilentAtTheStartHoldsUpNoOneAndComesInOnceItAnswers) {
    ExpectTheSilentOneHoldsUpNoOne("merak");
}

// A MERAK scanner that comes back while another one, whose image interface is joined, has
// stopped answering: its open looks for its image interface among those no scanner on the
// bus holds, so the silent scanner's interface holds up neither its attach nor its images.
// The service's waits pass twenty times slower: an open of the silent scanner's interface
// would hold the attach for 100 s, beyond the test's bound.
TEST_F(SessionMerakStart, AScannerArrivingBesideASilentOneIsNotHeldUpByItsImageInterface) {
    SilentStart start;  // stopped later, continued at the end
    start.answering = Sim({"merak", "--serial", "E2E-OK"});
    start.silent = Sim({"merak", "--serial", "E2E-MUTE"});
    ASSERT_TRUE(start.answering && start.silent);
    setenv("PLATFORM_TIME_SCALE", "20", 1);
    Listener l = Listen({2, 16});
    unsetenv("PLATFORM_TIME_SCALE");
    ASSERT_NE(l.client, nullptr);
    const Scanners before = GetScanners(l.client);
    ASSERT_NE(before.xml.find("<GUID>E2E-MUTE</GUID>"), std::string::npos) << before.xml;
    ASSERT_EQ(::kill(start.silent->pid(), SIGSTOP), 0);
    ASSERT_TRUE(start.answering->write("unplug\n"));
    ASSERT_TRUE(l.sink->WaitFor(1, IsPnp));
    ASSERT_TRUE(start.answering->write("plug\n"));
    ASSERT_TRUE(l.sink->WaitFor(2, IsPnp)) << "the attach waited for the silent scanner";
    const auto events = l.sink->Events(DISPID_PNPEVENT);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[1].type, 0);
    EXPECT_NE(events[1].xml.find("<GUID>E2E-OK</GUID>"), std::string::npos) << events[1].xml;
    // Its own image interface is joined: the image it takes reaches the client.
    ASSERT_TRUE(start.answering->write("image jpeg\n"));
    EXPECT_TRUE(l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_IMAGEEVENT; }));
}

}  // namespace
