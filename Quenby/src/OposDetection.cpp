/*
 * Brackets a cable configuration read between the supervisor on and off commands, all sent to the
 * record's device handle, and picks the scanner type from the bytes read.
 */
#include "OposDetection.h"

#include <vector>

#include "HostMode.h"
#include "host_types.h"
#include "vx_log.h"

namespace {
constexpr int kNoOposEntry = -15;
constexpr int kSupervisorOn = 5001;
constexpr int kSupervisorOff = 5002;
}  // namespace

int GetScannerTypeByTrammel(CTransport& transport, PnPDeviceInfo* record) {
    const uint64_t handle = record->hDevice;
    transport.SendHIDScannerCommand(handle, kSupervisorOn);
    std::vector<uint8_t> buffer;
    const bool read = ReadCableConfiguration(
        [&](RMDRequest& request, CommandResponse& reply) {
            return transport.SendCommand_Device(handle, &request, &reply);
        },
        &buffer);
    if (!read) {
        VX_LOG_ERROR(
            "GetScannerTypeByTrammel: Unable to get the existing trammel buffer. "
            "GetScannerTypeByTrammel returning TL_ERR_CMD_FAILED");
        // This early return skips the switch-off at the end, so it needs its own.
        transport.SendHIDScannerCommand(handle, kSupervisorOff);
        return TL_ERR_CMD_FAILED;
    }
    // Stays -15 both without an entry and with an entry of another host mode.
    int result = kNoOposEntry;
    // The mode byte counts from the entry's start, so an entry at 10 is tested at 10 +
    // XUA_MODE_OFFSET; the && keeps an empty result from being dereferenced.
    if (const auto a = FindXuaEntry(buffer); a && buffer[*a + XUA_MODE_OFFSET] == HOST_MODE_OPOS) {
        VX_LOG_ERROR("GetScannerTypeByTrammel: Changing scanner type to SCANNER_TYPES_OPOS");
        ChangeScannerType(record, SCANNER_TYPES_OPOS);
        result = TL_SUCCESS;
    }
    transport.SendHIDScannerCommand(handle, kSupervisorOff);
    return result;
}
