// vxdemo [--demo]
//
// The whole stack in one terminal, in the machine root of PLATFORM_ROOT (registered
// beforehand with "Vellicor -RegServer"): one simulated scanner of every kind vxsim
// lists, the service started by the first client, and the client vxclient listening to
// every event group. It prints the scanner list, numbered, once every device is in it
// (read again on each plug-and-play event until then), and then every event the client
// receives.
//
// Without --demo a person drives the scanners from standard input: "<n> scan <text>"
// reads a label on scanner n of the list, "<n> <command>" sends any other vxsim command
// to the device of scanner n ("2 unplug", "2 plug"), "list" prints the list again,
// "quit", the end of input or Ctrl-C ends. With --demo it runs by itself: a few labels
// on each scanner, one scanner unplugged and plugged back, then the labels again on it;
// it exits 0 only when every barcode arrived once, in order, with the bytes sent.
//
// Every process it starts is its child in a process group of its own (a Ctrl-C at the
// terminal reaches only this program), and every one is stopped before it ends: the
// listener first (the service ends once its last client has gone), then the devices.
// It is the reaper of everything started under it: the service its listener started,
// and the keyboard emulator the service launched, which outlives a local server, become
// its children once their parents have ended, and are asked to end at its own end. It
// says that every process has ended only once it has none left. Its waits are bounded;
// it waits on descriptors (pipes, a signalfd, pidfds), never by sleeping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: vxdemo [--demo]   (in the machine root of PLATFORM_ROOT, with the service "
    "registered)\n"
    "       vxdemo -h | --help\n";

// The code type the demo's labels are read as.
constexpr int kCodeType = 3;
// How long one step may take: a device to come up, a barcode to arrive.
constexpr auto kStepBound = 60s;

using vxdemo::Child;
using vxdemo::kEndBound;
using vxdemo::PidFd;

// Where an error line goes: standard error, after what standard output holds so far.
std::ostream& Error() {
    std::cout << std::flush;
    return std::cerr;
}

// Runs a program to its end; its output, or nothing when it failed to start or end.
std::optional<std::string> Output(const std::vector<std::string>& argv, int* code) {
    Child child(argv, "");
    if (!child.Started()) return std::nullopt;
    child.CloseIn();
    std::string text;
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + kStepBound;
    for (;;) {
        pollfd p{child.Out(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return std::nullopt;
        if (!child.ReadLines(&lines)) break;
    }
    for (const std::string& line : lines) text += line + "\n";
    *code = child.Wait(kEndBound);
    return text;
}

// ---- What the client receives ------------------------------------------------------

std::string Element(const pugi::xml_node& node, const char* name) {
    return node.find_node([&](const pugi::xml_node& n) { return std::strcmp(n.name(), name) == 0; })
        .child_value();
}

// An event line of vxclient: "<EventName> <eventType> <xml>".
struct Event {
    std::string name;
    std::string serial;
    std::string label;  // a barcode's data as hex text ("0x41 0x42")
};

std::optional<Event> ParseEvent(const std::string& line) {
    std::istringstream words(line);
    Event e;
    std::string type;
    if (!(words >> e.name >> type)) return std::nullopt;
    if (e.name == "vxclient:") return e;
    if (type.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    const std::size_t xml = line.find('<');
    if (xml == std::string::npos) return e;
    pugi::xml_document doc;
    if (!doc.load_string(line.c_str() + xml)) return e;
    e.serial = Element(doc, "serialnumber");
    e.label = Element(doc, "datalabel");
    return e;
}

std::string HexLabel(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s0x%02X", out.empty() ? "" : " ", c);
        out += byte;
    }
    return out;
}

// ---- The demo -------------------------------------------------------------------------

struct Device {
    std::string kind;
    bool decodes = true;
    bool listed = true;  // the service lists it by itself
    std::string serial;
    std::vector<std::string> options;  // of vxsim kinds
    std::unique_ptr<Child> sim;
    bool talking = true;                 // its output is open
    bool complaining = true;             // its standard error is open
    std::unique_ptr<std::ofstream> log;  // its standard error, kept in <root>/demo/<kind>.log
    bool unplugged = false;              // told to unplug, and not to plug since
};

// A scanner of the service's list and the device behind it.
struct Scanner {
    std::string id, serial, model, type;
    Device* device = nullptr;
    int slot = -1;          // a cordless scanner's slot in its cradle; -1: the device itself
    bool attached = false;  // in the service's last list
};

// This process's children: those it started and those it took over as their reaper.
std::vector<pid_t> Children() {
    std::vector<pid_t> pids;
    std::error_code ec;
    const pid_t self = ::getpid();
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the name may hold any character but the last ')'.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == self) pids.push_back(std::stoi(name));
    }
    return pids;
}

std::string ProgramName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// The machine root's COM servers that this process started (the service among them):
// those it reaps. A server someone else started is left alone.
std::vector<pid_t> Servers() {
    std::vector<pid_t> pids;
    std::error_code ec;
    const char* root = std::getenv("PLATFORM_ROOT");
    if (root == nullptr) return pids;
    const std::vector<pid_t> children = Children();
    for (const auto& e : fs::directory_iterator(fs::path(root) / "com" / "servers", ec)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().stem().c_str()));
        if (pid > 0 && std::find(children.begin(), children.end(), pid) != children.end())
            pids.push_back(pid);
    }
    return pids;
}

class Demo {
public:
    Demo(fs::path bin, fs::path logs) : m_bin(std::move(bin)), m_logs(std::move(logs)) {}
    ~Demo() { Stop(); }

    bool Start();
    int Interactive();
    int Unattended();
    // Stops every process started, the listener first; false when one had to be
    // killed or the service did not end.
    bool Stop();

private:
    // Keeps what the device wrote on standard error in its log; its error lines, the
    // answers to commands it could not take, go to this program's standard error too.
    // False once the pipe has ended.
    bool ReadErrors(Device& d);
    // Ends the children left once every process it started itself has ended (the
    // keyboard emulator); false when one had to be killed or is still there.
    bool EndTheRest();
    bool ReadKinds();
    bool ReadList();
    void PrintList() const;
    // The devices the service lists by itself none of whose scanners is in its last list.
    std::vector<const Device*> Unlisted() const;
    std::string Exe(const char* name) const { return (m_bin / name).string(); }

    // Sends a command of the person's syntax to scanner number n (from 1).
    bool Send(std::size_t n, const std::string& command);

    // Reads from the listener (and, when stdinLine is given, standard input) until until
    // holds for an event, the bound has passed, or Ctrl-C; false unless until held.
    bool Pump(const std::function<bool(const Event&)>& until, Clock::duration bound,
              const std::function<bool(const std::string&)>& stdinLine = nullptr);

    fs::path m_bin, m_logs;
    std::vector<Device> m_devices;
    std::vector<Scanner> m_scanners;
    std::unique_ptr<Child> m_listener;
    std::vector<Event> m_received;
    int m_signals = -1;
    bool m_interrupted = false;
    bool m_listenerEnded = false;
    bool m_inputEnded = false;
    std::string m_typed;  // standard input not yet a whole line
    bool m_stopped = false;
    std::vector<int> m_services;  // pidfds of the service's processes
};

bool Demo::ReadKinds() {
    int code = 0;
    const auto text = Output({Exe("vxsim"), "kinds"}, &code);
    if (!text || code != 0) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string how;
        Device d;
        if (!(words >> d.kind >> how)) continue;
        d.decodes = how == "decodes";
        for (std::string word; words >> word;) {
            if (word == "unlisted")
                d.listed = false;
            else
                d.options.push_back(word);
        }
        d.serial = "DEMO" + std::to_string(100 + m_devices.size()).substr(1);
        m_devices.push_back(std::move(d));
    }
    return !m_devices.empty();
}

bool Demo::Start() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    m_signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(m_logs);

    if (!ReadKinds()) {
        Error() << "vxdemo: vxsim lists no kinds\n";
        return false;
    }
    // The devices are on the bus before the service starts, so that its start finds them.
    for (Device& d : m_devices) {
        std::vector<std::string> argv = {Exe("vxsim"), d.kind, "--serial", d.serial};
        argv.insert(argv.end(), d.options.begin(), d.options.end());
        d.sim = std::make_unique<Child>(argv, "", true);
        d.log = std::make_unique<std::ofstream>(m_logs / (d.kind + ".log"), std::ios::trunc);
        bool ready = false;
        std::vector<std::string> lines;
        const auto deadline = Clock::now() + kStepBound;
        while (d.sim->Started() && !ready && Clock::now() < deadline) {
            pollfd p[2] = {{d.sim->Out(), POLLIN, 0}, {d.sim->Err(), POLLIN, 0}};
            if (::poll(p, 2, 1000) <= 0) continue;
            if (p[1].revents != 0 && !ReadErrors(d)) break;
            if (p[0].revents != 0 && !d.sim->ReadLines(&lines)) break;
            for (const std::string& l : lines) ready = ready || l == "ready";
        }
        if (!ready) {
            Error() << "vxdemo: vxsim " << d.kind << " did not come up (see "
                    << (m_logs / (d.kind + ".log")).string() << ")\n";
            return false;
        }
        std::cout << "plugged in: " << d.kind << " " << d.serial << "\n";
    }
    // The listener's first call starts the service.
    m_listener = std::make_unique<Child>(std::vector<std::string>{Exe("vxclient"), "listen"}, "");
    if (!m_listener->Started() ||
        !Pump([](const Event& e) { return e.name == "vxclient:"; }, kStepBound)) {
        Error() << "vxdemo: the client could not listen\n";
        return false;
    }
    // The service's process, waited for at the end: it may unregister well before it ends.
    for (pid_t pid : Servers())
        if (const int fd = PidFd(pid); fd >= 0) m_services.push_back(fd);
    if (!ReadList()) return false;
    // A device may attach after the service has started (a Bluetooth scanner connects once
    // the service listens): each attach is a plug-and-play event, after which the list is
    // read again, until every device is in it or the bound has passed.
    const auto deadline = Clock::now() + kStepBound;
    while (!Unlisted().empty() && !m_interrupted) {
        const auto pnp = [](const Event& e) { return e.name == "PNPEvent"; };
        if (!Pump(pnp, deadline - Clock::now())) break;
        if (!ReadList()) return false;
    }
    PrintList();
    for (const Device& d : m_devices)
        if (!d.listed)
            std::cout << "not listed: vxsim " << d.kind << " " << d.serial
                      << " (the service lists it only when a caller opens its port)\n";
    for (const Device* d : Unlisted())
        Error() << "not listed: vxsim " << d->kind << " " << d->serial
                << " (no plug-in here serves it)\n";
    return !m_interrupted;
}

std::vector<const Device*> Demo::Unlisted() const {
    std::vector<const Device*> unlisted;
    for (const Device& d : m_devices)
        if (d.listed && std::none_of(m_scanners.begin(), m_scanners.end(), [&](const Scanner& s) {
                return s.device == &d && s.attached;
            }))
            unlisted.push_back(&d);
    return unlisted;
}

bool Demo::ReadList() {
    int code = 0;
    const auto text = Output({Exe("vxclient"), "scanners"}, &code);
    if (!text || code != 0) {
        Error() << "vxdemo: vxclient scanners failed: " << text.value_or("") << "\n";
        return false;
    }
    pugi::xml_document doc;
    const std::size_t xml = text->find('<');
    if (xml == std::string::npos || !doc.load_string(text->c_str() + xml)) {
        Error() << "vxdemo: no scanner list in: " << *text << "\n";
        return false;
    }
    // A scanner keeps its number while it comes and goes; new ones are added at the end.
    for (Scanner& s : m_scanners) s.attached = false;
    for (const auto& match : doc.select_nodes("//scanner")) {
        const pugi::xml_node node = match.node();
        const std::string serial = node.child_value("serialnumber");
        auto it = std::find_if(m_scanners.begin(), m_scanners.end(),
                               [&](const Scanner& s) { return s.serial == serial; });
        if (it == m_scanners.end()) {
            Scanner s;
            s.serial = serial;
            for (Device& d : m_devices) {
                if (serial == d.serial) {
                    s.device = &d;
                } else if (serial.rfind(d.serial + "-C", 0) == 0) {
                    s.device = &d;
                    s.slot = std::atoi(serial.c_str() + d.serial.size() + 2);
                }
            }
            it = m_scanners.insert(m_scanners.end(), s);
        }
        it->id = node.child_value("scannerID");
        it->model = node.child_value("modelnumber");
        it->type = node.attribute("type").value();
        it->attached = true;
    }
    return true;
}

void Demo::PrintList() const {
    std::cout << "scanners:\n";
    for (std::size_t i = 0; i < m_scanners.size(); ++i) {
        const Scanner& s = m_scanners[i];
        std::cout << "  " << i + 1 << "  id " << s.id << "  " << s.type << "  " << s.serial << "  "
                  << s.model;
        if (s.device != nullptr)
            std::cout << "  (vxsim " << s.device->kind << (s.slot >= 0 ? ", cordless" : "")
                      << (s.device->decodes ? "" : ", types as a keyboard") << ")";
        if (!s.attached) std::cout << "  not attached";
        std::cout << "\n";
    }
    std::cout << std::flush;
}

bool Demo::Send(std::size_t n, const std::string& command) {
    if (n < 1 || n > m_scanners.size() || m_scanners[n - 1].device == nullptr) {
        Error() << "vxdemo: no scanner " << n << " (list shows them)\n";
        return false;
    }
    const Scanner& s = m_scanners[n - 1];
    std::string line = command;
    const bool scan = command.rfind("scan ", 0) == 0 || command.rfind("cscan ", 0) == 0 ||
                      command.rfind("cordless-scan ", 0) == 0;
    if (scan && s.device->unplugged) {
        Error() << "vxdemo: scanner " << n << " (" << s.serial << ") is unplugged; \"" << n
                << " plug\" puts it back\n";
        return false;
    }
    if (command == "unplug") s.device->unplugged = true;
    if (command == "plug") s.device->unplugged = false;
    if (command.rfind("scan ", 0) == 0 && !s.device->decodes)
        Error() << "vxdemo: scanner " << n << " types what it reads as a keyboard; the "
                << "service gets no barcode from it\n";
    if (command.rfind("scan ", 0) == 0) {
        const std::string text = command.substr(5);
        line = s.slot >= 0 ? "cordless-scan " + std::to_string(s.slot) + " " +
                                 std::to_string(kCodeType) + " " + text
                           : "scan " + std::to_string(kCodeType) + " " + text;
    }
    return s.device->sim->Write(line);
}

bool Demo::Pump(const std::function<bool(const Event&)>& until, Clock::duration bound,
                const std::function<bool(const std::string&)>& stdinLine) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || m_listenerEnded) return false;
        // The signals, the listener, standard input, then each device's answers.
        std::vector<pollfd> fds = {{m_signals, POLLIN, 0},
                                   {m_listener->Out(), POLLIN, 0},
                                   {stdinLine && !m_inputEnded ? 0 : -1, POLLIN, 0}};
        for (const Device& d : m_devices) fds.push_back({d.talking ? d.sim->Out() : -1, POLLIN, 0});
        for (const Device& d : m_devices)
            fds.push_back({d.complaining ? d.sim->Err() : -1, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            Device& d = m_devices[i];
            std::vector<std::string> lines;
            if (fds[3 + i].revents == 0) continue;
            d.talking = d.sim->ReadLines(&lines);
            for (const std::string& l : lines) std::cout << d.kind << ": " << l << "\n";
            if (!d.talking) std::cout << "vxsim " << d.kind << " has ended\n";
        }
        for (std::size_t i = 0; i < m_devices.size(); ++i)
            if (fds[3 + m_devices.size() + i].revents != 0)
                m_devices[i].complaining = ReadErrors(m_devices[i]);
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            (void)!::read(m_signals, &info, sizeof info);
            m_interrupted = true;
            return false;
        }
        if (fds[1].revents != 0) {
            std::vector<std::string> lines;
            const bool open = m_listener->ReadLines(&lines);
            for (const std::string& line : lines) {
                // The service started by the listener shares its output: only events
                // and the listener's own lines count.
                const auto e = ParseEvent(line);
                if (!e) continue;
                if (e->name != "vxclient:") {
                    std::cout << "  event: " << line << "\n" << std::flush;
                    m_received.push_back(*e);
                }
                if (until && until(*e)) return true;
            }
            if (!open) {
                Error() << "vxdemo: the client ended\n";
                m_listenerEnded = true;
                return false;
            }
        }
        if (stdinLine && fds[2].revents != 0) {
            char buffer[1024];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got <= 0) {
                m_inputEnded = true;
                return true;
            }
            m_typed.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = m_typed.find('\n')) != std::string::npos;) {
                const std::string line = m_typed.substr(0, end);
                m_typed.erase(0, end + 1);
                if (stdinLine(line)) return true;
            }
        }
    }
}

int Demo::Interactive() {
    std::cout
        << "Type \"<n> scan <text>\" to read a label on scanner n (\"scan <text>\": the first\n"
           "that decodes), \"<n> <command>\" for another vxsim command (unplug, plug,\n"
           "join, leave, ...), \"list\", \"quit\"; Ctrl-C ends too.\n"
        << std::flush;
    const auto onLine = [this](const std::string& line) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) return false;
        if (first == "quit" || first == "exit") return true;
        if (first == "list") {
            if (ReadList()) PrintList();
            return false;
        }
        // Without a number: the first scanner whose labels reach the service.
        std::size_t n = 1;
        while (n < m_scanners.size() &&
               (m_scanners[n - 1].device == nullptr || !m_scanners[n - 1].device->decodes))
            ++n;
        std::string command = line.substr(line.find_first_not_of(" \t"));
        if (first.find_first_not_of("0123456789") == std::string::npos) {
            n = std::stoul(first.substr(0, 9));
            const std::size_t rest = line.find_first_not_of(" \t", line.find(first) + first.size());
            command = rest == std::string::npos ? "" : line.substr(rest);
        }
        if (command.empty() || command == "scan") {
            Error() << "vxdemo: what for scanner " << n << "? (scan <text>, unplug, plug, ...)\n";
            return false;
        }
        Send(n, command);
        return false;
    };
    // Runs until the input ends, "quit" or a signal (a day at most per wait).
    while (!m_interrupted && !m_listenerEnded && !Pump(nullptr, 24h, onLine)) {
    }
    return m_listenerEnded ? 1 : 0;
}

int Demo::Unattended() {
    std::size_t sent = 0, arrived = 0;
    bool inOrder = true;
    // Reads label on scanner n and waits for its barcode; true when it came with the bytes.
    const auto read = [&](std::size_t n, const std::string& label) {
        const Scanner& s = m_scanners[n - 1];
        std::cout << "scanner " << n << " (" << s.serial << ") reads \"" << label << "\"\n"
                  << std::flush;
        ++sent;
        if (!Send(n, "scan " + label)) return false;
        std::optional<Event> got;
        Pump(
            [&](const Event& e) {
                if (e.name != "BarcodeEvent" || e.serial != s.serial) return false;
                got = e;
                return true;
            },
            kStepBound);
        if (!got) {
            Error() << "  MISSING: no barcode from " << s.serial << "\n";
            return false;
        }
        if (got->label != HexLabel(label)) {
            Error() << "  WRONG: expected " << HexLabel(label) << "\n";
            inOrder = false;
            return false;
        }
        ++arrived;
        return true;
    };

    std::size_t replug = 0;
    for (std::size_t n = 1; n <= m_scanners.size() && !m_interrupted; ++n) {
        const Scanner& s = m_scanners[n - 1];
        if (s.device == nullptr || !s.device->decodes) continue;
        if (replug == 0 && s.slot < 0) replug = n;
        for (const std::string& label :
             {s.serial + "-1", std::string("ABC-123 xyz"), s.serial + "-3"}) {
            if (!read(n, label) || m_interrupted) break;
        }
    }
    if (replug != 0 && !m_interrupted) {
        const std::string serial = m_scanners[replug - 1].serial;
        const auto pnpOf = [&](const Event& e) {
            return e.name == "PNPEvent" && e.serial == serial;
        };
        std::cout << "scanner " << replug << " (" << serial << ") is unplugged\n" << std::flush;
        bool ok = Send(replug, "unplug") && Pump(pnpOf, kStepBound);
        std::cout << "scanner " << replug << " (" << serial << ") is plugged back in\n"
                  << std::flush;
        ok = ok && Send(replug, "plug") && Pump(pnpOf, kStepBound) && ReadList();
        if (ok) PrintList();
        if (!ok) {
            Error() << "  MISSING: no plug-and-play event of " << serial << "\n";
            inOrder = false;
        }
        for (const std::string& label : {serial + "-back"})
            if (ok && !m_interrupted) read(replug, label);
    }
    const std::size_t barcodes = static_cast<std::size_t>(
        std::count_if(m_received.begin(), m_received.end(),
                      [](const Event& e) { return e.name == "BarcodeEvent"; }));
    std::cout << "received " << arrived << " of " << sent << " barcodes with the right bytes ("
              << barcodes << " barcode events in all)\n";
    const std::size_t unlisted = Unlisted().size();
    if (unlisted != 0) Error() << "  MISSING: " << unlisted << " device(s) never listed\n";
    const bool passed = !m_interrupted && inOrder && unlisted == 0 && sent > 0 && arrived == sent &&
                        barcodes == sent;
    std::cout << (passed ? "demo passed" : "demo FAILED") << "\n" << std::flush;
    return passed ? 0 : 1;
}

bool Demo::Stop() {
    if (m_stopped) return true;
    m_stopped = true;
    bool clean = true;
    // The listener goes first: its session is closed by the service's rundown.
    std::cout << "stopping: the client, then the simulated scanners, then the service (it "
                 "ends once its last client has gone)\n"
              << std::flush;
    if (m_listener) {
        if (m_listener->Stop(SIGTERM) < 0) {
            Error() << "vxdemo: the client did not end\n";
            clean = false;
        }
    }
    for (Device& d : m_devices) {
        if (!d.sim) continue;
        d.sim->Write("quit");
        d.sim->CloseIn();
        // What it writes while it ends is read meanwhile, so that it never waits on a
        // full pipe.
        const auto deadline = Clock::now() + kEndBound;
        while (d.complaining && Clock::now() < deadline) {
            pollfd p{d.sim->Err(), POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0 ||
                !ReadErrors(d))
                break;
        }
        if (d.sim->Wait(kEndBound) != 0) {
            Error() << "vxdemo: vxsim " << d.kind << " did not end; killed\n";
            d.sim->Stop(SIGKILL);
            clean = false;
        }
    }
    // The service ends once its last client has gone. It writes to the output it got
    // from the listener that started it, which is read to the end meanwhile.
    for (pid_t pid : Servers())
        if (const int fd = PidFd(pid); fd >= 0) m_services.push_back(fd);
    for (const int fd : m_services) {
        const auto deadline = Clock::now() + kEndBound;
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_listener ? m_listener->Out() : -1, POLLIN, 0}};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(p, 2, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
            ended = p[0].revents != 0;
            std::vector<std::string> discarded;
            if (p[1].revents != 0 && !m_listener->ReadLines(&discarded)) m_listener.reset();
        }
        if (!ended) {
            Error() << "vxdemo: the service did not end; stopped\n";
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
            clean = false;
        }
        ::close(fd);
    }
    m_listener.reset();
    clean = EndTheRest() && clean;
    std::cout << (clean ? "every process has ended\n" : "") << std::flush;
    return clean;
}

bool Demo::ReadErrors(Device& d) {
    std::vector<std::string> lines;
    const bool open = d.sim->ReadErrLines(&lines);
    for (const std::string& line : lines) {
        if (d.log) *d.log << line << "\n";
        if (line.rfind("vxsim: ", 0) == 0) Error() << d.kind << ": " << line << "\n";
    }
    if (d.log) d.log->flush();
    return open;
}

bool Demo::EndTheRest() {
    bool clean = true;
    // A process that ends may leave children of its own to this one: a few rounds.
    for (int round = 0; round < 8; ++round) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<pid_t> left = Children();
        if (left.empty()) return clean;
        for (const pid_t pid : left) {
            const int fd = PidFd(pid);
            if (fd < 0) continue;
            const std::string name = ProgramName(pid);
            std::cout << "stopping: " << name << " (process " << pid
                      << "), left running by the service\n"
                      << std::flush;
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kEndBound.count())) != 1) {
                Error() << "vxdemo: " << name << " (process " << pid << ") did not end; killed\n";
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                ::poll(&p, 1, static_cast<int>(kEndBound.count()));
                clean = false;
            }
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const pid_t pid : Children()) {
        Error() << "vxdemo: " << ProgramName(pid) << " (process " << pid << ") is still running\n";
        clean = false;
    }
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    bool unattended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--demo") {
            unattended = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            Error() << "vxdemo: "
                    << (a.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") << a
                    << "\n\n"
                    << kUsage;
            return 2;
        }
    }
    if (std::getenv("PLATFORM_ROOT") == nullptr) {
        Error() << "vxdemo: PLATFORM_ROOT names no machine root\n";
        return 2;
    }
    // What the programs it starts leave behind comes to it, to be ended with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    Demo demo(bin, fs::path(std::getenv("PLATFORM_ROOT")) / "demo");
    int code = 1;
    if (demo.Start()) code = unattended ? demo.Unattended() : demo.Interactive();
    if (!demo.Stop()) code = code == 0 ? 1 : code;
    return code;
}
