// The seams of Halyard: the places where the parts of the transport built apart from
// its command path are bound, namely the cascade behind a scanner (tunnels and the
// topology refresh), the firmware download, the scanner's management features (tones,
// action sequences, host-mode switching) and the pairing barcode. Each seam is an
// interface, in the style of the framework's TransportSeams; the plug-in binds every
// seam once, in gHalyardSeams (HalyardGlobals.cpp, where the parts are defined before the
// plug-in's unload and so outlive it), so none is ever empty.
#pragma once

#include <cstdint>

#include "command_blocks.h"

class CSSIScanner;

// Scanners cascaded behind a Bluetooth scanner.
class IHalyardCascades {
public:
    // Opens a tunnel from scanner to the request's target (SerialNumber): 0 with the
    // target's identity, reply opcode and status in reply.
    virtual int TunnelToTarget(CSSIScanner& scanner, const CommandRequest& request,
                               CommandResponse* reply) = 0;
    // Breaks down whatever tunnel the scanner holds.
    virtual int SuperTunnelBreakDown(uint64_t deviceHandle) = 0;
    // REFRESH_TOPOLOGY.
    virtual int InformTopologyChange(CSSIScanner& scanner) = 0;

protected:
    ~IHalyardCascades() = default;
};

// The firmware download of DAT files over the management channel.
class IHalyardFirmware {
public:
    // DEVICE_ABORT_UPDATE_FIRMWARE, START_NEW_FIRMWARE, DEVICE_UPDATE_FIRMWARE and
    // UPDATE_FIRMWARE_TUNNELED, under the command lock with the target decided. keepsEvent
    // is set when the running download took over the scanner's m_bIsTunneledForCommand.
    virtual int Command(CSSIScanner& scanner, const CommandRequest& request, CommandResponse* reply,
                        bool* keepsEvent) = 0;
    // At the detach: tells a running download of the scanner that the scanner has left,
    // so that it ends at once without a report. Never waits.
    virtual void Removed(CSSIScanner& scanner) = 0;
    // At removal and unload: ends the scanner's download and joins it; false when it did
    // not end within the bound (the scanner must then not be freed).
    virtual bool Stop(CSSIScanner& scanner) = 0;

protected:
    ~IHalyardFirmware() = default;
};

// Management features of a scanner that several exchanges make.
class IHalyardFeatures {
public:
    // SET_ACTION_SEQUENCE, UPDATE_DECODE_TONE, UPDATE_ELECTRIC_FENCE_TONE and
    // DEVICE_SWITCH_HOST_MODE, under the command lock with the target decided.
    virtual int Command(CSSIScanner& scanner, const CommandRequest& request,
                        CommandResponse* reply) = 0;

protected:
    ~IHalyardFeatures() = default;
};

// The pairing barcode of the local radio.
class IHalyardPairing {
public:
    // GET_PAIRING_BARCODE with a copy of the request; the client status in *status.
    virtual bool ProcessGetPairingBarcode(CommandRequest request, int32_t* status) = 0;

protected:
    ~IHalyardPairing() = default;
};

struct HalyardSeams {
    IHalyardCascades* cascades = nullptr;
    IHalyardFirmware* firmware = nullptr;
    IHalyardFeatures* features = nullptr;
    IHalyardPairing* pairing = nullptr;
};

extern const HalyardSeams gHalyardSeams;
