// The seams of a transport: the places where parts built apart from the framework's
// core are bound, namely the topology threads of a cradle, the firmware download and
// host-mode switching. Each seam is an interface. A plug-in binds the parts that
// exist, once, in the TransportSeams it builds its CTransport with; nothing is bound
// later, so every holder reads its seams without a lock.
//
// A seam left empty is skipped: each comment below says what the transport does then.
// Nothing stands in for a missing part. Parts that come later implement these
// interfaces (adding what they need to them) rather than hooks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "command_blocks.h"
#include "pnp_device_info.h"

class CHIDScanner;
class CTransport;

// The topology-change threads of a cradle, which follow the cascade changes the cradle
// reports (its event lists and m_hTopologyChangedEvent).
class ITopologyThreads {
public:
    // After a cradle's management data was read at start-up or arrival: starts its
    // threads as its management version and event mode say; they wait for Release (or
    // Stop). Empty seam: no thread runs; the cradle's events wait in its lists (the oldest
    // dropped beyond MAX_QUEUED_TOPOLOGY_EVENTS) and a refresh (REFRESH_TOPOLOGY) reads the
    // tree anew.
    virtual void Start(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner) = 0;
    // Lets the threads Start made begin their work.
    virtual void Release(CHIDScanner& scanner) = 0;
    // At removal and unload: stops and joins them. Empty seam: nothing runs.
    virtual void Stop(CHIDScanner& scanner) = 0;

protected:
    ~ITopologyThreads() = default;
};

// The firmware download of DAT files.
class IFirmwareDownload {
public:
    struct Outcome {
        int result;        // the command's transport result
        bool keepsTunnel;  // the download took over the tunnel the command owned
    };
    // DEVICE_ABORT_UPDATE_FIRMWARE, DEVICE_UPDATE_FIRMWARE and UPDATE_FIRMWARE_TUNNELED,
    // under the command lock, with the target decided as for every command. Empty seam:
    // the opcodes are not served ("Invalid Op-Code received", -1).
    virtual Outcome Command(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
                            const CommandRequest* request, CommandResponse* response) = 0;
    // At removal, before the detach is posted: tells the scanner's download to end, posting
    // nothing more. It does not wait.
    virtual void SignalRemoved(CHIDScanner& scanner) = 0;
    // At removal (after the detach, off the window thread) and unload: ends the scanner's
    // download and joins it. Empty seam: no download runs.
    virtual void Stop(CHIDScanner& scanner) = 0;

protected:
    ~IFirmwareDownload() = default;
};

// USB host-mode switching through the cable-configuration attribute.
class IHostModes {
public:
    // DEVICE_SWITCH_HOST_MODE, under the command lock. Empty seam: not served
    // ("Invalid Op-Code received", -1).
    virtual int Switch(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
                       const CommandRequest* request, CommandResponse* response) = 0;
    // After a scanner's management data was read at start-up or arrival: the scanner type
    // its cable configuration gives (record and cascade). Empty seam: the record keeps the
    // transport's scanner type.
    virtual void DetectScannerType(CTransport& transport, PnPDeviceInfo* record) = 0;

protected:
    ~IHostModes() = default;
};

// A device family whose scanners have more than the framework's HID interface: its own
// scanner object (derived from CHIDScanner), further interfaces joined after the HID
// walk, and commands that travel outside the management protocol.
class IDeviceFamily {
public:
    // The scanner object for a HID interface that discovery accepted. Empty seam: a
    // CHIDScanner.
    virtual std::shared_ptr<CHIDScanner> CreateScanner(CTransport& transport,
                                                       const char* devicePath, uint16_t pid,
                                                       uint16_t vid, const char* serialNumber) = 0;
    // Init, after the HID walk and before the scanners are opened: joins the family's
    // other interfaces to the listed scanners. Empty seam: nothing more is joined.
    virtual void AfterEnumeration(CTransport& transport) = 0;
    // Opcodes of the family that always address the scanner on the cable. Empty seam:
    // the framework's list alone.
    virtual bool IsDirectOnly(int32_t opcode) const = 0;
    // Serves an opcode of the family's own under the command lock, with the target
    // decided; nullopt leaves it to the framework. Empty seam: the framework serves all.
    virtual std::optional<int> Command(CTransport& transport,
                                       const std::shared_ptr<CHIDScanner>& scanner,
                                       bool forCascaded, const CommandRequest* request,
                                       CommandResponse* response) = 0;

protected:
    ~IDeviceFamily() = default;
};

struct TransportSeams {
    ITopologyThreads* topology = nullptr;
    IFirmwareDownload* firmware = nullptr;
    IHostModes* hostModes = nullptr;
    IDeviceFamily* family = nullptr;
};
