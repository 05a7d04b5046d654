// Ravelin: the keyboard emulator's stand-in, the program the service launches from its
// own folder into the console session.
//
// It runs only when its command line's first word is the text the service and the
// emulator agree on (the setting of emulator_interface.h, else its default), and only
// once per machine: it creates "Global\RAVELIN" (which exists while it runs) and
// opens or creates the sharing event, then serves the data pipe and the control pipe,
// one client at a time each. "@@ENABLE" and "@@DISABLE" switch typing on and off (on at
// start), "@@DEFAULT", "@@ENGLISH" and "@@FRENCH" choose the keyboard layout it types
// with, a decode-data block is typed through the platform's keystroke output, and
// "@@QUIT" on either pipe ends it. It also ends when its machine root goes away.
//
// Every message it receives goes to "<machine root>/ravelin/Ravelin.log", one line each,
// for tests to read:
//   start <pid> session <id> user <name>
//   refused <why>
//   ready                             (both pipes take clients)
//   data <length> <hex bytes>        (a message of the data pipe)
//   control <length> <hex bytes>     (a message of the control pipe)
//   typed <text>                      (what a decode block typed, as UTF-8)
//   quit
//
// What a real emulator does beyond this: it types into the desktop of the user's
// session (here the keystrokes are only recorded by the platform), maps function keys
// and honours an inter-key delay from its own configuration, and runs the keyboard
// emulator's formatting script on the data before typing it.
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator_interface.h"
#include "platform/base.h"
#include "platform/input.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kMaxMessage = 64 * 1024;

class Log {
public:
    Log() : out_(plat::machine_path("ravelin") / "Ravelin.log", std::ios::app) {}
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        out_ << text << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::u16string ExpectedCommandLine() {
    WCHAR value[64] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kEmulatorSettingsKey, kEmulatorCommandLineValue,
                     RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
        return value;
    return kDefaultEmulatorCommandLine;
}

class Emulator {
public:
    explicit Emulator(Log& log) : log_(log) {}

    // Handles one message; false for "@@QUIT".
    bool OnMessage(const char* pipe, std::string_view message) {
        log_.line(std::string(pipe) + " " + std::to_string(message.size()) + " " + Hex(message));
        if (message == kEmulatorQuit) return false;
        std::lock_guard lock(mutex_);
        if (message == kEmulatorEnable) {
            enabled_ = true;
        } else if (message == kEmulatorDisable) {
            enabled_ = false;
        } else if (message == kEmulatorDefault || message == kEmulatorEnglish) {
            layout_ = HKL_ENGLISH_US;
        } else if (message == kEmulatorFrench) {
            layout_ = HKL_FRENCH;
        } else if (message.size() >= sizeof(EmulatorDataHeader)) {
            EmulatorDataHeader header;
            std::memcpy(&header, message.data(), sizeof header);
            if (header.nTotalLength == message.size() &&
                header.nDataLength + sizeof header == message.size() && enabled_)
                Type(message.substr(sizeof header), header.nHostType);
        }
        return true;
    }

private:
    void Type(std::string_view data, int32_t hostType) {
        std::string text;
        if (hostType == 11 || hostType == 15) {
            // Packed: blocks {0x01, length high, length low, bytes}.
            std::size_t i = 0;
            while (i + 3 <= data.size() && static_cast<unsigned char>(data[i]) == 0x01) {
                std::size_t n = (static_cast<unsigned char>(data[i + 1]) << 8) |
                                static_cast<unsigned char>(data[i + 2]);
                if (i + 3 + n > data.size()) break;
                text.append(data.substr(i + 3, n));
                i += 3 + n;
            }
        } else {
            text.assign(data);
        }
        std::string typed;
        for (unsigned char c : text) {
            SHORT key = VkKeyScanExW(static_cast<WCHAR>(c), layout_);
            if (key == -1) continue;
            std::vector<INPUT> inputs;
            auto press = [&](WORD vk, bool up) {
                INPUT in{};
                in.type = INPUT_KEYBOARD;
                in.ki.wVk = vk;
                in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
                inputs.push_back(in);
            };
            const bool shift = (key >> 8) & 1;
            if (shift) press(VK_SHIFT, false);
            press(static_cast<WORD>(key & 0xFF), false);
            press(static_cast<WORD>(key & 0xFF), true);
            if (shift) press(VK_SHIFT, true);
            if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) ==
                inputs.size())
                typed += plat::to_utf8(std::u16string(1, static_cast<char16_t>(c)));
        }
        log_.line("typed " + typed);
    }

    Log& log_;
    std::mutex mutex_;
    bool enabled_ = true;
    HKL layout_ = HKL_ENGLISH_US;
};

HANDLE MakePipe(const WCHAR* name) {
    // The default security: this user's alone (and the administrator's, whom the service
    // runs as).
    return CreateNamedPipeW(name, PIPE_ACCESS_INBOUND,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kMaxMessage,
                            kMaxMessage, 0, nullptr);
}

// Serves one pipe, one client at a time, until "@@QUIT" (then signals quit).
void Serve(HANDLE pipe, const char* label, Emulator& emulator, int quit) {
    std::vector<char> buffer(kMaxMessage);
    bool running = true;
    while (running) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
        std::string message;
        while (running) {
            DWORD got = 0;
            BOOL ok = ReadFile(pipe, buffer.data(), kMaxMessage, &got, nullptr);
            if (!ok && GetLastError() == ERROR_MORE_DATA) {
                message.append(buffer.data(), got);
                continue;
            }
            if (!ok) break;
            message.append(buffer.data(), got);
            running = emulator.OnMessage(label, message);
            message.clear();
        }
        DisconnectNamedPipe(pipe);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(quit, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
    Log log;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const passwd* pw = getpwuid(geteuid());
    log.line("start " + std::to_string(GetCurrentProcessId()) + " session " +
             std::to_string(session) + " user " + (pw != nullptr ? pw->pw_name : "?"));

    if (argc < 1 || plat::to_utf16(argv[0]) != ExpectedCommandLine()) {
        log.line("refused command line");
        return 2;
    }
    // Its events, like its pipes, are this user's (the service opens the sharing event
    // first, or finds this one).
    SetLastError(ERROR_SUCCESS);
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, kEmulatorRunningEvent);
    if (running == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        log.line("refused already running");
        return 1;
    }
    HANDLE sharing = CreateEventW(nullptr, FALSE, FALSE, kEmulatorSharingEvent);

    // The end comes from "@@QUIT" on a pipe or from the machine root's removal.
    const int quit = eventfd(0, EFD_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0)
        inotify_add_watch(watch, plat::machine_root().c_str(), IN_DELETE_SELF | IN_MOVE_SELF);

    HANDLE dataPipe = MakePipe(kEmulatorDataPipe);
    HANDLE controlPipe = MakePipe(kEmulatorControlPipe);
    if (dataPipe == INVALID_HANDLE_VALUE || controlPipe == INVALID_HANDLE_VALUE) {
        log.line("refused pipes " + std::to_string(GetLastError()));
        return 1;
    }
    Emulator emulator(log);
    std::thread data(Serve, dataPipe, "data", std::ref(emulator), quit);
    std::thread control(Serve, controlPipe, "control", std::ref(emulator), quit);
    log.line("ready");
    pollfd fds[2] = {{quit, POLLIN, 0}, {watch, POLLIN, 0}};
    while (poll(fds, watch >= 0 ? 2 : 1, -1) < 0) {
    }
    log.line("quit");
    // The pipe threads may be waiting for their next client; the process ends with them.
    if (sharing != nullptr) CloseHandle(sharing);
    CloseHandle(running);
    data.detach();
    control.detach();
    std::_Exit(0);
}
