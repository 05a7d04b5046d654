// USB host-mode switching. A scanner keeps its host mode in its cable-configuration
// buffer (attribute 135): a count of cable entries, a zero byte, then the entries; the
// entry with the code "XUA" holds the USB host-mode number 3 bytes after its "A". A
// switch rewrites that number (or puts a new "XUA" entry first) and writes the buffer
// back; a scanner that took a switch to another mode leaves the bus and comes back as
// another device.
//
// What the scanner sent is never cut: an edit that would drop an existing entry fails,
// and so does a buffer that cannot be read or built, without anything written.
// Supervisor mode, switched on for the edit, stays on on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "TransportSeams.h"
#include "command_blocks.h"
#include "pnp_device_info.h"
#include "rmd_request.h"

inline constexpr int16_t ATTR_CABLE_CONFIG = 135;
inline constexpr int16_t ATTR_SILENT_SWITCH = 6003;
// The part of the buffer a switch reads and writes, and the entry it creates.
inline constexpr std::size_t TRAMMEL_BUFFER_SIZE = 80;
inline constexpr std::size_t TRAMMEL_ENTRY_SIZE = 12;
inline constexpr uint8_t HOST_MODE_IBM_HANDHELD = 1;
inline constexpr uint8_t HOST_MODE_OPOS = 8;
// Offset of the host-mode number after the "A" of "XUA".
inline constexpr std::size_t XUA_MODE_OFFSET = 3;

// The position of the "A" of the first "XUA" (any case) in the first 80 bytes whose
// host-mode number lies in them too; nullopt when there is none. Every byte may start a
// match, or (resumeBehindMismatch) a partial match goes on behind the byte that broke it,
// which is not tested again for 'X' ("XXUA" holds no entry then).
std::optional<std::size_t> FindXuaEntry(std::span<const uint8_t> buffer,
                                        bool resumeBehindMismatch = false);

// The buffer to write back for host mode `mode`, made from the one the scanner sent:
// its "XUA" number changed in place, or (no entry at all) the new entry alone, or the new
// entry put first with the old entries after it. nullopt when putting the entry first
// would drop bytes that are not zero.
std::optional<std::vector<uint8_t>> EditTrammelBuffer(std::span<const uint8_t> buffer, uint8_t mode,
                                                      bool resumeBehindMismatch = false);

// Reads the cable configuration through one exchange (the scanner's own or the export's);
// false when the exchange fails, the scanner refuses or the value is no byte array.
using CableExchange = std::function<int(RMDRequest& request, CommandResponse& reply)>;
bool ReadCableConfiguration(const CableExchange& exchange, std::vector<uint8_t>* bytes);

// Sets the scanner type of a present record and of every present record of its cascade.
void ChangeScannerType(PnPDeviceInfo* record, int32_t type);

// The host-mode seam: DEVICE_SWITCH_HOST_MODE through the scanner's cable configuration,
// and, when the transport has one, the recognition of a scanner's type from it.
class CHostModeSwitch final : public IHostModes {
public:
    using Detector = int (*)(CTransport& transport, PnPDeviceInfo* record);
    explicit CHostModeSwitch(Detector detector = nullptr) : m_detector(detector) {}

    int Switch(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
               const CommandRequest* request, CommandResponse* response) override;
    void DetectScannerType(CTransport& transport, PnPDeviceInfo* record) override;

private:
    Detector m_detector;
};
