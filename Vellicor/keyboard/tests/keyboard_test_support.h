// Helpers of the keyboard-emulation tests: a program folder of their own with the
// emulator's stand-in (and what else a test installs), the stand-in's log and the event
// log read back, and waits on files that grow, without polling.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/wtsapi.h"

namespace kbtest {

namespace fs = std::filesystem;

inline constexpr auto kBound = std::chrono::seconds(60);

inline fs::path BinDir() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return bin != nullptr ? fs::path(bin) : fs::path(".");
}

inline std::string CurrentUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// A new folder <root>/<name>-<n> each call: the tests of one process share the root.
inline fs::path NewFolder(const std::string& name) {
    static int made = 0;
    return plat::machine_path(name + "-" + std::to_string(++made));
}

// <root>/<name>-<n>/bin with copies of the named programs and files of the build's bin/,
// the platform library reachable as from bin/.
inline fs::path Install(const std::string& name, const std::vector<std::string>& files) {
    const fs::path base = NewFolder(name);
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    for (const std::string& file : files) fs::copy_file(BinDir() / file, bin / file);
    std::error_code ec;
    fs::create_directory_symlink(fs::canonical(BinDir() / ".." / "lib"), base / "lib", ec);
    return bin;
}

// The folder with a trailing separator, as the service passes it.
inline std::u16string Folder(const fs::path& bin) {
    return plat::to_utf16(bin.string()) + u"/";
}

inline std::vector<std::string> ReadLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until done() holds, woken by changes in folder (bounded); true when it holds.
inline bool WaitForChange(const fs::path& folder, const std::function<bool()>& done,
                          std::chrono::milliseconds bound = kBound) {
    fs::create_directories(folder);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return done();
    inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ok = false;
    while (!(ok = done())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            alignas(inotify_event) char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return ok;
}

// Waits until process pid has ended (bounded); true when it has.
inline bool WaitForProcessEnd(int pid, std::chrono::milliseconds bound = kBound) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(bound.count())) == 1;
    close(fd);
    return ended;
}

// ---- The stand-in's log ---------------------------------------------------------------
inline fs::path RavelinLog() {
    return plat::machine_path("ravelin") / "Ravelin.log";
}
inline std::vector<std::string> RavelinLines() {
    return ReadLines(RavelinLog());
}
inline std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& l : lines) n += l == text ? 1 : 0;
    return n;
}
inline std::size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}
// Waits until the log holds at least count lines equal to text (or starting with it,
// with prefix).
inline bool WaitForRavelin(const std::string& text, std::size_t count = 1, bool prefix = false) {
    return WaitForChange(RavelinLog().parent_path(), [&] {
        const auto lines = RavelinLines();
        return (prefix ? CountPrefix(lines, text) : CountLines(lines, text)) >= count;
    });
}

// A pipe message as the stand-in logs it.
inline std::string Logged(const char* pipe, std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string line = std::string(pipe) + " " + std::to_string(bytes.size()) + " ";
    for (unsigned char b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    return line;
}

// What an earlier test left is removed, so that a test counts only its own lines and
// sees only its own sessions: the stand-in's log, the event log, and every session but
// 0. Its emulators have ended by then.
inline void StartAfresh() {
    for (const plat::sessions::Session& session : plat::sessions::list())
        if (session.id != 0) plat::sessions::logoff(session.id);
    std::error_code ec;
    fs::remove(RavelinLog(), ec);
    fs::remove(plat::event_log_path(), ec);
    fs::remove(fs::path(plat::event_log_path()) += ".1", ec);
}

// ---- The event log ----------------------------------------------------------------------
// The texts that source wrote, oldest first, without the leading CR LF CR LF.
inline std::vector<std::string> EventTexts(const std::string& source) {
    std::vector<std::string> texts;
    for (const plat::EventRecord& r : plat::read_event_log()) {
        if (r.source != source || r.strings.empty()) continue;
        std::string text = r.strings.front();
        if (text.rfind("\r\n\r\n", 0) == 0) text.erase(0, 4);
        texts.push_back(text);
    }
    return texts;
}
inline std::vector<std::string> EmulatorEvents() {
    return EventTexts("DER-ER AVAV");
}
inline bool WaitForEvent(const std::string& source, const std::string& text,
                         std::size_t count = 1) {
    return WaitForChange(plat::event_log_path().parent_path(),
                         [&] { return CountLines(EventTexts(source), text) >= count; });
}
inline bool WaitForEmulatorEvent(const std::string& text, std::size_t count = 1) {
    return WaitForEvent("DER-ER AVAV", text, count);
}

}  // namespace kbtest
