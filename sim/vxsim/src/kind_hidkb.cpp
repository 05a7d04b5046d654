// The kind of the HID keyboard transport: a scanner in USB HID keyboard mode that a host
// can switch to IBM hand-held mode.
#include <iostream>
#include <stdexcept>

#include "hidkb/scanner.h"
#include "kinds.h"

namespace vxsim {

namespace {

class KeyboardDevice : public SimDevice {
public:
    KeyboardDevice(sim::hidkb::KeyboardOptions options, sim::hidkb::KeyboardScanner::Log log)
        : m_scanner(std::move(options), std::move(log)) {}

    void Plug() override { m_scanner.Plug(); }
    void Unplug() override { m_scanner.Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_scanner.Scan(codeType, data, error);
    }
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>&,
                 std::string* error) override {
        if (words[0] != "mode") return false;
        if (words.size() != 1) {
            *error = "usage: mode";
            return false;
        }
        std::cout << "mode " << m_scanner.Mode() << std::endl;
        return true;
    }

private:
    sim::hidkb::KeyboardScanner m_scanner;
};

unsigned long NumberOption(const Options& options, const char* name, unsigned long max,
                           const char* usage) {
    unsigned long value = 0;
    auto it = options.values.find(name);
    if (it != options.values.end() && !ParseNumber(it->second, max, &value))
        throw std::invalid_argument(usage);
    return value;
}

}  // namespace

Kind HidKeyboardKind() {
    return Kind{
        "hidkb",
        "a scanner in USB HID keyboard mode, with asset strings and the host-mode feature "
        "report; switched to another host mode it comes back as the kind that speaks it",
        {{"dom", "D            its date of manufacture (asset line E)"},
         {"host-modes",
          "M     the host modes it announces, a byte of bits: 0x01 IBM hand-held, "
          "0x02 MERAK, 0x04 SSI over CDC, 0x08 RS232 over CDC, 0x10 OPOS, "
          "0x20 IBM table-top (default 0x01)"},
         {"install-polls", "N  each arrival shows driver installation pending for N polls"},
         {"refused-queries", "N  host-mode queries it refuses before it answers one"}},
        {{"mode", "  prints the mode it is in"}},
        // No host-mode code names keyboard mode: no switch brings a device into this kind.
        {},
        [](const Options& options) -> std::unique_ptr<SimDevice> {
            sim::hidkb::KeyboardOptions keyboard;
            // A switch takes the device off the bus; vxsim brings it back as the kind that
            // speaks the new mode.
            keyboard.onHostModeSwitch = options.hostModeSwitched;
            if (!options.serial.empty()) keyboard.serial = options.serial;
            if (!options.model.empty()) keyboard.model = options.model;
            if (!options.firmware.empty()) keyboard.firmware = options.firmware;
            if (auto it = options.values.find("dom"); it != options.values.end())
                keyboard.dom = it->second;
            if (options.values.contains("host-modes"))
                keyboard.hostModes = static_cast<uint8_t>(
                    NumberOption(options, "host-modes", 0x3F, "--host-modes takes 0 to 0x3F"));
            if (options.values.contains("install-polls"))
                keyboard.installPolls = static_cast<uint32_t>(NumberOption(
                    options, "install-polls", 1000000, "--install-polls takes 0 to 1000000"));
            keyboard.refusedQueries = static_cast<int>(
                NumberOption(options, "refused-queries", 100, "--refused-queries takes 0 to 100"));
            return std::make_unique<KeyboardDevice>(keyboard, options.log);
        },
        // It types what it reads: the host gets keystrokes, no decode.
        false};
}

}  // namespace vxsim
