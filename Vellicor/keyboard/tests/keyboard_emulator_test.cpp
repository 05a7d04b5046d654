// The emulator control with the emulator's stand-in: the launch into the console
// session as its user, the messages of the opcodes and of decode data on the pipes, the
// refusals, the check of the pipe's server, and the restarts on session changes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KeyboardEmulator.h"
#include "emulator_interface.h"
#include "keyboard_test_support.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/wtsapi.h"
#include "status_codes.h"

namespace {

using kbtest::Logged;

// A request BSTR that frees itself.
class Request {
public:
    explicit Request(std::u16string_view text)
        : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Request() { SysFreeString(bstr_); }
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

std::u16string EnableRequest(const char16_t* value) {
    return u"<inArgs>\r\n  <cmdArgs>\n\t<arg-bool>" + std::u16string(value) +
           u"</arg-bool>\n  </cmdArgs>\n</inArgs>";
}

std::u16string LocaleRequest(const char16_t* value) {
    return u"<inArgs><cmdArgs><arg-int>" + std::u16string(value) + u"</arg-int></cmdArgs></inArgs>";
}

std::string Block(uint32_t codeType, int32_t hostType, std::string_view data) {
    EmulatorDataHeader header{static_cast<uint32_t>(data.size() + 16),
                              static_cast<uint32_t>(data.size()), codeType, hostType};
    std::string block(reinterpret_cast<const char*>(&header), sizeof header);
    block += data;
    return block;
}

// The program folder with the stand-in, a user logged on at the console (session 1).
class Emulator : public ::testing::Test {
protected:
    void SetUp() override {
        kbtest::StartAfresh();
        bin_ = kbtest::Install("prog", {"Ravelin"});
        ASSERT_EQ(plat::sessions::logon(1, kbtest::CurrentUser()), ERROR_SUCCESS);
        ASSERT_EQ(plat::sessions::connect_console(1), ERROR_SUCCESS);
    }
    void TearDown() override {
        // Whatever emulator still runs is told to end, and waited for.
        if (emulator_ != nullptr && emulator_->GetEmulatorProcessId() != 0) {
            const DWORD pid = emulator_->GetEmulatorProcessId();
            emulator_->QuitOnStop();
            EXPECT_TRUE(kbtest::WaitForRavelin("quit", launches_));
            // Its pipes and running marker go only with its process.
            EXPECT_TRUE(kbtest::WaitForProcessEnd(static_cast<int>(pid)));
        }
        emulator_.reset();
    }

    // Makes the control and launches the emulator; waits until it serves its pipes.
    void Launch() {
        emulator_ = std::make_unique<CKeyboardEmulator>(kbtest::Folder(bin_));
        emulator_->StartEmulatorThreads();
        ++launches_;
        ASSERT_TRUE(kbtest::WaitForRavelin("ready", launches_));
        ASSERT_TRUE(kbtest::WaitForEmulatorEvent("Ravelin Launch Thread has exited with success.",
                                                 launches_));
    }

    HRESULT Exec(LONG opcode, std::u16string_view text, LONG* status, BSTR* reply = nullptr) {
        Request request(text);
        switch (opcode) {
            case 6300:
                return emulator_->OnEnable(request, status);
            case 6301:
                return emulator_->OnSetLocale(request, status);
            default:
                return emulator_->OnGetConfig(request, status, reply);
        }
    }

    std::filesystem::path bin_;
    std::unique_ptr<CKeyboardEmulator> emulator_;
    std::size_t launches_ = 0;
};

TEST_F(Emulator, StartsInTheConsoleSessionAsItsUser) {
    Launch();
    const std::vector<std::string> lines = kbtest::RavelinLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "start " + std::to_string(emulator_->GetEmulatorProcessId()) +
                                 " session 1 user " + kbtest::CurrentUser());
    EXPECT_TRUE(emulator_->IsEmulatorRunning());
    EXPECT_EQ(kbtest::EmulatorEvents(),
              (std::vector<std::string>{"CONFIG.XML COULD NOT BE OPENED",
                                        "Ravelin Launch Thread started by Vellicor.",
                                        "Ravelin Launch Thread has exited with success."}));
}

// The user's token, the process and the pipes of a launch go with the emulator and its control.
TEST_F(Emulator, LeavesNoHandleOpenOnceEnded) {
    const std::size_t baseline = plat::live_handle_count();
    Launch();
    const DWORD pid = emulator_->GetEmulatorProcessId();
    ASSERT_TRUE(emulator_->QuitOnStop());
    ASSERT_TRUE(kbtest::WaitForRavelin("quit", launches_));
    ASSERT_TRUE(kbtest::WaitForProcessEnd(static_cast<int>(pid)));
    emulator_.reset();
    EXPECT_EQ(plat::live_handle_count(), baseline);
}

TEST_F(Emulator, OpcodesWriteTheirMessagesAndAnswer) {
    Launch();
    LONG status = -1;
    EXPECT_EQ(Exec(6300, EnableRequest(u" TRUE "), &status), S_OK);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(emulator_->IsEnabled());
    EXPECT_EQ(Exec(6301, LocaleRequest(u"1"), &status), S_OK);
    EXPECT_EQ(Exec(6301, LocaleRequest(u"1"), &status), S_OK);
    EXPECT_EQ(Exec(6301, LocaleRequest(u"0"), &status), S_OK);
    EXPECT_EQ(Exec(6300, EnableRequest(u"false"), &status), S_OK);
    EXPECT_FALSE(emulator_->IsEnabled());
    EXPECT_EQ(Exec(6301, LocaleRequest(u"2abc"), &status), S_OK);
    ASSERT_TRUE(kbtest::WaitForRavelin("data", 6, true));
    EXPECT_EQ(kbtest::RavelinLines(),
              (std::vector<std::string>{kbtest::RavelinLines().front(), "ready",
                                        Logged("data", "@@ENABLE"), Logged("data", "@@FRENCH"),
                                        Logged("data", "@@FRENCH"), Logged("data", "@@DEFAULT"),
                                        Logged("data", "@@DISABLE"), Logged("data", "@@ENGLISH")}));

    BSTR reply = nullptr;
    EXPECT_EQ(Exec(6300, EnableRequest(u"True"), &status), S_OK);
    EXPECT_EQ(Exec(6301, LocaleRequest(u"1"), &status), S_OK);
    EXPECT_EQ(Exec(6302, u"<inArgs/>", &status, &reply), S_OK);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(plat::bstr_view(reply),
              u"<outArgs>\r\n\t<arg-xml>\r\n\t\t<KeyEnumState>1</KeyEnumState>\r\n\t\t"
              u"<KeyEnumLocale>1</KeyEnumLocale>\r\n\t</arg-xml>\r\n</outArgs>");
    SysFreeString(reply);
    reply = nullptr;
    EXPECT_EQ(Exec(6302, u"<inArgs></inArgs>", &status, &reply), S_OK);
    EXPECT_NE(plat::bstr_view(reply).find(u"<KeyEnumState>1</KeyEnumState>"),
              std::u16string_view::npos);
    SysFreeString(reply);
}

TEST_F(Emulator, RefusalsLeaveTheStateAndWriteNothing) {
    Launch();
    struct Case {
        LONG opcode;
        std::u16string request;
        LONG status;
    };
    const Case cases[] = {
        {6300, EnableRequest(u"yes"), ERROR_XML_INVALID_ARG},
        {6300, u"<inArgs><cmdArgs><arg-bool></arg-bool></cmdArgs></inArgs>", ERROR_INVALID_INXML},
        {6300, u"<inArgs><cmdArgs><arg-boo>true</arg-boo></cmdArgs></inArgs>", ERROR_INVALID_INXML},
        {6300, u"<inArgs><cmdArgs><arg-bool/></cmdArgs></inArgs>", ERROR_INVALID_INXML},
        {6301, LocaleRequest(u"3"), ERROR_XML_INVALID_ARG},
        {6301, LocaleRequest(u"-1"), ERROR_XML_INVALID_ARG},
        {6301, LocaleRequest(u"x1"), ERROR_XML_INVALID_ARG},
        {6301, LocaleRequest(u"99999999999999999999"), ERROR_XML_INVALID_ARG},
        {6302, u"<inArgs>x</inArgs>", ERROR_INVALID_INXML},
        {6302, u"", ERROR_INVALID_INXML},
        {6300, EnableRequest(u"true") + std::u16string(409601, u' '),
         ERROR_XML_INXML_EXCEED_LENGTH},
        {6302, u"<inArgs/>" + std::u16string(409600 - 9, u' '), STATUS_SUCCESS},
        {6302, u"<inArgs/>" + std::u16string(409601 - 9, u' '), ERROR_XML_INXML_EXCEED_LENGTH},
    };
    for (const Case& c : cases) {
        LONG status = -1;
        BSTR reply = nullptr;
        const HRESULT hr = Exec(c.opcode, c.request, &status, &reply);
        EXPECT_EQ(hr, c.status == STATUS_SUCCESS ? S_OK : S_FALSE) << c.opcode << " " << c.status;
        EXPECT_EQ(status, c.status) << c.opcode;
        SysFreeString(reply);
    }
    EXPECT_FALSE(emulator_->IsEnabled());
    EXPECT_EQ(emulator_->GetLocale(), CKeyboardEmulator::kLocaleEnglish);
    // Nothing reached the emulator: the next message is the first it logs after "ready".
    LONG status = -1;
    EXPECT_EQ(Exec(6301, LocaleRequest(u"0"), &status), S_OK);
    ASSERT_TRUE(kbtest::WaitForRavelin("data", 1, true));
    const auto lines = kbtest::RavelinLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], Logged("data", "@@DEFAULT"));
}

TEST_F(Emulator, DecodeDataReachesTheEmulatorAsOneBlock) {
    Launch();
    const uint8_t data[] = {'A', 'b', '1', ' ', '!'};
    ASSERT_TRUE(emulator_->PostDecodeData(data, sizeof data, 3, 6));
    ASSERT_TRUE(kbtest::WaitForRavelin("typed", 1, true));
    const auto lines = kbtest::RavelinLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], Logged("data", Block(3, 6, "Ab1 !")));
    EXPECT_EQ(lines[2].substr(0, 8), "data 21 ");
    EXPECT_EQ(lines[3], "typed Ab1 !");
}

// The tests without an emulator of their own start from what a fresh root holds too.
class EmulatorStopped : public ::testing::Test {
protected:
    void SetUp() override { kbtest::StartAfresh(); }
};
class EmulatorLaunch : public EmulatorStopped {};

TEST_F(EmulatorStopped, OpcodesAnswer118AndReport) {
    CKeyboardEmulator emulator(kbtest::Folder(plat::machine_path("none")));
    for (LONG opcode : {6300, 6301, 6302}) {
        LONG status = -1;
        BSTR reply = nullptr;
        Request request(u"<inArgs/>");
        const HRESULT hr = opcode == 6300   ? emulator.OnEnable(request, &status)
                           : opcode == 6301 ? emulator.OnSetLocale(request, &status)
                                            : emulator.OnGetConfig(request, &status, &reply);
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(status, ERROR_REQUEST_FAILED);
        EXPECT_EQ(reply, nullptr);
    }
    EXPECT_EQ(kbtest::CountLines(kbtest::EmulatorEvents(), "DER ER AVAV HAS STOPPED WORKING"), 3u);
    // Without a pipe thread decode data is not kept.
    const uint8_t data[] = {'x'};
    EXPECT_FALSE(emulator.PostDecodeData(data, 1, 1, 6));
}

TEST_F(EmulatorStopped, APipeServedByAnotherProcessGetsNothing) {
    // Someone else serves the emulator's pipe and keeps its running marker.
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE marker = CreateEventA(&sa, TRUE, FALSE, kEmulatorRunningEvent);
    ASSERT_NE(marker, nullptr);
    HANDLE pipe = CreateNamedPipeW(kEmulatorDataPipe, PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string received;
    std::thread server([&] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buffer[64];
        DWORD n = 0;
        if (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) received.assign(buffer, n);
    });

    CKeyboardEmulator emulator(kbtest::Folder(plat::machine_path("other")));
    LONG status = -1;
    Request enable(EnableRequest(u"true"));
    EXPECT_EQ(emulator.OnEnable(enable, &status), S_FALSE);
    EXPECT_EQ(status, ERROR_REQUEST_FAILED);
    EXPECT_FALSE(emulator.IsEnabled());
    Request locale(LocaleRequest(u"1"));
    EXPECT_EQ(emulator.OnSetLocale(locale, &status), S_FALSE);
    EXPECT_EQ(status, ERROR_REQUEST_FAILED);
    EXPECT_EQ(emulator.GetLocale(), CKeyboardEmulator::kLocaleEnglish);
    EXPECT_FALSE(emulator.QuitOnStop());

    // The service connected, found another program serving the pipe and wrote nothing.
    server.join();
    EXPECT_EQ(received, "");
    CloseHandle(pipe);
    CloseHandle(marker);
}

TEST_F(Emulator, AnImpostorServingThePipeAfterTheEmulatorGetsNothing) {
    Launch();
    ASSERT_TRUE(emulator_->QuitOnStop());
    ASSERT_TRUE(kbtest::WaitForRavelin("quit"));
    // The emulator's marker goes with its process; wait for that before posing as it.
    ASSERT_TRUE(kbtest::WaitForProcessEnd(emulator_->GetEmulatorProcessId()));
    EXPECT_FALSE(emulator_->IsEmulatorRunning());

    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE marker = CreateEventA(&sa, TRUE, FALSE, kEmulatorRunningEvent);
    ASSERT_NE(marker, nullptr);
    HANDLE pipe = CreateNamedPipeW(kEmulatorDataPipe, PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, &sa);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string received = "none";
    std::thread server([&] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buffer[64];
        DWORD n = 0;
        received = ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) ? std::string(buffer, n)
                                                                      : std::string();
    });
    LONG status = -1;
    EXPECT_EQ(Exec(6300, EnableRequest(u"true"), &status), S_FALSE);
    EXPECT_EQ(status, ERROR_REQUEST_FAILED);
    EXPECT_FALSE(emulator_->IsEnabled());
    server.join();
    // It was connected to, found to be another process, and left without a word.
    EXPECT_EQ(received, "");
    CloseHandle(pipe);
    CloseHandle(marker);
    launches_ = 0;  // nothing left to end
}

// ---- Session changes --------------------------------------------------------------------

TEST_F(Emulator, ALogonRestartsTheEmulatorAndItsPipeThread) {
    Launch();
    const DWORD first = emulator_->GetEmulatorProcessId();
    HWND window = nullptr;  // the procedure does not look at its window
    emulator_->SessionWndProc(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 1);
    ++launches_;
    ASSERT_TRUE(kbtest::WaitForRavelin("ready", launches_));
    ASSERT_TRUE(kbtest::WaitForEmulatorEvent("Ravelin Launch Thread has exited with success.", 2));
    const DWORD second = emulator_->GetEmulatorProcessId();
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0u);

    // The old emulator was told to quit on its data pipe, and did.
    auto lines = kbtest::RavelinLines();
    EXPECT_EQ(kbtest::CountLines(lines, Logged("data", "@@QUIT")), 1u);
    EXPECT_EQ(kbtest::CountLines(lines, "quit"), 1u);
    const auto events = kbtest::EmulatorEvents();
    EXPECT_EQ(kbtest::CountLines(events,
                                 "USER SESSION: LOGON. ID = 1. SessionInfo = "
                                 "{Id = 0, State = 4}{Id = 1, State = 0}"),
              1u);
    EXPECT_EQ(kbtest::CountLines(events, "Ravelin Quit on Console Disconnect Session Success"), 1u);

    // The new pipe thread carries decode data to the new emulator.
    const uint8_t data[] = {'o', 'k'};
    ASSERT_TRUE(emulator_->PostDecodeData(data, sizeof data, 1, -1));
    ASSERT_TRUE(kbtest::WaitForRavelin("typed ok"));
    lines = kbtest::RavelinLines();
    EXPECT_EQ(lines[lines.size() - 2], Logged("data", Block(1, -1, "ok")));
    EXPECT_EQ(plat::sessions::list().size(), 2u);

    // Threads that ended are joined: the control is not left to them when it goes.
    EXPECT_TRUE(emulator_->StopThreads());
}

TEST_F(Emulator, AConsoleConnectRestartsOnlyForAnotherActiveSession) {
    Launch();
    const DWORD first = emulator_->GetEmulatorProcessId();
    // The console session is the active one already; other messages never restart.
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 1);
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, 1);
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, 1);
    emulator_->SessionWndProc(nullptr, WM_CREATE, WTS_SESSION_LOGON, 1);
    emulator_->SessionWndProc(nullptr, WM_USER, WTS_SESSION_LOGON, 1);
    EXPECT_EQ(emulator_->GetEmulatorProcessId(), first);
    const auto events = kbtest::EmulatorEvents();
    const std::string info = "SessionInfo = {Id = 0, State = 4}{Id = 1, State = 0}";
    EXPECT_EQ(kbtest::CountLines(events, "USER SESSION: CONSOLE CONNECT. ID = 1. " + info), 1u);
    EXPECT_EQ(kbtest::CountLines(events, "USER SESSION: LOGOFF. ID = 1. " + info), 1u);
    EXPECT_EQ(kbtest::CountLines(events, "USER SESSION: CONSOLE DISCONNECT. ID = 1. " + info), 1u);
    EXPECT_EQ(kbtest::CountLines(events, "Ravelin Launch Thread started by Vellicor."), 1u);

    // The console moves to session 2, where the user logs on: the active session changed.
    ASSERT_EQ(plat::sessions::connect_console(2), ERROR_SUCCESS);
    ASSERT_EQ(plat::sessions::logon(2, kbtest::CurrentUser()), ERROR_SUCCESS);
    ASSERT_EQ(plat::sessions::disconnect_console(2), ERROR_SUCCESS);
    ASSERT_EQ(plat::sessions::connect_console(2), ERROR_SUCCESS);
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 2);
    ++launches_;
    ASSERT_TRUE(kbtest::WaitForRavelin("ready", launches_));
    ASSERT_TRUE(kbtest::WaitForEmulatorEvent("Ravelin Launch Thread has exited with success.", 2));
    EXPECT_EQ(kbtest::CountPrefix(
                  kbtest::RavelinLines(),
                  "start " + std::to_string(emulator_->GetEmulatorProcessId()) + " session 2 "),
              1u);
    EXPECT_EQ(emulator_->GetConsoleSession(), 2u);
}

TEST_F(Emulator, WithoutAnActiveSessionNothingRestarts) {
    Launch();
    const DWORD first = emulator_->GetEmulatorProcessId();
    ASSERT_EQ(plat::sessions::disconnect_console(1), ERROR_SUCCESS);
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 1);
    emulator_->SessionWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 1);
    // A restart would have told the emulator to quit before the join returns.
    EXPECT_TRUE(emulator_->StopThreads());
    EXPECT_EQ(emulator_->GetEmulatorProcessId(), first);
    EXPECT_EQ(
        kbtest::CountLines(kbtest::EmulatorEvents(), "Ravelin Launch Thread started by Vellicor."),
        1u);
    EXPECT_EQ(kbtest::CountPrefix(kbtest::EmulatorEvents(), "Ravelin Quit on Console Disconnect"),
              0u);
    EXPECT_EQ(kbtest::CountLines(kbtest::EmulatorEvents(),
                                 "USER SESSION: LOGON. ID = -1. SessionInfo = {Id = 0, State = "
                                 "4}{Id = 1, State = 4}"),
              1u);
}

TEST_F(EmulatorLaunch, WithNobodyAtTheConsoleTheLaunchGivesUpAndReports) {
    plat::set_time_scale(0.001);
    const auto bin = kbtest::Install("prog", {"Ravelin"});
    CKeyboardEmulator emulator(kbtest::Folder(bin));
    emulator.StartEmulatorThreads();
    ASSERT_TRUE(
        kbtest::WaitForEmulatorEvent("Ravelin Launch Error: Could not locate WinLogon.exe"));
    EXPECT_EQ(emulator.GetEmulatorProcessId(), 0u);
    EXPECT_FALSE(emulator.IsEmulatorRunning());
}

TEST_F(EmulatorLaunch, AMissingEmulatorIsReportedWithTheError) {
    ASSERT_EQ(plat::sessions::logon(1, kbtest::CurrentUser()), ERROR_SUCCESS);
    ASSERT_EQ(plat::sessions::connect_console(1), ERROR_SUCCESS);
    CKeyboardEmulator emulator(kbtest::Folder(plat::machine_path("empty")));
    emulator.StartEmulatorThreads();
    ASSERT_TRUE(kbtest::WaitForEmulatorEvent(
        "Ravelin Launch Error: Create Process as User Failed with error code = 2"));
}

}  // namespace
