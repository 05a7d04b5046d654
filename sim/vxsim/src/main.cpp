// vxsim <kind> [--serial S] [--model M] [--firmware F] [--no-input] [kind options]
// vxsim make-dat <file> <records>
//
// Plugs one simulated device into the device bus of the machine root (PLATFORM_ROOT)
// and runs in the foreground: "ready" on standard output once the device is on the bus,
// one line per packet the host sends on standard error, and one command per line from
// standard input until "quit" or its end. With --no-input it reads nothing (as a
// background job of a terminal must not) and runs until SIGTERM, SIGINT or SIGHUP. A device that
// takes a host-mode switch leaves the bus and comes back as the kind that speaks the new mode, when
// there is one.
//
// The main thread does the work: a reader thread hands it the input lines, a device
// hands it its host-mode switches, through one queue.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ibmhid/dat_file.h"
#include "kinds.h"

namespace {

void Help(std::ostream& out) {
    out << "usage: vxsim <kind> [--serial S] [--model M] [--firmware F] [--no-input] [kind "
           "options]\n"
           "       vxsim make-dat <file> <records>  writes a valid firmware DAT file\n"
           "       vxsim kinds  lists the kinds, one a line: <name> decodes|keyboard\n"
           "                    [unlisted] [the options a demo plugs it in with]\n"
           "                    (unlisted: the service does not list it by itself)\n\n"
           "Plugs one simulated device into the device bus of PLATFORM_ROOT and prints\n"
           "\"ready\" once it is there. Commands, one per line on standard input:\n"
           "  scan <code-type> <text>|hex:<bytes>  a decode as the device sends it; the\n"
           "                                       code type a number (decimal or 0x..),\n"
           "                                       one of those its kind names below\n"
           "  unplug                               takes the device off the bus\n"
           "  plug                                 puts it back as a new arrival\n"
           "  quit                                 ends (as does the end of input)\n"
           "With --no-input it takes no commands and reads nothing from standard input\n"
           "(\"vxsim <kind> --no-input &\" in a terminal): it runs until SIGTERM, Ctrl-C or\n"
           "a hang-up.\n"
           "What the host sends is printed on standard error, one line per packet.\n"
           "A device that takes a host-mode switch leaves the bus and comes back as the\n"
           "kind that speaks the new mode (none: it stays away).\n\n"
           "kinds:\n";
    for (const auto& kind : vxsim::Kinds()) {
        out << "  " << kind.name << "  " << kind.summary << "\n";
        out << "      scan code types: " << kind.codeTypes << "\n";
        for (const auto& [name, help] : kind.options)
            out << "      --" << name << " " << help << "\n";
        for (const auto& [name, help] : kind.commands)
            out << "      command: " << name << " " << help << "\n";
        if (!kind.hostModes.empty()) {
            out << "      host modes:";
            for (uint8_t mode : kind.hostModes) out << " " << static_cast<int>(mode);
            out << "\n";
        }
    }
}

// What the main thread waits for: input lines (none left: the input ended) and host-mode
// switches of the device.
class Inbox {
public:
    void Line(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_cv.notify_one();
    }
    void End() {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_one();
    }
    void Switch(uint8_t mode) {
        std::lock_guard lock(m_mutex);
        m_switches.push_back(mode);
        m_cv.notify_one();
    }
    // The next host-mode switch or line; neither when the input ended.
    void Next(std::optional<uint8_t>* mode, std::optional<std::string>* line) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_switches.empty() || !m_lines.empty() || m_ended; });
        if (!m_switches.empty()) {
            *mode = m_switches.front();
            m_switches.pop_front();
        } else if (!m_lines.empty()) {
            *line = std::move(m_lines.front());
            m_lines.pop_front();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    std::deque<uint8_t> m_switches;
    bool m_ended = false;
};

int MakeDat(const std::vector<std::string>& args) {
    unsigned long records = 0;
    if (args.size() != 3 || !vxsim::ParseNumber(args[2], 1000000, &records) || records == 0) {
        std::cerr << "usage: vxsim make-dat <file> <records 1-1000000>\n";
        return 2;
    }
    sim::ibm::DatOptions options;
    options.records = records;
    std::string error;
    if (!sim::ibm::WriteDatFile(args[1], options, &error)) {
        std::cerr << "vxsim: " << error << "\n";
        return 1;
    }
    return 0;
}

// The words of a line and, for each, the line from that word on.
void Split(const std::string& line, std::vector<std::string>* words,
           std::vector<std::string>* rest) {
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) break;
        const std::size_t end = line.find_first_of(" \t", at);
        words->push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        rest->push_back(line.substr(at));
        if (end == std::string::npos) break;
        at = end;
    }
}

// What is wrong and then the usage, on standard error: exit code 2.
int WrongArgument(const std::string& what) {
    std::cerr << "vxsim: " << what << "\n\n";
    Help(std::cerr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        Help(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "make-dat") return MakeDat(args);
    if (args[0] == "kinds") {
        for (const auto& k : vxsim::Kinds()) {
            std::cout << k.name << (k.decodes ? " decodes" : " keyboard")
                      << (k.listed ? "" : " unlisted");
            for (const std::string& option : k.demoOptions) std::cout << " " << option;
            std::cout << "\n";
        }
        return 0;
    }
    const vxsim::Kind* kind = nullptr;
    for (const auto& k : vxsim::Kinds())
        if (args[0] == k.name) kind = &k;
    if (kind == nullptr) {
        return WrongArgument("unknown kind " + args[0]);
    }
    vxsim::Options options;
    bool noInput = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            Help(std::cout);
            return 0;
        }
        if (a == "--no-input") {
            noInput = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) return WrongArgument("unknown option " + a);
        if (i + 1 >= args.size()) return WrongArgument("option " + a + " needs a value");
        const std::string name = a.substr(2), value = args[++i];
        if (name == "serial") {
            options.serial = value;
        } else if (name == "model") {
            options.model = value;
        } else if (name == "firmware") {
            options.firmware = value;
        } else {
            bool known = false;
            for (const auto& [option, help] : kind->options) known = known || name == option;
            if (!known) {
                return WrongArgument(std::string(kind->name) + " takes no option --" + name);
            }
            options.values[name] = value;
        }
    }
    options.log = [](const std::string& line) { std::cerr << line << std::endl; };
    Inbox inbox;
    options.hostModeSwitched = [&inbox](uint8_t mode) { inbox.Switch(mode); };

    // Without input the end is a signal, taken by a thread of its own: blocked here, before
    // any thread starts, so that no other thread takes it.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endSignals, s);
    if (noInput) pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    std::unique_ptr<vxsim::SimDevice> device;
    try {
        device = kind->make(options);
    } catch (const std::invalid_argument& e) {
        return WrongArgument(e.what());
    } catch (const std::exception& e) {
        std::cerr << "vxsim: " << e.what() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::thread reader([&inbox, noInput, &endSignals] {
        if (noInput) {
            int signal = 0;
            sigwait(&endSignals, &signal);
            inbox.End();
            return;
        }
        std::string line;
        while (std::getline(std::cin, line)) {
            std::vector<std::string> words, rest;
            Split(line, &words, &rest);
            const bool quit = !words.empty() && words[0] == "quit";
            inbox.Line(line);
            if (quit) break;
        }
        inbox.End();
    });

    for (;;) {
        std::optional<uint8_t> mode;
        std::optional<std::string> line;
        inbox.Next(&mode, &line);
        if (mode) {
            // The device has left the bus: it comes back as the kind of the new mode.
            const vxsim::Kind* next = nullptr;
            for (const auto& k : vxsim::Kinds())
                for (uint8_t m : k.hostModes)
                    if (m == *mode && (next == nullptr || &k == kind)) next = &k;
            if (next == kind) {
                device->Plug();
            } else if (next == nullptr) {
                std::cerr << "vxsim: host mode " << static_cast<int>(*mode)
                          << ": no simulated kind speaks it; the device stays off the bus"
                          << std::endl;
            } else {
                vxsim::Options common = options;
                common.values.clear();
                device.reset();
                try {
                    device = next->make(common);
                    kind = next;
                    std::cerr << "vxsim: host mode " << static_cast<int>(*mode) << ": now "
                              << kind->name << std::endl;
                } catch (const std::exception& e) {
                    std::cerr << "vxsim: " << e.what() << std::endl;
                }
            }
            continue;
        }
        if (!line) break;  // the input ended
        std::vector<std::string> words, rest;
        Split(*line, &words, &rest);
        if (words.empty()) continue;
        std::string error;
        const std::string& command = words[0];
        if (command == "quit") break;
        if (device == nullptr) {
            error = "no device (it left the bus for a host mode no kind speaks)";
        } else if (command == "unplug") {
            device->Unplug();
        } else if (command == "plug") {
            device->Plug();
        } else if (command == "scan") {
            unsigned long code = 0;
            if (words.size() < 3 || !vxsim::ParseNumber(words[1], 255, &code)) {
                error = "usage: scan <code-type> <text>|hex:<bytes>";
            } else {
                std::vector<uint8_t> data;
                if (!vxsim::ParseHexData(rest[2], &data))
                    data.assign(rest[2].begin(), rest[2].end());
                device->Scan(static_cast<uint8_t>(code), data, &error);
            }
        } else if (command == "help") {
            Help(std::cout);
        } else if (!device->Command(words, rest, &error) && error.empty()) {
            error = "unknown command " + command + " (help lists them)";
        }
        if (!error.empty()) std::cerr << "vxsim: " << error << std::endl;
    }
    reader.join();
    return 0;
}
