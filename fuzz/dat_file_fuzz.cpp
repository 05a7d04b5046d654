// DAT files as a scanner's firmware download reads them: the checksum, the check of
// every record, then the records sent to a simulated scanner. Input: a flags byte (bit 0:
// keep the file's last two bytes as they are; else the right CRC-16 is put there, so
// that the records behind the checksum are reached), then the file.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "FirmwareDownload.h"
#include "IbmProfiles.h"
#include "fuzz_support.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/text.h"
#include "transport_harness.h"

namespace {
std::filesystem::path g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    // The pauses between components and before retries, shortened.
    plat::set_time_scale(0.001);
    g_file = plat::machine_path("firmware.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    std::vector<uint8_t> file = in.Rest();
    if (!(flags & 1) && file.size() >= DAT_CHECKSUM_SIZE) {
        const uint16_t crc =
            ComputeCrc16(file.data(), file.data() + file.size() - DAT_CHECKSUM_SIZE);
        file[file.size() - 2] = static_cast<uint8_t>(crc);
        file[file.size() - 1] = static_cast<uint8_t>(crc >> 8);
    }
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }

    CFirmwareUpdater updater;
    TransportSeams seams;
    seams.firmware = &updater;
    vxfuzz::TransportHarness harness(
        kIbmHandheldProfile, vxtest::MakeNode("FW-1", "HH-1000", sim::ibm::kClassHandheld), seams);
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = DEVICE_UPDATE_FIRMWARE;
    request->byMode = CMD_MODE_SYNC;
    CopyFixedString(request->SerialNumber, "FW-1");
    request->nArgInt = -1;
    const std::u16string path = plat::to_utf16(g_file.string());
    std::copy(path.begin(), path.end(), request->wszArgString);
    CommandResponse response{};
    harness.transport->SendCommand(harness.scanner->DeviceHandleValue(), request.get(), &response);
    // Waits go by the time scale: 60 s of real time.
    if (!harness.scanner->JoinThread_FW(static_cast<DWORD>(60000 / plat::time_scale())))
        std::abort();
    harness.window.Pump();
    return 0;
}
