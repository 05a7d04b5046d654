// The kinds of the Bluetooth SSI transport: a scanner that pairs with the host's radio and
// connects to its Serial Port service, and a scanner on a serial port.
#include <iostream>
#include <stdexcept>

#include "kinds.h"
#include "ssisim/LinkedScanner.h"
#include "ssisim/SsiCradle.h"

namespace vxsim {

namespace {

sim::ibm::Identity IdentityOf(const Options& options, const std::string& serial,
                              const std::string& model) {
    sim::ibm::Identity identity{options.serial.empty() ? serial : options.serial,
                                options.model.empty() ? model : options.model};
    if (!options.firmware.empty()) identity.firmware = options.firmware;
    return identity;
}

class BtDevice : public SimDevice {
public:
    explicit BtDevice(ssisim::BtScannerOptions options) : m_scanner(std::move(options)) {}

    void Plug() override { m_scanner.Plug(); }
    void Unplug() override { m_scanner.Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_scanner.Scan(codeType, data, error);
    }
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>&,
                 std::string* error) override {
        if (words[0] != "radio") return false;
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
            *error = "usage: radio off|on";
            return false;
        }
        return m_scanner.Radio(words[1] == "on", error);
    }

private:
    ssisim::BtScanner m_scanner;
};

// A Bluetooth cradle with cordless scanners: "scan" is the cradle's own barcode.
class BtCradleDevice : public SimDevice {
public:
    explicit BtCradleDevice(ssisim::BtScannerOptions options) : m_cradle(std::move(options)) {}

    void Plug() override { m_cradle.Link().Plug(); }
    void Unplug() override { m_cradle.Link().Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_cradle.Scan(0, codeType, data, error);
    }
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>& rest,
                 std::string* error) override {
        const std::string& name = words[0];
        unsigned long slot = 0;
        if (name == "radio") {
            if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
                *error = "usage: radio off|on";
                return false;
            }
            return m_cradle.Link().Radio(words[1] == "on", error);
        }
        if (name != "join" && name != "leave" && name != "cscan") return false;
        if (words.size() < 2 || !ParseNumber(words[1], 8, &slot) || slot == 0) {
            *error = "the slot is 1 to 8";
            return false;
        }
        const int s = static_cast<int>(slot);
        if (name == "join") {
            if (words.size() < 3 || words.size() > 4) {
                *error = "usage: join <slot> <serial> [model]";
                return false;
            }
            return m_cradle.Join(
                s, ssisim::SsiCradle::Cordless(words[2], words.size() == 4 ? words[3] : "CS-BT-1"),
                error);
        }
        if (name == "leave") return m_cradle.Leave(s, error);
        unsigned long type = 0;
        if (words.size() < 4 || !ParseNumber(words[2], 255, &type)) {
            *error = "usage: cscan <slot> <code-type> <data>";
            return false;
        }
        std::vector<uint8_t> data;
        if (!ParseHexData(rest[3], &data)) data.assign(rest[3].begin(), rest[3].end());
        return m_cradle.Scan(s, static_cast<uint8_t>(type), data, error);
    }

private:
    ssisim::SsiCradle m_cradle;
};

class SerialDevice : public SimDevice {
public:
    SerialDevice(int port, sim::ibm::Identity identity, ssisim::LinkLog log)
        : m_scanner(port, std::move(identity), std::move(log)) {}

    void Plug() override { m_scanner.Plug(); }
    void Unplug() override { m_scanner.Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_scanner.Scan(codeType, data, error);
    }
    bool Command(const std::vector<std::string>&, const std::vector<std::string>&,
                 std::string*) override {
        return false;
    }

private:
    ssisim::SerialScanner m_scanner;
};

// "001122AABBCC" or "00:11:22:AA:BB:CC".
uint64_t ParseAddress(std::string text) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    auto address = plat::btbus::parse_address(digits);
    if (!address || *address == 0)
        throw std::invalid_argument(
            "--address takes 12 hexadecimal digits, e.g. 00:11:22:AA:BB:CC");
    return *address;
}

}  // namespace

Kind SsiBluetoothKind() {
    return Kind{
        "ssi-bt",
        "an SSI scanner on Bluetooth: puts a radio on the bus when none is there, pairs with "
        "the host (legacy PIN 7905) and connects to its Serial Port service, again after "
        "plug or radio on; unplug disconnects",
        {{"address", "A  its Bluetooth address (default 00:11:22:AA:BB:CC)"},
         {"bulk", "N  takes firmware data on a bulk channel in batches of N records (1-255)"}},
        {{"radio", "off|on  turns the radio it put on the bus off or on"}},
        {},
        [](const Options& options) -> std::unique_ptr<SimDevice> {
            ssisim::BtScannerOptions bt;
            if (auto it = options.values.find("address"); it != options.values.end())
                bt.address = ParseAddress(it->second);
            if (auto it = options.values.find("bulk"); it != options.values.end()) {
                unsigned long records = 0;
                if (!ParseNumber(it->second, 255, &records) || records == 0)
                    throw std::invalid_argument("--bulk takes 1 to 255");
                bt.bulkRecords = static_cast<uint8_t>(records);
            }
            bt.identity = IdentityOf(options, "S1234567890", "SSI-BT-9");
            bt.log = options.log;
            return std::make_unique<BtDevice>(std::move(bt));
        }};
}

Kind SsiBluetoothCradleKind() {
    return Kind{
        "ssi-bt-cradle",
        "an SSI cradle on Bluetooth with cordless scanners in its slots: connects as ssi-bt "
        "does; its scanners join and leave with topology events and scan through it",
        {{"address", "A  its Bluetooth address (default 00:11:22:AA:BB:CD)"}},
        {{"join", "<slot> <serial> [model]  a cordless scanner takes slot 1-8"},
         {"leave", "<slot>  the cordless scanner of the slot leaves"},
         {"cscan", "<slot> <code-type> <data>  a barcode of the slot's cordless scanner"},
         {"radio", "off|on  turns the radio it put on the bus off or on"}},
        {},
        [](const Options& options) -> std::unique_ptr<SimDevice> {
            ssisim::BtScannerOptions bt;
            bt.address = 0x001122AABBCDull;
            if (auto it = options.values.find("address"); it != options.values.end())
                bt.address = ParseAddress(it->second);
            bt.name = "SSI Cradle";
            bt.identity = IdentityOf(options, "C1234567890", "CR-BT-8");
            bt.log = options.log;
            return std::make_unique<BtCradleDevice>(std::move(bt));
        }};
}

Kind SsiSerialKind() {
    Kind kind{
        "ssi-serial",
        "an SSI scanner on serial port COMn, for a host that opens the port",
        {{"port", "N  the port number n of COMn (1-255), required"}},
        {},
        {},
        [](const Options& options) -> std::unique_ptr<SimDevice> {
            unsigned long port = 0;
            auto it = options.values.find("port");
            if (it == options.values.end() || !ParseNumber(it->second, 255, &port) || port == 0)
                throw std::invalid_argument("--port takes 1 to 255");
            return std::make_unique<SerialDevice>(static_cast<int>(port),
                                                  IdentityOf(options, "S2345678901", "SSI-RS-9"),
                                                  options.log);
        }};
    // COM1: below the ports paired Bluetooth scanners get.
    kind.demoOptions = {"--port", "1"};
    kind.listed = false;
    return kind;
}

}  // namespace vxsim
