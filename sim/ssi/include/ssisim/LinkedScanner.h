// An SSI scanner on a link of the device bus: over Bluetooth (it pairs with the host's
// radio and connects to the host's Serial Port service) or on a serial port. Each
// connection is served by an SsiScanner; commands reach the one of the moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devicebus/bluetooth.h"
#include "ssisim/BulkChannel.h"
#include "ssisim/SsiScanner.h"

namespace ssisim {

using LinkLog = std::function<void(const std::string&)>;

struct BtScannerOptions {
    uint64_t address = 0x001122AABBCCull;
    std::string name = "SSI Scanner";
    ULONG classOfDevice = 0x000500;  // peripheral
    sim::ibm::Identity identity{"S1234567890", "SSI-BT-9"};
    sim::devicebus::Pairing pairing;                 // legacy, PIN 7905
    std::string serviceName = "SSI Scanner Serial";  // its serial service, as the COM port shows it
    // The radio it puts on the bus when none is there.
    uint64_t radioAddress = 0x0015831A2B3Cull;
    std::string radioName = "VXHOST";
    LinkLog log;  // one line per event of the link
    // Firmware over a bulk channel (RFCOMM channel 1): the bulk record count its init
    // reply offers (0: none) and the room its pause messages report (0: count * 1000).
    uint8_t bulkRecords = 0;
    uint32_t bulkWindow = 0;
    // Called with each new connection's scanner as the connection is taken up, before
    // the scanner reads anything of the host (its attribute table and cascade made
    // ready), under the lock WithScanner takes (WithScanner is not called from it): what
    // the host reads first holds every change made before, and every change after
    // reaches the scanner through WithScanner.
    std::function<void(SsiScanner&)> configure;
};

class BtScanner {
public:
    // Puts a radio on the bus when none is present, comes into range and starts
    // connecting (Plug). Throws std::system_error when the bus refuses its devices.
    explicit BtScanner(BtScannerOptions options);
    ~BtScanner();
    BtScanner(const BtScanner&) = delete;
    BtScanner& operator=(const BtScanner&) = delete;

    // Connects to the host's Serial Port service, pairing first when it is not paired, and
    // tries again (every 200 ms) while the host is not there or the radio is off. A link
    // the host closes is connected again the same way.
    void Plug();
    // Disconnects and stops trying.
    void Unplug();
    // A decode of codeType with data, plain; false with error set when not connected.
    bool Scan(uint8_t codeType, const Bytes& data, std::string* error);
    // Turns its radio off (the link drops) or on (it connects again when plugged); false
    // with error set when the radio on the bus is not its own.
    bool Radio(bool on, std::string* error);
    // Waits until connected (true) or until timeoutMs (scaled) passed.
    bool WaitConnected(DWORD timeoutMs);
    // Runs fn with the connection's scanner, when connected; false otherwise.
    bool WithScanner(const std::function<void(SsiScanner&)>& fn);
    uint64_t Address() const { return options_.address; }

private:
    void Run();
    bool TryConnect();
    void Log(const std::string& line);
    // Ends the link of the moment from this side (under mu_); the run loop, waiting on it,
    // wakes as its reader sees the end.
    void DropLinkLocked();

    BtScannerOptions options_;
    std::optional<std::string> port_;  // its COM port, once paired

    // Lock order: mu_ alone; no bus or socket call waits under it except the scanner's
    // own teardown. The run loop holds a second reference to the scanner while it waits,
    // without mu_, for the host to close the link.
    std::mutex mu_;
    std::condition_variable cv_;
    bool plugged_ = false;
    bool stopping_ = false;
    std::unique_ptr<sim::devicebus::Device> radio_;  // the radio it owns, while on
    bool ownsRadio_ = false;
    std::unique_ptr<sim::devicebus::Device> inRange_;
    std::unique_ptr<sim::devicebus::Device> comPort_;
    std::shared_ptr<SsiScanner> scanner_;
    std::thread connector_;
    // Its bulk channel (when it offers one); hands what it takes to scanner_.
    std::unique_ptr<BulkChannel> bulk_;
};

// An SSI scanner on serial port COMn: one host connection at a time.
class SerialScanner {
public:
    SerialScanner(int port, sim::ibm::Identity identity, LinkLog log);
    ~SerialScanner();
    SerialScanner(const SerialScanner&) = delete;
    SerialScanner& operator=(const SerialScanner&) = delete;

    // The port on the bus again (after Unplug).
    void Plug();
    // The port off the bus; an open handle sees the device go.
    void Unplug();
    bool Scan(uint8_t codeType, const Bytes& data, std::string* error);
    // Waits until a host has the port open.
    bool WaitConnected(DWORD timeoutMs);
    bool WithScanner(const std::function<void(SsiScanner&)>& fn);

private:
    void Connected(int fd);

    const int port_;
    const sim::ibm::Identity identity_;
    LinkLog log_;
    std::unique_ptr<sim::devicebus::StreamServer> server_;
    std::mutex mu_;  // guards scanner_
    std::condition_variable cv_;
    std::unique_ptr<SsiScanner> scanner_;
};

}  // namespace ssisim
