// The kinds of the IBM hand-held HID transport: a hand-held scanner, and a cradle with
// cordless scanners in its slots.
#include <stdexcept>

#include "ibmhid/scanner.h"
#include "kinds.h"

namespace vxsim {

namespace {

class IbmDevice : public SimDevice {
public:
    IbmDevice(std::shared_ptr<sim::ibm::Node> root, sim::ibm::ScannerOptions options,
              sim::ibm::SimulatedScanner::Log log)
        : m_scanner(std::move(root), std::move(options), std::move(log)) {}

    void Plug() override { m_scanner.Plug(); }
    void Unplug() override { m_scanner.Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_scanner.Scan(codeType, data, error);
    }
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>& rest,
                 std::string* error) override {
        const std::string& command = words[0];
        unsigned long slot = 0, number = 0;
        if (command == "cordless-scan") {
            if (words.size() < 4 || !ParseNumber(words[1], 7, &slot) ||
                !ParseNumber(words[2], 255, &number)) {
                *error = "usage: cordless-scan <slot 0-7> <code-type> <text>";
                return false;
            }
            std::vector<uint8_t> data;
            if (!ParseHexData(rest[3], &data)) data.assign(rest[3].begin(), rest[3].end());
            return m_scanner.ScanCordless(slot, static_cast<uint8_t>(number), data, error);
        }
        if (command == "join") {
            if (words.size() != 3 || !ParseNumber(words[1], 7, &slot)) {
                *error = "usage: join <slot 0-7> <serial>";
                return false;
            }
            const std::string rsm = m_scanner.WithEngine(
                [](sim::ibm::ManagementEngine& e) { return e.Root()->attributes.at(20011).text; });
            sim::ibm::Identity identity;
            identity.serial = words[2];
            identity.model = "CS-3000";
            identity.deviceClass = sim::ibm::kClassCordless;
            identity.rsmVersion = rsm;
            return m_scanner.Join(slot, std::make_shared<sim::ibm::Node>(identity), error);
        }
        if (command == "leave") {
            if (words.size() != 2 || !ParseNumber(words[1], 7, &slot)) {
                *error = "usage: leave <slot 0-7>";
                return false;
            }
            return m_scanner.Leave(slot, error);
        }
        if (command == "fail-record" || command == "stall") {
            if (command == "fail-record" &&
                (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFF, &number))) {
                *error = "usage: fail-record <n>";
                return false;
            }
            // Every scanner of the device: the download may go to a cordless one.
            m_scanner.WithEngine([&](sim::ibm::ManagementEngine& e) {
                ForEachNode(*e.Root(), [&](sim::ibm::Node& node) {
                    if (command == "stall")
                        node.firmware.stalled = true;
                    else
                        node.firmware.failRecord = static_cast<uint32_t>(number);
                });
            });
            return true;
        }
        return false;
    }

private:
    template <class F>
    static void ForEachNode(sim::ibm::Node& node, F f) {
        f(node);
        for (const auto& slot : node.slots)
            if (slot) ForEachNode(*slot, f);
    }

    sim::ibm::SimulatedScanner m_scanner;
};

sim::ibm::Identity IdentityOf(const Options& options, const char* serial, const char* model,
                              const char* deviceClass) {
    sim::ibm::Identity identity;
    identity.serial = options.serial.empty() ? serial : options.serial;
    identity.model = options.model.empty() ? model : options.model;
    if (!options.firmware.empty()) identity.firmware = options.firmware;
    identity.deviceClass = deviceClass;
    return identity;
}

sim::ibm::ScannerOptions ScannerOptionsOf(const Options& options) {
    sim::ibm::ScannerOptions scanner;
    scanner.onHostModeSwitch = options.hostModeSwitched;
    if (auto it = options.values.find("output-report"); it != options.values.end()) {
        if (it->second == "12") {
            scanner.outputReportLength = 12;
        } else if (it->second != "257") {
            throw std::invalid_argument("--output-report takes 12 or 257");
        }
    }
    return scanner;
}

std::vector<std::pair<const char*, const char*>> FirmwareCommands() {
    return {{"fail-record", "<n>  the n-th firmware record (from 1) fails every time it comes"},
            {"stall", "      firmware records get no answer any more"}};
}

std::vector<std::pair<const char*, const char*>> CradleCommands() {
    auto commands = FirmwareCommands();
    commands.insert(commands.begin(),
                    {{"cordless-scan",
                      "<slot> <code-type> <text>|hex:<bytes>  a decode read by the "
                      "cordless scanner in that slot"},
                     {"join", "<slot> <serial>  a cordless scanner joins the slot (0-7)"},
                     {"leave", "<slot>  the cordless scanner in the slot leaves"}});
    return commands;
}

}  // namespace

Kind IbmHandheldKind() {
    return Kind{"ibm-handheld",
                "an IBM hand-held USB HID scanner",
                {{"output-report", "12|257  length of its output reports (default 257)"}},
                FirmwareCommands(),
                {sim::ibm::kHostModeIbmHandheld, sim::ibm::kHostModeOpos},
                [](const Options& options) -> std::unique_ptr<SimDevice> {
                    auto root = std::make_shared<sim::ibm::Node>(
                        IdentityOf(options, "S0000001", "HH-1000", sim::ibm::kClassHandheld));
                    return std::make_unique<IbmDevice>(root, ScannerOptionsOf(options),
                                                       options.log);
                }};
}

Kind IbmCradleKind() {
    return Kind{
        "ibm-cradle",
        "an IBM USB HID cradle with cordless scanners in its slots",
        {{"cordless", "N      cordless scanners in slots 0 to N-1 (0 to 8, default 1)"},
         {"rsm", "2|3          management protocol version (default 2)"},
         {"output-report", "12|257  length of its output reports (default 257)"}},
        CradleCommands(),
        {sim::ibm::kHostModeIbmHandheld, sim::ibm::kHostModeOpos},
        [](const Options& options) -> std::unique_ptr<SimDevice> {
            unsigned long cordless = 1;
            if (auto it = options.values.find("cordless");
                it != options.values.end() && !ParseNumber(it->second, 8, &cordless))
                throw std::invalid_argument("--cordless takes 0 to 8");
            std::string rsm = "2.0";
            if (auto it = options.values.find("rsm"); it != options.values.end()) {
                if (it->second != "2" && it->second != "3")
                    throw std::invalid_argument("--rsm takes 2 or 3");
                rsm = it->second + ".0";
            }
            auto identity = IdentityOf(options, "C0000001", "CR-5000", sim::ibm::kClassCradle);
            identity.rsmVersion = rsm;
            auto root = std::make_shared<sim::ibm::Node>(identity);
            for (unsigned long slot = 0; slot < cordless; ++slot) {
                sim::ibm::Identity child;
                child.serial = identity.serial + "-C" + std::to_string(slot);
                child.model = "CS-3000";
                child.deviceClass = sim::ibm::kClassCordless;
                child.rsmVersion = rsm;
                root->slots[slot] = std::make_shared<sim::ibm::Node>(child);
            }
            return std::make_unique<IbmDevice>(root, ScannerOptionsOf(options), options.log);
        }};
}

}  // namespace vxsim
