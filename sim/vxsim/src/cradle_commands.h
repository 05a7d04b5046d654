// The commands every kind built on the simulated management engine shares: its cordless
// scanners (cordless-scan, join, leave) and its firmware knobs (fail-record, stall). The
// scanner offers ScanCordless, Join, Leave and WithEngine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ibmhid/management.h"
#include "kinds.h"

namespace vxsim {

// The identity a cordless scanner joining with serial gets, made from the cradle's engine.
using CordlessIdentity = std::function<sim::ibm::Identity(sim::ibm::ManagementEngine& cradle,
                                                          const std::string& serial)>;

// Runs words[0] when it is one of these commands, as SimDevice::Command does: false with
// error empty when it is none of them, with error set when it failed.
template <class Scanner>
bool CradleCommand(Scanner& scanner, const std::vector<std::string>& words,
                   const std::vector<std::string>& rest, const CordlessIdentity& cordless,
                   std::string* error) {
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
        return scanner.ScanCordless(slot, static_cast<uint8_t>(number), data, error);
    }
    if (command == "join") {
        if (words.size() != 3 || !ParseNumber(words[1], 7, &slot)) {
            *error = "usage: join <slot 0-7> <serial>";
            return false;
        }
        const sim::ibm::Identity identity = scanner.WithEngine(
            [&](sim::ibm::ManagementEngine& e) { return cordless(e, words[2]); });
        return scanner.Join(slot, std::make_shared<sim::ibm::Node>(identity), error);
    }
    if (command == "leave") {
        if (words.size() != 2 || !ParseNumber(words[1], 7, &slot)) {
            *error = "usage: leave <slot 0-7>";
            return false;
        }
        return scanner.Leave(slot, error);
    }
    if (command == "fail-record" || command == "stall") {
        if (command == "fail-record" &&
            (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFF, &number))) {
            *error = "usage: fail-record <n>";
            return false;
        }
        // Every scanner of the device: the download may go to a cordless one.
        const std::function<void(sim::ibm::Node&)> knob = [&](sim::ibm::Node& node) {
            if (command == "stall")
                node.firmware.stalled = true;
            else
                node.firmware.failRecord = static_cast<uint32_t>(number);
            for (const auto& s : node.slots)
                if (s) knob(*s);
        };
        scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { knob(*e.Root()); });
        return true;
    }
    return false;
}

}  // namespace vxsim
