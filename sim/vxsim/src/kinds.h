// The kinds of simulated devices vxsim plugs in. A kind is one row of the table in
// kinds.cpp: its name, its help, the options it takes and the function that makes its
// device. A transport adds its kinds there and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vxsim {

struct Options {
    std::string serial;                         // --serial, empty: the kind's default
    std::string model;                          // --model
    std::string firmware;                       // --firmware
    std::map<std::string, std::string> values;  // the kind's own options, without "--"
    // Receives one line per packet the host sends (standard error).
    std::function<void(const std::string&)> log;
    // Called (on a thread of the device) once a host-mode switch the device took has taken
    // it off the bus, with the new mode.
    std::function<void(uint8_t mode)> hostModeSwitched;
};

// A device on the bus, driven by the commands of standard input.
class SimDevice {
public:
    virtual ~SimDevice() = default;
    virtual void Plug() = 0;
    virtual void Unplug() = 0;
    // "scan <code-type> <data>": a decode as the device sends it; false with error set.
    virtual bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) = 0;
    // One of the kind's own commands (words[0] its name; rest[i] is the line from word i
    // on). False with error empty when the kind has no such command, with error set when
    // it failed.
    virtual bool Command(const std::vector<std::string>& words,
                         const std::vector<std::string>& rest, std::string* error) = 0;
};

struct Kind {
    const char* name;
    const char* summary;
    // Option names without "--", each with its help line.
    std::vector<std::pair<const char*, const char*>> options;
    // The kind's own commands, each with its help line.
    std::vector<std::pair<const char*, const char*>> commands;
    // The USB host modes (of a cable-configuration switch) its devices speak.
    std::vector<uint8_t> hostModes;
    // Makes the device (on the bus when it returns); throws std::invalid_argument for an
    // option it cannot use.
    std::function<std::unique_ptr<SimDevice>(const Options&)> make;
    // Whether its "scan" reaches the host as a decode (a keyboard-mode device types it).
    bool decodes = true;
    // The options a demo plugs it in with (those it cannot go without).
    std::vector<std::string> demoOptions = {};
    // Whether the service lists its device by itself (false: only a caller that opens
    // the device's port gets a scanner from it).
    bool listed = true;
    // The code types its "scan" takes, as the help says them.
    std::string codeTypes = "0 to 255";
};

std::span<const Kind> Kinds();

// Parses a decimal or 0x-hexadecimal number; false when text is not one or exceeds max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value);
// Parses "hex:41 42 43" or "hex:414243"; false for other text.
bool ParseHexData(const std::string& text, std::vector<uint8_t>* data);

// The kinds of the IBM HID transports (kind_ibm.cpp).
Kind IbmHandheldKind();
Kind IbmCradleKind();
Kind TableTopKind();
Kind TableTopCradleKind();
// The kind of the HID keyboard transport (kind_hidkb.cpp).
Kind HidKeyboardKind();
// The kinds of the Bluetooth SSI transport (kind_ssi.cpp).
Kind SsiBluetoothKind();
Kind SsiBluetoothCradleKind();
Kind SsiSerialKind();
// The kinds of the MERAK transport (kind_merak.cpp).
Kind MerakKind();
Kind MerakCradleKind();

}  // namespace vxsim
