// vxsim <kind> [--serial S] [--model M] [--firmware F] [kind options]
//
// Plugs one simulated device into the device bus of the machine root (PLATFORM_ROOT)
// and runs in the foreground: "ready" on standard output once the device is on the bus,
// one line per packet the host sends on standard error, and one command per line from
// standard input until "quit" or its end.
#include <iostream>
#include <string>
#include <vector>

#include "kinds.h"

namespace {

void Help(std::ostream& out) {
    out << "usage: vxsim <kind> [--serial S] [--model M] [--firmware F] [kind options]\n\n"
           "Plugs one simulated device into the device bus of PLATFORM_ROOT and prints\n"
           "\"ready\" once it is there. Commands, one per line on standard input:\n"
           "  scan <code-type> <text>|hex:<bytes>  a decode as the device sends it\n"
           "  unplug                               takes the device off the bus\n"
           "  plug                                 puts it back as a new arrival\n"
           "  quit                                 ends (as does the end of input)\n"
           "What the host sends is printed on standard error, one line per packet.\n\n"
           "kinds:\n";
    for (const auto& kind : vxsim::Kinds()) {
        out << "  " << kind.name << "  " << kind.summary << "\n";
        for (const auto& [name, help] : kind.options)
            out << "      --" << name << " " << help << "\n";
        for (const auto& [name, help] : kind.commands)
            out << "      command: " << name << " " << help << "\n";
    }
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        Help(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    const vxsim::Kind* kind = nullptr;
    for (const auto& k : vxsim::Kinds())
        if (args[0] == k.name) kind = &k;
    if (kind == nullptr) {
        std::cerr << "vxsim: unknown kind " << args[0] << " (vxsim --help lists them)\n";
        return 2;
    }
    vxsim::Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            Help(std::cout);
            return 0;
        }
        if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) {
            std::cerr << "vxsim: option " << a << " needs a value\n";
            return 2;
        }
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
                std::cerr << "vxsim: " << kind->name << " takes no option --" << name << "\n";
                return 2;
            }
            options.values[name] = value;
        }
    }
    options.log = [](const std::string& line) { std::cerr << line << std::endl; };

    std::unique_ptr<vxsim::SimDevice> device;
    try {
        device = kind->make(options);
    } catch (const std::exception& e) {
        std::cerr << "vxsim: " << e.what() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> words, rest;
        Split(line, &words, &rest);
        if (words.empty()) continue;
        std::string error;
        const std::string& command = words[0];
        if (command == "quit") break;
        if (command == "unplug") {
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
    return 0;
}
