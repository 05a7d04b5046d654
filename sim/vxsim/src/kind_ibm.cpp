// The kinds of the IBM HID transports: a hand-held scanner and a cradle with cordless
// scanners in its slots, and the same two in table-top mode (usage 0x4A00, 237
// management bytes per long output report).
#include <algorithm>
#include <stdexcept>
#include <string>

#include "cradle_commands.h"
#include "ibmhid/scanner.h"
#include "kinds.h"

namespace vxsim {

namespace {

// Puts a simulated IBM scanner behind the SimDevice interface. Hand-held and cradle kinds both use
// it; what differs is the node tree and the options their factories pass in.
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
    // Needs at least one word. A false result with error left empty means the command is not known
    // here, as CradleCommand reports it.
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>& rest,
                 std::string* error) override {
        if (words[0] == "silent") {
            // The engine is changed only inside WithEngine, as CradleCommand does too. No command
            // of this class sets silent back to false.
            m_scanner.WithEngine([](sim::ibm::ManagementEngine& e) { e.silent = true; });
            return true;
        }
        return CradleCommand(
            m_scanner, words, rest,
            [](sim::ibm::ManagementEngine& cradle, const std::string& serial) {
                // CradleCommand calls this for a join, inside WithEngine, so the cradle's tree may
                // be read here.
                sim::ibm::Identity identity;
                identity.serial = serial;
                identity.model = "CS-3000";
                identity.deviceClass = sim::ibm::kClassCordless;
                // The joining scanner takes the management version its cradle holds, read from the
                // root's attribute. at() throws if the root has no such attribute.
                identity.rsmVersion = cradle.Root()->attributes.at(20011).text;
                return identity;
            },
            error);
    }

private:
    sim::ibm::SimulatedScanner m_scanner;
};

// An empty option counts as not given. Serial and model then take the kind's defaults, so
// ibm-handheld without a serial becomes S0000001, while firmware keeps the default of Identity
// itself.
sim::ibm::Identity IdentityOf(const Options& options, const char* serial, const char* model,
                              const char* deviceClass) {
    sim::ibm::Identity identity;
    identity.serial = options.serial.empty() ? serial : options.serial;
    identity.model = options.model.empty() ? model : options.model;
    if (!options.firmware.empty()) identity.firmware = options.firmware;
    identity.deviceClass = deviceClass;
    return identity;
}

// The USB HID mode a kind's device speaks.
struct Mode {
    uint16_t usage;
    // Management bytes in one long output report: four fewer than longReport in both modes (253 of
    // 257, 237 of 241). Change the two together.
    std::size_t longPiece;
    uint16_t longReport;  // the length of its long output reports
    // The text of the exception ScannerOptionsOf throws for any other length.
    const char* outputReportChoice;
    const char* outputReportHelp;
    std::vector<uint8_t> hostModes;  // of a cable-configuration switch; the first its own
};
// The factories made by ScannerKind and CradleKind hold a reference to their mode, so both modes
// must live as long as any Kind does; at namespace scope they do.
const Mode kHandheld{sim::ibm::kUsageHandheld,
                     253,
                     257,
                     "--output-report takes 12 or 257",
                     "12|257  length of its output reports (default 257)",
                     {sim::ibm::kHostModeIbmHandheld, sim::ibm::kHostModeOpos}};
const Mode kTableTop{sim::ibm::kUsageTableTop,
                     237,
                     241,
                     "--output-report takes 12 or 241",
                     "12|241  length of its output reports (default 241)",
                     {sim::ibm::kHostModeIbmTableTop}};

// Turns the mode and the user's options into the scanner's options. Throws std::invalid_argument
// for a bad report length.
sim::ibm::ScannerOptions ScannerOptionsOf(const Options& options, const Mode& mode) {
    sim::ibm::ScannerOptions scanner;
    scanner.usage = mode.usage;
    scanner.longPiece = mode.longPiece;
    scanner.outputReportLength = mode.longReport;
    scanner.hostModes = mode.hostModes;
    scanner.onHostModeSwitch = options.hostModeSwitched;
    // Compared as text, so only the exact spellings pass: table-top takes "12" and "241" but
    // refuses "257" and "012". Naming the mode's own length changes nothing, as it is already set.
    // longPiece stays the same even with 12.
    if (auto it = options.values.find("output-report"); it != options.values.end()) {
        if (it->second == "12") {
            scanner.outputReportLength = 12;
        } else if (it->second != std::to_string(mode.longReport)) {
            throw std::invalid_argument(mode.outputReportChoice);
        }
    }
    return scanner;
}

std::vector<std::pair<const char*, const char*>> FirmwareCommands() {
    return {{"fail-record", "<n>  the n-th firmware record (from 1) fails every time it comes"},
            {"stall", " firmware records get no answer any more"},
            {"silent", " management requests get no answer any more"}};
}

// WithLabelCodeTypes tells a cradle by the cordless-scan entry in this list; renaming it there or
// here alone would drop the cradle's code type note.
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

// The factory keeps the serial and model pointers, not copies of the text, so callers must pass
// strings that outlive the Kind, such as literals.
Kind ScannerKind(const char* name, const char* summary, const Mode& mode, const char* serial,
                 const char* model) {
    return Kind{name,
                summary,
                {{"output-report", mode.outputReportHelp}},
                FirmwareCommands(),
                mode.hostModes,
                [&mode, serial, model](const Options& options) -> std::unique_ptr<SimDevice> {
                    // A fresh node for each device, so no two devices of this kind share state.
                    // Its slots are left unfilled: the root is the scanner itself.
                    auto root = std::make_shared<sim::ibm::Node>(
                        IdentityOf(options, serial, model, sim::ibm::kClassHandheld));
                    // The options are worked out before the device is constructed, so a refused
                    // value throws with no device made.
                    return std::make_unique<IbmDevice>(root, ScannerOptionsOf(options, mode),
                                                       options.log);
                }};
}

// Like ScannerKind, but the root is a cradle whose slots are filled at the start. The model is the
// same for both modes, so only the serial is passed in.
Kind CradleKind(const char* name, const char* summary, const Mode& mode, const char* serial) {
    return Kind{name,
                summary,
                {{"cordless", "N      cordless scanners in slots 0 to N-1 (0 to 8, default 1)"},
                 {"rsm", "2|3          management protocol version (default 2)"},
                 {"output-report", mode.outputReportHelp}},
                CradleCommands(),
                mode.hostModes,
                [&mode, serial](const Options& options) -> std::unique_ptr<SimDevice> {
                    // A count, not a slot number: 8 fills slots 0 to 7, the range join and leave
                    // accept, and 0 gives an empty cradle.
                    unsigned long cordless = 1;
                    if (auto it = options.values.find("cordless");
                        it != options.values.end() && !ParseNumber(it->second, 8, &cordless))
                        throw std::invalid_argument("--cordless takes 0 to 8");
                    std::string rsm = "2.0";
                    if (auto it = options.values.find("rsm"); it != options.values.end()) {
                        // Only the bare digit is taken: "3" becomes "3.0", while "3.0" itself is
                        // refused.
                        if (it->second != "2" && it->second != "3")
                            throw std::invalid_argument("--rsm takes 2 or 3");
                        rsm = it->second + ".0";
                    }
                    auto identity = IdentityOf(options, serial, "CR-5000", sim::ibm::kClassCradle);
                    // The cradle and the scanners in its slots get the same version; a later join
                    // reads it back from the root.
                    identity.rsmVersion = rsm;
                    auto root = std::make_shared<sim::ibm::Node>(identity);
                    // The slots are filled before the device exists, so these scanners are there
                    // from the first plug without a join.
                    for (unsigned long slot = 0; slot < cordless; ++slot) {
                        sim::ibm::Identity child;
                        // Built from the cradle's final serial, so a --serial option carries over:
                        // C0000001 with two scanners gives C0000001-C0 and C0000001-C1.
                        child.serial = identity.serial + "-C" + std::to_string(slot);
                        child.model = "CS-3000";
                        child.deviceClass = sim::ibm::kClassCordless;
                        child.rsmVersion = rsm;
                        root->slots[slot] = std::make_shared<sim::ibm::Node>(child);
                    }
                    return std::make_unique<IbmDevice>(root, ScannerOptionsOf(options, mode),
                                                       options.log);
                }};
}

// A label goes with an identifier of its code type: only those that have one.
Kind WithLabelCodeTypes(Kind kind) {
    std::string list;
    for (uint8_t type : sim::ibm::ReportCodec::LabelCodeTypes())
        list += (list.empty() ? "" : " ") + std::to_string(type);
    const bool cradle = std::any_of(kind.commands.begin(), kind.commands.end(), [](const auto& c) {
        // One side has to be a std::string: comparing two character pointers would compare
        // addresses, not text.
        return c.first == std::string("cordless-scan");
    });
    // The listed types bind plain scans only; CradleCommand takes any code type up to 255 for
    // cordless-scan.
    kind.codeTypes = list + (cradle ? " (cordless-scan: 0 to 255)" : "");
    return kind;
}

}  // namespace

Kind IbmHandheldKind() {
    return WithLabelCodeTypes(ScannerKind("ibm-handheld", "an IBM hand-held USB HID scanner",
                                          kHandheld, "S0000001", "HH-1000"));
}

Kind IbmCradleKind() {
    return WithLabelCodeTypes(
        CradleKind("ibm-cradle", "an IBM USB HID cradle with cordless scanners in its slots",
                   kHandheld, "C0000001"));
}

Kind TableTopKind() {
    return WithLabelCodeTypes(ScannerKind("tabletop", "an IBM table-top USB HID scanner", kTableTop,
                                          "T0000001", "TT-7000"));
}

// Shares its options, commands and model with ibm-cradle; the mode brings the other report lengths
// and host modes.
Kind TableTopCradleKind() {
    return WithLabelCodeTypes(CradleKind(
        "tabletop-cradle", "an IBM table-top USB HID cradle with cordless scanners in its slots",
        kTableTop, "TC000001"));
}

}  // namespace vxsim
