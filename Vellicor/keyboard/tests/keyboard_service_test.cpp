// Keyboard emulation and client formatting scripts in the real service: the emulator's
// stand-in launched from the program's folder into the console session, the opcodes
// reaching its pipes, a logon restarting it, a decode reaching it framed with the
// data-format prefix and suffix, the service STOP ending it; and the formatting engine
// beside the program formatting the barcodes of the client that assigned a script.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulator_interface.h"
#include "keyboard_test_support.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/wtsapi.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;
using kbtest::Logged;

std::string Block(uint32_t codeType, int32_t hostType, std::string_view data) {
    EmulatorDataHeader header{static_cast<uint32_t>(data.size() + 16),
                              static_cast<uint32_t>(data.size()), codeType, hostType};
    std::string block(reinterpret_cast<const char*>(&header), sizeof header);
    block += data;
    return block;
}

std::string Element(const std::string& xml, const std::string& tag) {
    const std::size_t start = xml.find("<" + tag + ">");
    const std::size_t end = xml.find("</" + tag + ">");
    if (start == std::string::npos || end == std::string::npos) return "(none)";
    return xml.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

std::string EnableRequest(const char* value) {
    return std::string("<inArgs>\r\n  <cmdArgs>\r\n    <arg-bool>") + value +
           "</arg-bool>\r\n  </cmdArgs>\r\n</inArgs>";
}

std::string LocaleRequest(const char* value) {
    return std::string("<inArgs><cmdArgs><arg-int>") + value + "</arg-int></cmdArgs></inArgs>";
}

class KeyboardService : public SessionTest {
protected:
    void SetUp() override {
        kbtest::StartAfresh();
        // The emulator is installed only by the tests that say so.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEmulatorSettingsKey);
        SessionTest::SetUp();
        // A user is logged on at the console.
        ASSERT_EQ(plat::sessions::logon(1, kbtest::CurrentUser()), ERROR_SUCCESS);
        ASSERT_EQ(plat::sessions::connect_console(1), ERROR_SUCCESS);
    }

    void TearDown() override {
        SessionTest::TearDown();
        // The local server leaves its emulator running, as a service does until STOP.
        const auto lines = kbtest::RavelinLines();
        if (kbtest::CountLines(lines, "ready") > kbtest::CountLines(lines, "quit")) {
            HANDLE pipe = CreateFileW(kEmulatorControlPipe, GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
            DWORD written = 0;
            WriteFile(pipe, kEmulatorQuit.data(), static_cast<DWORD>(kEmulatorQuit.size()),
                      &written, nullptr);
            CloseHandle(pipe);
            EXPECT_TRUE(kbtest::WaitForRavelin("quit", kbtest::CountLines(lines, "ready")));
        }
    }

    // The emulator beside the program, with the value that says it is installed.
    void InstallEmulator() {
        fs::copy_file(kbtest::BinDir() / "Ravelin", m_bin / "Ravelin");
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEmulatorSettingsKey, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        ASSERT_EQ(RegSetValueExW(key, u"RavelinInstalled", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&one), sizeof one),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void WriteConfig(const std::string& text) { std::ofstream(m_bin / "Config.xml") << text; }

    // The lines the stand-in logged after its start-up lines.
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (const std::string& l : kbtest::RavelinLines())
            if (l.rfind("data ", 0) == 0 || l.rfind("control ", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(KeyboardService, OpcodesReachTheEmulatorAsTheirMessages) {
    InstallEmulator();
    IVellicor* client = NewClient();  // no session needed
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(kbtest::WaitForRavelin("ready"));

    Result r = Exec(client, 6300, EnableRequest("TRUE"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(Exec(client, 6301, LocaleRequest("1")).status, 0);
    EXPECT_EQ(Exec(client, 6301, LocaleRequest("1")).status, 0);
    r = Exec(client, 6302, "<inArgs/>");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.xml,
              "<outArgs>\r\n\t<arg-xml>\r\n\t\t<KeyEnumState>1</KeyEnumState>\r\n\t\t"
              "<KeyEnumLocale>1</KeyEnumLocale>\r\n\t</arg-xml>\r\n</outArgs>");

    const struct {
        LONG opcode;
        std::string request;
        LONG status;
    } refused[] = {
        {6300, EnableRequest("yes"), 308},
        {6300, "<inArgs><cmdArgs><arg-bool></arg-bool></cmdArgs></inArgs>", 300},
        {6301, LocaleRequest("3"), 308},
        {6301, LocaleRequest("-1"), 308},
        {6302, "<inArgs><cmdArg/></inArgs>", 300},
        {6302, "<inArgs/>" + std::string(409601, ' '), 310},
    };
    for (const auto& c : refused) {
        r = Exec(client, c.opcode, c.request);
        EXPECT_EQ(r.status, c.status) << c.opcode << " " << c.request.substr(0, 60);
        EXPECT_EQ(r.hr, S_FALSE);
    }
    // Not asynchronously.
    EXPECT_EQ(ExecAsync(client, 6300, EnableRequest("true")).status, 115);

    EXPECT_EQ(Exec(client, 6300, EnableRequest("false")).status, 0);
    ASSERT_TRUE(kbtest::WaitForRavelin("data", 4, true));
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{Logged("data", "@@ENABLE"), Logged("data", "@@FRENCH"),
                                        Logged("data", "@@FRENCH"), Logged("data", "@@DISABLE")}));
}

TEST_F(KeyboardService, AnEmulatorThatRanBeforeTheServiceIsControlled) {
    InstallEmulator();
    ASSERT_NE(NewClient(), nullptr);
    ASSERT_TRUE(kbtest::WaitForRavelin("ready"));
    // The local server ends and leaves its emulator running; the next one finds it.
    EndService();
    IVellicor* client = NewClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(kbtest::WaitForEmulatorEvent("Ravelin Launch Error: Emulator already running"));
    EXPECT_EQ(Exec(client, 6300, EnableRequest("TRUE")).status, 0);
    EXPECT_EQ(Exec(client, 6301, LocaleRequest("0")).status, 0);
    ASSERT_TRUE(kbtest::WaitForRavelin("data", 2, true));
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{Logged("data", "@@ENABLE"), Logged("data", "@@DEFAULT")}));
}

TEST_F(KeyboardService, WithoutTheEmulatorTheOpcodesAnswer118) {
    IVellicor* client = NewClient();
    ASSERT_NE(client, nullptr);
    for (LONG opcode : {6300, 6301, 6302}) {
        const Result r = Exec(client, opcode, "<inArgs/>");
        EXPECT_EQ(r.status, 118) << opcode;
        EXPECT_EQ(r.hr, S_FALSE) << opcode;
        EXPECT_EQ(r.xml, "") << opcode;
    }
    EXPECT_TRUE(kbtest::WaitForEmulatorEvent("DER ER AVAV HAS STOPPED WORKING", 3));
    // Nothing was launched at start without the value that says the emulator is there.
    EXPECT_EQ(
        kbtest::CountLines(kbtest::EmulatorEvents(), "Ravelin Launch Thread started by Vellicor."),
        0u);
}

TEST_F(KeyboardService, ALogonRestartsTheEmulatorAndItsPipeThread) {
    WriteConfig("<config><ENABLE>1</ENABLE></config>");
    InstallEmulator();
    IVellicor* client = OpenClient();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(kbtest::WaitForRavelin("ready"));
    const std::string first = kbtest::RavelinLines().front();

    // The user logs on again: the session window hears of it through the platform.
    const vxtest::Output tool =
        vxtest::run(vxtest::program(Exe("vxsession"), {"logon", "1", kbtest::CurrentUser()}));
    ASSERT_EQ(tool.code, 0) << tool.out;
    ASSERT_TRUE(kbtest::WaitForRavelin("ready", 2));
    ASSERT_TRUE(kbtest::WaitForRavelin("quit", 1));
    EXPECT_TRUE(kbtest::WaitForEmulatorEvent("Ravelin Launch Thread has exited with success.", 2));
    const auto events = kbtest::EmulatorEvents();
    EXPECT_EQ(kbtest::CountLines(events,
                                 "USER SESSION: LOGON. ID = 1. SessionInfo = "
                                 "{Id = 0, State = 4}{Id = 1, State = 0}"),
              1u);
    EXPECT_EQ(kbtest::CountLines(events, "Ravelin Quit on Console Disconnect Session Success"), 1u);
    const auto starts = kbtest::CountPrefix(kbtest::RavelinLines(), "start ");
    EXPECT_EQ(starts, 2u);

    // The new emulator is the one the opcodes reach.
    EXPECT_EQ(Exec(client, 6300, EnableRequest("true")).status, 0);
    ASSERT_TRUE(kbtest::WaitForRavelin(Logged("data", "@@ENABLE")));
    const auto lines = kbtest::RavelinLines();
    const auto quit = std::find(lines.begin(), lines.end(), "quit");
    const auto enable = std::find(lines.begin(), lines.end(), Logged("data", "@@ENABLE"));
    EXPECT_LT(quit, enable);
    EXPECT_EQ(kbtest::CountLines(lines, Logged("data", "@@QUIT")), 1u);

    // And the new pipe thread carries decode data to it.
    ASSERT_EQ(Plugin()("decode 0x11 1 6f6b"), "ok");
    ASSERT_TRUE(kbtest::WaitForRavelin("typed ok"));
    const auto after = kbtest::RavelinLines();
    EXPECT_EQ(after[after.size() - 2], Logged("data", Block(1, 6, "ok")));
}

TEST_F(KeyboardService, ADecodeReachesTheEmulatorFramedWithPrefixAndSuffix) {
    WriteConfig(
        "<Config>\r\n  <ENABLE>1</ENABLE>\r\n  <LOCALE>2</LOCALE>\r\n"
        "  <!-- le pr\xc3\xa9"
        "fixe -->\r\n  <SDFTAGDEF>STX.ETX</SDFTAGDEF><STX>2</STX><ETX>3</ETX>\r\n"
        "  <SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA.ETX\"/>\r\n  <SDFSELECT>1</SDFSELECT>\r\n"
        "</Config>\r\n");
    InstallEmulator();
    IVellicor* client = OpenClient();
    ASSERT_NE(client, nullptr);
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(client, sink.get()), 0u);
    ASSERT_EQ(Register(client, {1}).status, 0);
    ASSERT_TRUE(kbtest::WaitForRavelin("ready"));

    ASSERT_EQ(Plugin()("decode 0x11 3 414243 0241424303"), "ok");
    // One block: the header, then STX, the data and ETX; the emulator types all five.
    const std::string framed =
        "\x02"
        "ABC\x03";
    ASSERT_TRUE(kbtest::WaitForRavelin("typed " + framed));
    EXPECT_EQ(Messages(), std::vector<std::string>{Logged("data", Block(3, 6, framed))});
    ASSERT_TRUE(sink->WaitFor(1));
    const auto events = sink->Events(DISPID_BARCODEEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Element(events[0].xml, "datalabel"), "0x02 0x41 0x42 0x43 0x03");
    EXPECT_EQ(Element(events[0].xml, "rawdata"), "0x02 0x41 0x42 0x43 0x03");
}

TEST_F(KeyboardService, EmulationOnWithoutTheEmulatorBeepsAndReports) {
    WriteConfig("<Config><ENABLE>1</ENABLE></Config>");
    IVellicor* client = OpenClient();
    ASSERT_NE(client, nullptr);
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(client, sink.get()), 0u);
    ASSERT_EQ(Register(client, {1}).status, 0);
    Plugin().Calls();
    // The beep is sent without the window waiting on it: the barcode goes out while the
    // scanner has not answered the beep yet.
    ASSERT_EQ(Plugin()("hold 2018"), "ok");
    ASSERT_EQ(Plugin()("decode 0x11 3 414243"), "ok");
    EXPECT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(Plugin()("wait-held"), "ok");
    EXPECT_TRUE(kbtest::WaitForEmulatorEvent("DER ER AVAV HAS STOPPED WORKING"));
    const auto calls = Plugin().Calls();
    EXPECT_EQ(Plugin()("release"), "ok");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "2018 17 1 S-CORDED 2 0 0 0 0 0 0 0 -1 0");
}

// The service under the service manager: its STOP ends the emulator it launched.
TEST_F(KeyboardService, StopEndsTheEmulator) {
    InstallEmulator();
    ASSERT_EQ(vxtest::run(vxtest::program((m_bin / "Vellicor").string(), {"-Service"})).code, 0);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, u"Vellicor", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(plat::wait_service_state(service, SERVICE_RUNNING, kBoundMs, &status));
    ASSERT_TRUE(kbtest::WaitForRavelin("ready"));

    SERVICE_STATUS stop{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stop)) << GetLastError();
    ASSERT_TRUE(plat::wait_service_state(service, SERVICE_STOPPED, kBoundMs, &status));
    ASSERT_TRUE(kbtest::WaitForRavelin("quit"));
    EXPECT_EQ(Messages(), std::vector<std::string>{Logged("control", "@@QUIT")});
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    EXPECT_EQ(vxtest::run(vxtest::program((m_bin / "Vellicor").string(), {"-UnregServer"})).code,
              0);
}

// ---- Client formatting scripts ------------------------------------------------------------

std::string ScriptRequest(const std::string& script) {
    return "<inArgs><cmdArgs><arg-string>" + script + "</arg-string></cmdArgs></inArgs>";
}

const std::string kAppend =
    "BEGIN_RULE\r\nBEGIN_ACTION\r\nAPPEND('!')\r\nEND_ACTION\r\nEND_RULE\r\n";
// A rule without an action block stops the run: the engine reports no success.
const std::string kStops = kAppend +
                           "BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LENGTH(99)\r\nEND_CRITERIA\r\n"
                           "END_RULE\r\n";

struct Listener {
    IVellicor* client = nullptr;
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
};

class FormattingService : public KeyboardService {
protected:
    void SetUp() override {
        KeyboardService::SetUp();
        if (!HasFatalFailure() && WithEngine())
            fs::copy_file(kbtest::BinDir() / "Fenwick.so", m_bin / "Fenwick.so");
    }
    virtual bool WithEngine() const { return true; }

    Listener Listen() {
        Listener l;
        l.client = OpenClient();
        EXPECT_NE(Advise(l.client, l.sink.get()), 0u);
        EXPECT_EQ(Register(l.client, {1}).status, 0);
        return l;
    }

    // Decodes "ABC" and returns the datalabel each listener received for it.
    std::vector<std::string> Labels(std::vector<Listener*> listeners) {
        std::vector<std::string> labels;
        EXPECT_EQ(Plugin()("decode 0x11 3 414243"), "ok");
        for (Listener* l : listeners) {
            const std::size_t before = m_seen[l];
            EXPECT_TRUE(l->sink->WaitFor(before + 1));
            const auto events = l->sink->Events(DISPID_BARCODEEVENT);
            labels.push_back(events.size() > before ? Element(events[before].xml, "datalabel")
                                                    : "(missing)");
            m_seen[l] = before + 1;
        }
        return labels;
    }

    std::map<Listener*, std::size_t> m_seen;
};

TEST_F(FormattingService, AClientsScriptFormatsOnlyItsOwnBarcodes) {
    Listener a = Listen();
    Listener b = Listen();
    EXPECT_EQ(Labels({&a, &b}), (std::vector<std::string>{"0x41 0x42 0x43", "0x41 0x42 0x43"}));

    Result r = Exec(a.client, 6400, ScriptRequest(kAppend));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(Labels({&a, &b}),
              (std::vector<std::string>{"0x41 0x42 0x43 0x21", "0x41 0x42 0x43"}));

    // A script that does not succeed leaves the datalabel empty; the other client's data
    // stays as it is.
    EXPECT_EQ(Exec(a.client, 6400, ScriptRequest(kStops)).status, 0);
    EXPECT_EQ(Labels({&a, &b}), (std::vector<std::string>{"", "0x41 0x42 0x43"}));

    // Removed: unformatted again.
    r = Exec(a.client, 6401, "<inArgs/>");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Labels({&a, &b}), (std::vector<std::string>{"0x41 0x42 0x43", "0x41 0x42 0x43"}));
    // Nothing left to remove.
    EXPECT_EQ(Exec(a.client, 6401, "<inArgs/>").status, 308);
    // A client without a script has nothing to remove.
    EXPECT_EQ(Exec(b.client, 6401, "<inArgs/>").status, 107);
}

// A barcode takes the script its client has when the barcode comes: one already waiting in
// the client's ring when a script is assigned goes out as it came, the next is formatted.
TEST_F(FormattingService, ABarcodeWaitingWhenAScriptIsAssignedGoesOutAsItCame) {
    Listener witness = Listen();
    Listener a = Listen();
    a.sink->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 414243"), "ok");
    ASSERT_TRUE(a.sink->WaitEntered(1));
    ASSERT_EQ(Plugin()("decode 0x11 3 444546"), "ok");
    // Each barcode is pushed to every client's ring before the next is taken: once the
    // witness has both, the second waits in a's ring behind the held one.
    ASSERT_TRUE(witness.sink->WaitFor(2));
    EXPECT_EQ(Exec(a.client, 6400, ScriptRequest(kAppend)).status, 0);
    ASSERT_EQ(Plugin()("decode 0x11 3 474849"), "ok");
    ASSERT_TRUE(witness.sink->WaitFor(3));
    a.sink->Unhold();
    ASSERT_TRUE(a.sink->WaitFor(3));
    std::vector<std::string> labels;
    for (const Event& e : a.sink->Events(DISPID_BARCODEEVENT))
        labels.push_back(Element(e.xml, "datalabel"));
    EXPECT_EQ(labels, (std::vector<std::string>{"0x41 0x42 0x43", "0x44 0x45 0x46",
                                                "0x47 0x48 0x49 0x21"}));
}

// A script the engine does not compile is refused, and the client's earlier script goes with
// it: its barcodes go out as they came.
TEST_F(FormattingService, AScriptTheEngineRefusesLeavesTheClientWithoutAScript) {
    Listener a = Listen();
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest(kAppend)).status, 0);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43 0x21"});
    // A length test takes one length.
    const Result r = Exec(a.client, 6400,
                          ScriptRequest("BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LENGTH(3, 4)\r\n"
                                        "END_CRITERIA\r\nBEGIN_ACTION\r\nAPPEND('?')\r\n"
                                        "END_ACTION\r\nEND_RULE\r\n"));
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43"});
    // Nothing left to remove.
    EXPECT_EQ(Exec(a.client, 6401, "<inArgs/>").status, 308);
}

TEST_F(FormattingService, AClientsScriptEndsWithItsSession) {
    Listener a = Listen();
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest(kAppend)).status, 0);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43 0x21"});
    LONG status = 0;
    ASSERT_EQ(a.client->Close(0, &status), S_OK);
    ASSERT_EQ(Open(a.client).status, 0);
    ASSERT_EQ(Register(a.client, {1}).status, 0);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43"});
    // Nothing left to remove.
    EXPECT_EQ(Exec(a.client, 6401, "<inArgs/>").status, 308);
}

TEST_F(FormattingService, ScriptsHoldNothingAndAssignmentsAreBounded) {
    Listener a = Listen();
    const auto engineEntries = [] { return kbtest::EventTexts("FENWICK").size(); };
    // The keystroke keywords are the keyboard emulator's alone: in a client's script they
    // are passed over, so a pause of 1000 s holds nothing (the barcode arrives within the
    // tests' bound, formatted).
    Result r =
        Exec(a.client, 6400,
             ScriptRequest("BEGIN_RULE\r\nBEGIN_ACTION\r\nSEND_PAUSE(1000)\r\nAPPEND('!')\r\n"
                           "END_ACTION\r\nEND_RULE\r\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43 0x21"});
    EXPECT_EQ(engineEntries(), 1u);
    // A result longer than the buffer: nothing is written past it, the datalabel is empty.
    const std::string append = "APPEND('" + std::string(3000, 'x') + "')\r\n";
    EXPECT_EQ(Exec(a.client, 6400,
                   ScriptRequest("BEGIN_RULE\r\nBEGIN_ACTION\r\n" + append + append + append +
                                 "END_ACTION\r\nEND_RULE\r\n"))
                  .status,
              0);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{""});
    EXPECT_EQ(engineEntries(), 2u);
    // Too long a script is refused before the engine sees it.
    EXPECT_EQ(Exec(a.client, 6400, ScriptRequest(kAppend + std::string(65536, ' '))).status, 308);
    EXPECT_EQ(engineEntries(), 2u);
    // Eight more assignments make ten; the eleventh is refused and reaches no engine.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Exec(a.client, 6400, ScriptRequest(kAppend)).status, 0);
    r = Exec(a.client, 6400, ScriptRequest(kAppend));
    EXPECT_EQ(r.status, 118);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(engineEntries(), 10u);
    // The last script assigned still formats.
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43 0x21"});
    // Another client has its own bound.
    Listener b = Listen();
    EXPECT_EQ(Exec(b.client, 6400, ScriptRequest(kAppend)).status, 0);
}

TEST_F(FormattingService, ASlowScriptHoldsNeitherTheBarcodeThreadNorOtherClients) {
    Listener a = Listen();
    Listener b = Listen();
    // The data grows a hundredfold, then every further line rewrites all of it: tens of
    // seconds of work for each barcode.
    std::string slow =
        "BEGIN_RULE\r\nBEGIN_ACTION\r\nREPLACE_ALL('A','AAAAAAAAAA')\r\nSKIP_START\r\n"
        "REPLACE_ALL('A','AAAAAAAAAA')\r\n";
    while (slow.size() < 65000)
        slow += "SKIP_START\r\nREPLACE_ALL('A','B')\r\nSKIP_START\r\nREPLACE_ALL('B','A')\r\n";
    slow += "END_ACTION\r\nEND_RULE\r\n";
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest(slow)).status, 0);
    // Six barcodes of 8000 bytes within the tests' bound, though the script takes seconds
    // on each: the first waits for the script a moment, the others not at all.
    std::string hex;
    std::string label;
    for (int i = 0; i < 8000; ++i) {
        hex += "41";
        label += i == 0 ? "0x41" : " 0x41";
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Plugin()("decode 0x11 3 " + hex), "ok");
    ASSERT_TRUE(a.sink->WaitFor(6));
    ASSERT_TRUE(b.sink->WaitFor(6));
    // A script that misses its deadline leaves its client the data as they came.
    for (const Event& e : a.sink->Events(DISPID_BARCODEEVENT))
        EXPECT_EQ(Element(e.xml, "datalabel"), label);
    for (const Event& e : b.sink->Events(DISPID_BARCODEEVENT))
        EXPECT_EQ(Element(e.xml, "datalabel"), label);
}

// An engine whose program turns the data to upper case, but first waits, for data that
// begin with "wait", until the test opens its gate: a script as slow as the test wants.
class GatedEngineService : public FormattingService {
protected:
    void SetUp() override {
        FormattingService::SetUp();
        if (!HasFatalFailure()) fs::copy_file(PARTIAL_FENWICK, m_bin / "Fenwick.so");
        m_gate = CreateEventW(nullptr, TRUE, FALSE, u"partial-fenwick-go");
        ASSERT_NE(m_gate, nullptr);
    }
    void TearDown() override {
        OpenGate();
        FormattingService::TearDown();
        CloseHandle(m_gate);
    }
    bool WithEngine() const override { return false; }
    void OpenGate() { SetEvent(m_gate); }

    HANDLE m_gate = nullptr;
};

const std::string kWait = "0x77 0x61 0x69 0x74";  // "wait"
const std::string kWaitFormatted = "0x57 0x41 0x49 0x54";

TEST_F(GatedEngineService, AClientsSlowScriptHoldsUpOnlyItsOwnBarcodes) {
    // The service's waits pass ten times slower: the script's deadline becomes 5 s.
    setenv("PLATFORM_TIME_SCALE", "10", 1);
    Listener b = Listen();
    Listener a = Listen();  // the newer client: each barcode is made for it first
    unsetenv("PLATFORM_TIME_SCALE");
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest("any")).status, 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Plugin()("decode 0x11 3 77616974"), "ok");
        // The other client has the barcode, and the device list is free, while the
        // script still waits; only then does the script go on, well within its deadline.
        ASSERT_TRUE(b.sink->WaitFor(i));
        EXPECT_EQ(Element(b.sink->Events(DISPID_BARCODEEVENT).back().xml, "datalabel"), kWait);
        EXPECT_EQ(Exec(b.client, 2020, Request(kCorded)).status, 0);
        OpenGate();
        ASSERT_TRUE(a.sink->WaitFor(i));
        EXPECT_EQ(Element(a.sink->Events(DISPID_BARCODEEVENT).back().xml, "datalabel"),
                  kWaitFormatted);
        ResetEvent(m_gate);
    }
}

TEST_F(GatedEngineService, AScriptThatMissesItsDeadlineLeavesTheDataAsTheyCame) {
    Listener a = Listen();
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest("any")).status, 0);
    // The first run waits for the gate past its deadline; the second is not started
    // while the first still runs. Both barcodes go out unformatted.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Plugin()("decode 0x11 3 77616974"), "ok");
    ASSERT_TRUE(a.sink->WaitFor(2));
    for (const Event& e : a.sink->Events(DISPID_BARCODEEVENT))
        EXPECT_EQ(Element(e.xml, "datalabel"), kWait);
    OpenGate();
    EndService();
    std::size_t late = 0;
    for (const std::string& line : Log())
        late += line.ends_with(
            " Client's formatting script did not run in time; its barcode "
            "goes out unformatted");
    EXPECT_EQ(late, 2u);
}

// The service's threads now.
std::size_t Threads(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Twenty clients of one user, each with a script that runs past its deadline: between them
// they hold two of the service's formatting workers, and every barcode still goes out.
TEST_F(GatedEngineService, OneUsersClientsHoldTwoFormattingWorkersAtMost) {
    constexpr int kClients = 20;
    std::vector<Listener> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Listen());
        ASSERT_EQ(Exec(clients.back().client, 6400, ScriptRequest("any")).status, 0);
    }
    const std::size_t before = Threads(m_pid);
    ASSERT_EQ(Plugin()("decode 0x11 3 77616974"), "ok");
    for (Listener& l : clients) {
        ASSERT_TRUE(l.sink->WaitFor(1));
        EXPECT_EQ(Element(l.sink->Events(DISPID_BARCODEEVENT)[0].xml, "datalabel"), kWait);
    }
    EXPECT_LE(Threads(m_pid), before + 2);
    OpenGate();
}

class NoEngineService : public FormattingService {
protected:
    bool WithEngine() const override { return false; }
};

TEST_F(NoEngineService, ScriptsAreRefusedAndBarcodesGoOutUnformatted) {
    Listener a = Listen();
    const Result r = Exec(a.client, 6400, ScriptRequest(kAppend));
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(Exec(a.client, 6401, "<inArgs/>").status, 308);
    EXPECT_EQ(Labels({&a}), std::vector<std::string>{"0x41 0x42 0x43"});
    // Other commands are not affected.
    EXPECT_EQ(GetScanners(a.client).status, 0);
}

// Emulation on and the emulator not running: each barcode's beep is sent by a thread of the
// service's own, one at a time. While one is being sent, one more beep of the same scanner
// waits at most (its further barcodes queue none); another scanner's waits beside it.
TEST_F(KeyboardService, EmulationOnWithoutTheEmulatorKeepsOneBeepWaitingPerScanner) {
    WriteConfig("<Config><ENABLE>1</ENABLE></Config>");
    IVellicor* client = OpenClient();
    ASSERT_NE(client, nullptr);
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(client, sink.get()), 0u);
    ASSERT_EQ(Register(client, {1}).status, 0);
    Plugin().Calls();
    ASSERT_EQ(Plugin()("hold 2018"), "ok");
    ASSERT_EQ(Plugin()("decode 0x11 3 41"), "ok");
    ASSERT_EQ(Plugin()("wait-held"), "ok");  // its beep is being sent
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Plugin()("decode 0x11 3 41"), "ok");
    ASSERT_EQ(Plugin()("decode 0x12 3 42"), "ok");
    // A barcode goes out after its beep was queued.
    ASSERT_TRUE(sink->WaitFor(5));
    ASSERT_EQ(Plugin()("release"), "ok");
    // The other scanner's beep, queued last, is sent last.
    ASSERT_EQ(Plugin()("wait-call 2018 18 1 S-CRADLE"), "ok");
    const auto calls = Plugin().Calls();
    const auto beepsOf = [&](const std::string& prefix) {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.starts_with(prefix); });
    };
    EXPECT_EQ(beepsOf("2018 17 1 S-CORDED "), 2) << ::testing::PrintToString(calls);
    EXPECT_EQ(beepsOf("2018 18 1 S-CRADLE "), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
}

// A script held past its deadline: the service logs that deadline, 500 ms, once.
TEST_F(GatedEngineService, AScriptPastItsDeadlineIsLoggedWithTheDeadline) {
    Listener a = Listen();
    ASSERT_EQ(Exec(a.client, 6400, ScriptRequest("any")).status, 0);
    ASSERT_EQ(Plugin()("decode 0x11 3 77616974"), "ok");
    ASSERT_TRUE(a.sink->WaitFor(1));
    EXPECT_EQ(Element(a.sink->Events(DISPID_BARCODEEVENT).at(0).xml, "datalabel"), kWait);
    OpenGate();
    EndService();
    EXPECT_EQ(LogCount("error|A formatting script ran past 500 ms; its client's barcodes go out "
                       "unformatted while it runs"),
              1u);
}

}  // namespace
