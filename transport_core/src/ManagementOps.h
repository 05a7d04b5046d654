// Management operations that every scanner with remote management runs the same way,
// whatever carries its exchanges: supervisor mode, event set-up, decode tones, action
// sequences and the host-mode write. Each takes the exchange to use: the scanner's own
// SendCommand, or the transport's export, which addresses the command's target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Attribute.h"
#include "command_blocks.h"
#include "platform/kernel.h"
#include "rmd_request.h"

inline constexpr int16_t ATTR_SUPERVISOR_MODE = 20010;
inline constexpr int16_t ATTR_TOPOLOGY_EVENTS = 964;
inline constexpr int16_t ATTR_CONTEXT_ADDRESS = 5005;
inline constexpr int16_t ATTR_ACTION = 6000;
inline constexpr int16_t ATTR_REBOOT = 6004;
inline constexpr int16_t ATTR_TRIGGER = 6005;
inline constexpr int16_t ATTR_SCALE = 6017;
inline constexpr int16_t ATTR_SCALE_ZERO = 6018;
inline constexpr int16_t ATTR_SCALE_RESET = 6019;
inline constexpr int16_t ATTR_ERASE_DECODE_TONE = 6024;
inline constexpr int16_t ATTR_ERASE_FENCE_TONE = 6046;
// Bits of a tone's status attribute (5017, 5027).
inline constexpr uint8_t TONE_STATUS_STORED = 0x01;       // a valid tone is stored
inline constexpr uint8_t TONE_STATUS_LAST_FAILED = 0x02;  // the last download failed
// Longest an action sequence may keep a scanner busy, its pauses summed.
inline constexpr uint32_t MAX_ACTION_SEQUENCE_MS = 60000;

// One management exchange: 0 when the scanner answered (its status in the reply).
using ManagementExchange = std::function<int(const RMDRequest* request, CommandResponse* reply)>;

// A request of one attribute item, built from a CAttribute; owns the item's value.
struct OneItemRequest {
    RMDRequest request{};
    AttributeEntry item{};
    OneItemRequest(int32_t command, const CAttribute& attribute);
    ~OneItemRequest();
    OneItemRequest(const OneItemRequest&) = delete;
    OneItemRequest& operator=(const OneItemRequest&) = delete;
};

// A reply block with room for one item read by ATTR_GET; owns the item's value.
struct OneItemReply {
    CommandResponse response{};
    AttributeEntry item{};
    int16_t number;
    RMDRequest request{};
    explicit OneItemReply(int16_t attribute);
    ~OneItemReply();
    OneItemReply(const OneItemReply&) = delete;
    OneItemReply& operator=(const OneItemReply&) = delete;
    // The exchange succeeded and the reply carries the attribute asked for.
    bool Carries(int rc) const;
};

// Attribute 20010: the exchange's result.
int SetSupervisorMode(const ManagementExchange& exchange, bool on);
// Attribute 964: the exchange's result, or the reply's status.
int EnableTopologyChangeEvents(const ManagementExchange& exchange, bool on);
// Supervisor mode on (through supervisor), the context address "1" and topology events
// (through direct), supervisor mode off: 0, or -4 when supervisor mode was refused or the
// scanner answered that it has no context address.
int SetupScannerForEvents(const ManagementExchange& supervisor, const ManagementExchange& direct);

// Tone status attribute (5017 or 5027): 0, or -4 when it cannot be read or reports the
// previous download failed. startLog replaces the check's first log line when not null.
int CheckToneStatus(const ManagementExchange& exchange, int16_t attribute,
                    const char* startLog = nullptr);
// ATTR_STORE of the request's items (the tone file): 0 or -4.
int UpdateTone(const ManagementExchange& exchange, const CommandRequest* request);
// ATTR_STORE of the tone's name: the exchange's result, or the reply's status.
int SetToneName(const ManagementExchange& exchange, const std::string& name, int16_t attribute);
// The name of a tone: the file name of the request's path without its extension.
std::string ToneNameFromPath(const CommandRequest* request);
// UPDATE_DECODE_TONE (decodeTone) or UPDATE_ELECTRIC_FENCE_TONE: store, status, name.
int LoadTone(const ManagementExchange& exchange, const CommandRequest* request, bool decodeTone,
             const char* toneCheckStartLog = nullptr);

// Each action of the request's 16-bit list (its low byte) written to attribute 6000, each
// followed by a pause of delayMs; ends early when removed is signalled during a pause.
// 0, -4 when the scanner went before the last action, the first failed write, or -3
// (nothing sent) when the sequence would take longer than the bound.
int SetActionSequence(const ManagementExchange& exchange, HANDLE removed, const RMDRequest& request,
                      uint16_t delayMs);
// True when count actions with their pauses of delayMs stay within the bound.
bool ActionSequenceFits(uint32_t count, uint16_t delayMs);

// Where one transport's host-mode write departs from the framework's.
struct HostModeEdit {
    // A partial "XUA" match resumes the search behind the byte that broke it (FindXuaEntry).
    bool bResumeBehindMismatch = false;
    // The silent-switching write counts as done whatever status the scanner answers;
    // otherwise a non-zero status fails the switch.
    bool bIgnoreSilentSwitchStatus = false;
};

// The host-mode write of DEVICE_SWITCH_HOST_MODE: supervisor mode on (and the silent
// flag when asked) through supervisor, the cable configuration read (readExisting; else
// taken for one without entries), edited and written back through direct. Supervisor
// mode stays on on every way out. 0 or -4; *mode gets the mode.
int WriteHostMode(const ManagementExchange& supervisor, const ManagementExchange& direct,
                  const CommandRequest* request, bool readExisting, bool logCableEntries,
                  uint8_t* mode, const HostModeEdit& edit = {});
