/*
 * Creates the family's scanners, gives each its imaging interface and carries out the commands
 * that need MERAK handling. The scanner and its WinUSB interface are found separately;
 * RegisterImagingInterface brings them together by comparing the USB serial number. This runs
 * after an enumeration and whenever a scanner calls the function it was given, and paths already
 * joined are skipped. Command looks the scanner up in m_Scanners, then either handles the request
 * or returns nullopt to leave it to its caller. The map holds weak references, so it keeps no
 * scanner alive.
 */
#include "MerakFamily.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceDiscovery.h"
#include "DirectCommands.h"
#include "Transport.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr UCHAR kSerialStringIndex = 3;
constexpr USHORT kSerialLanguage = 3;
constexpr std::size_t kRawReplyCapacity = 64;

// The serial number of a string descriptor: UTF-16 units after its two-byte head.
std::string SerialFromDescriptor(const UCHAR* buffer, ULONG length) {
    std::string serial;
    const ULONG end = std::min<ULONG>(length, buffer[0]);
    for (ULONG i = 2; i + 1 < end && serial.size() < 253; i += 2) {
        const unsigned unit = buffer[i] | buffer[i + 1] << 8;
        if (unit == 0) break;
        serial += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return serial;
}

}  // namespace

std::shared_ptr<CHIDScanner> CMerakFamily::CreateScanner(CTransport& transport,
                                                         const char* devicePath, uint16_t pid,
                                                         uint16_t vid, const char* serialNumber) {
    // The callback captures this, so the family has to outlive the scanners it creates.
    auto scanner = std::make_shared<CMerakScanner>(transport, devicePath, pid, vid, serialNumber,
                                                   [this] { EnumerateWinUSBDevices(); });
    std::lock_guard lock(m_mtxScanners);
    // Dropping dead entries also frees memory: make_shared puts the object and its reference
    // counts in one block, which stays allocated while a weak reference is left.
    std::erase_if(m_Scanners, [](const auto& entry) { return entry.second.expired(); });
    m_Scanners[scanner.get()] = scanner;
    return scanner;
}

// Gets the derived scanner from a base pointer by lookup instead of a cast. The result is null for
// a scanner this family did not create or one that is already gone; otherwise it keeps the scanner
// alive for the caller.
std::shared_ptr<CMerakScanner> CMerakFamily::Find(const CHIDScanner* scanner) {
    std::lock_guard lock(m_mtxScanners);
    const auto at = m_Scanners.find(scanner);
    return at != m_Scanners.end() ? at->second.lock() : nullptr;
}

void CMerakFamily::AfterEnumeration(CTransport&) {
    EnumerateWinUSBDevices();
}

void CMerakFamily::EnumerateWinUSBDevices() {
    VX_LOG_INFO("Enumerating USB devices for Device Type = {}", 2);
    EnumerateInterfaces(&kMerakWinUsbClass,
                        [&](const char* devicePath) { RegisterImagingInterface(devicePath); });
}

std::vector<std::shared_ptr<CMerakScanner>> CMerakFamily::PresentScanners() {
    std::vector<std::shared_ptr<CMerakScanner>> scanners;
    {
        // The map is locked only while the references are gathered. The removed flag is read
        // afterwards under each scanner's own mutex, so the two locks are not held together, and
        // callers can work on the list without blocking the map.
        std::lock_guard lock(m_mtxScanners);
        for (const auto& [key, weak] : m_Scanners)
            if (auto scanner = weak.lock()) scanners.push_back(std::move(scanner));
    }
    // A removed one may live on a while (a command or a reader holds it): it is no owner.
    std::erase_if(scanners, [](const auto& scanner) {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        return scanner->m_bRemoved;
    });
    return scanners;
}

bool CMerakFamily::JoinedToAPresentScanner(const std::string& devicePath) {
    const auto scanners = PresentScanners();
    return std::any_of(scanners.begin(), scanners.end(),
                       [&](const auto& scanner) { return scanner->Imaging().Holds(devicePath); });
}

void CMerakFamily::RegisterImagingInterface(const char* devicePath) {
    if (!IsVendorPath(devicePath, "vid_05e0")) return;
    // The interface of a scanner still on the bus is its own: it is not opened again, as
    // the open waits for the device's answer (for its whole bound when it does not answer).
    if (JoinedToAPresentScanner(devicePath)) return;
    VX_LOG_INFO("Registering WinUSBDevice with DevicePath : {}", devicePath);
    // FILE_FLAG_OVERLAPPED is required by WinUsb_Initialize and by the overlapped reads and writes
    // made later. Until Join takes them, both handles belong to this function, and each way out
    // has to close what is open by then.
    HANDLE file =
        CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    VX_LOG_INFO(
        "RegisterTesselDevice IMAGER_DEVICE: CreateFile success for Image Handle and Video handle");
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!WinUsb_Initialize(file, &usb)) {
        VX_LOG_ERROR("WinUsb_Initialize Error. GetLastError = {}.", GetLastError());
        CloseHandle(file);
        return;
    }
    WINUSB_PIPE_INFORMATION pipes[MERAK_PIPES] = {};
    USB_INTERFACE_DESCRIPTOR settings{};
    if (WinUsb_QueryInterfaceSettings(usb, 0, &settings)) {
        for (UCHAR i = 0; i < settings.bNumEndpoints; ++i) {
            WINUSB_PIPE_INFORMATION pipe{};
            if (!WinUsb_QueryPipe(usb, 0, i, &pipe)) continue;
            if (pipe.PipeType == UsbdPipeTypeBulk) {
                VX_LOG_INFO("Endpoint index: {} Pipe type: {} Bulk Pipe ID: {}.\n", i,
                            static_cast<int>(pipe.PipeType), pipe.PipeId);
                // Endpoints keep their own index, since the MERAK_PIPE_ constants are indexes into
                // this table. An endpoint that is not bulk, or cannot be queried, leaves its entry
                // zeroed instead of moving the later ones up.
                if (i < MERAK_PIPES) pipes[i] = pipe;
            }
        }
    }
    UCHAR descriptor[255] = {};
    // If the descriptor cannot be read, this stays 0, the serial number comes out empty and the
    // interface is closed again below.
    ULONG got = 0;
    WinUsb_GetDescriptor(usb, USB_STRING_DESCRIPTOR_TYPE, kSerialStringIndex, kSerialLanguage,
                         descriptor, sizeof descriptor, &got);
    const std::string serial = SerialFromDescriptor(descriptor, got);
    std::shared_ptr<CMerakScanner> owner;
    if (!serial.empty()) {  // an unread serial number joins nothing
        for (auto& scanner : PresentScanners())
            if (scanner->GetUsbSerialNumber() == serial) owner = std::move(scanner);
    }
    // Join can still refuse here, as another walk may have joined an interface to this scanner
    // since the check at the top. The handles then stay with this function and are closed at its
    // end.
    if (owner && owner->Imaging().Join(devicePath, file, usb, pipes)) {
        VX_LOG_INFO(
            "RegisterTesselDevice IMAGER_DEVICE: Save handle information in existing device "
            "object");
        return;
    }
    // No scanner of this serial, or its interface is joined already (its readers keep it).
    if (!owner)
        VX_LOG_INFO(
            "RegisterTesselDevice IMAGER_DEVICE: Found a new device that is not our list. Ignore "
            "this.");
    WinUsb_Free(usb);
    CloseHandle(file);
}

bool CMerakFamily::IsDirectOnly(int32_t opcode) const {
    return IsMerakDirectOnlyOpcode(opcode);
}

std::optional<int> CMerakFamily::Command(CTransport&, const std::shared_ptr<CHIDScanner>& base,
                                         bool forCascaded, const CommandRequest* request,
                                         CommandResponse* response) {
    const std::shared_ptr<CMerakScanner> scanner = Find(base.get());
    if (!scanner) return std::nullopt;
    const int32_t opcode = request->nOpcode;
    if (opcode == SCALE_COMMAND_7001) {
        // The scale read is 7000 alone here.
        VX_LOG_DEBUG("Invalid Op-Code received");
        return TL_FAILURE;
    }
    if (opcode == DEVICE_UPDATE_FIRMWARE || opcode == UPDATE_FIRMWARE_TUNNELED) {
        // The channel of the data records; the framework's download does the rest.
        scanner->m_nFWDownloadMode.store(request->nArgInt == -1 ? 1 : request->nArgInt);
        return std::nullopt;
    }
    if (opcode == MERAK_INTERNAL_RAW_PACKET) {
        // A whole packet: its length field is the byte count, within what the scanner
        // takes in one request.
        const int32_t count = request->nItemCount;
        // The packet's own length is big-endian, unlike the fields of the direct commands: bytes
        // 0x01 0x04 mean 260 and need an item count of 260. The count must cover at least the four
        // bytes tested first.
        if (count < 4 || count > scanner->GetReqPacketSize() ||
            (request->ArgData[0] << 8 | request->ArgData[1]) != count)
            return TL_ERR_BAD_PACKET;
        // Carries the reply capacity into the call and the reply's length out of it.
        uint16_t replyLength = kRawReplyCapacity;
        if (!scanner->RawManagementPacket(request->ArgData, static_cast<uint16_t>(count),
                                          response->Payload, &replyLength))
            return TL_ERR_CMD_FAILED;
        response->nLength = replyLength;
        return TL_SUCCESS;
    }
    if (opcode == MERAK_INTERNAL_FEATURE_TEXT) {
        uint64_t n = 0;
        char text[CommandResponse::PAYLOAD_SIZE] = {};
        const int rc = scanner->GetFeatureString(text, &n);
        // The whole zero-filled buffer is copied, also when the read failed, so the payload holds
        // no bytes from an earlier answer. The caller tells the cases apart by rc.
        std::memcpy(response->Payload, text, sizeof text);
        response->nLength = n;
        return rc;
    }
    if ((opcode == DEVICE_PULL_TRIGGER || opcode == DEVICE_RELEASE_TRIGGER) && forCascaded)
        return std::nullopt;  // the management form, for a cordless scanner
    MerakCommand command{};
    // Building comes before the special cases below, so their arguments are already checked.
    // ReadParameters relies on this for its limit of 14 numbers.
    switch (BuildDirectCommand(*request, &command)) {
        case DirectBuild::NotDirect:
            return std::nullopt;
        case DirectBuild::TooManyItems:
        case DirectBuild::BadValue:
            return TL_ERR_BAD_ARG;
        case DirectBuild::Built:
            break;
    }
    // Image and video capture are refused while scanning is disabled; the other capture opcodes
    // are not held back here.
    if ((opcode == DEVICE_CAPTURE_IMAGE || opcode == DEVICE_CAPTURE_VIDEO) &&
        scanner->m_bScanDisabled.load())
        return TL_ERR_CMD_FAILED;
    if (opcode == DEVICE_SCAN_ENABLE || opcode == DEVICE_SCAN_DISABLE) {
        const bool enable = opcode == DEVICE_SCAN_ENABLE;
        // Enable and disable go through the transport, and the command bytes built above are not
        // sent from here. The flag follows only a successful call, so a failed disable does not
        // block later captures.
        const int rc = scanner->Transport().DeviceEnable(scanner->DeviceHandleValue(), enable);
        if (rc == 0) scanner->m_bScanDisabled.store(!enable);
        return rc;
    }
    if (opcode == DEVICE_GET_PARAMETERS) return ReadParameters(*scanner, *request, response);
    return scanner->ProcessMERAKCmd(command.data(), nullptr, nullptr);
}

// Collects the answers as one count followed by number/value pairs. Ten numbers take two reads, of
// seven and three; the second answer's pairs start at word 1 + 2 * 7 = 15, and word 0 becomes 10.
// The response is filled only when all the reads succeed.
int CMerakFamily::ReadParameters(CMerakScanner& scanner, const CommandRequest& request,
                                 CommandResponse* response) {
    // One read answers seven numbers: more take several, and every number must be answered.
    const std::size_t n = request.nItemCount > 0 ? static_cast<std::size_t>(request.nItemCount) : 0;
    uint16_t all[CommandResponse::PAYLOAD_SIZE / 2] = {};
    uint64_t received = 0;  // bytes of the answers
    std::size_t first = 0;
    // The body runs at least once, so a request without numbers still sends one read, with a count
    // of 0.
    do {
        const std::size_t count = std::min(n - first, kParametersPerRead);
        MerakCommand command{};
        BuildParameterRead(request, first, count, &command);
        uint16_t reply[CommandResponse::PAYLOAD_SIZE / 2] = {};
        uint64_t replyLength = 0;
        if (const int rc = scanner.ProcessMERAKCmd(command.data(), reply, &replyLength); rc != 0)
            return rc;
        // The first word of an answer is its number of pairs. A different count would leave gaps
        // in the joined list, so the whole request fails.
        if (reply[0] != count) {
            VX_LOG_ERROR("Parameter read of {} numbers answered {}", count, reply[0]);
            return TL_ERR_CMD_FAILED;
        }
        // The answer's count word is skipped, and each pair takes four bytes, so the groups join
        // without a gap.
        std::memcpy(all + 1 + 2 * first, reply + 1, 4 * count);
        received += replyLength;
        first += count;
    } while (first < n);
    all[0] = static_cast<uint16_t>(n);
    std::memcpy(response->Payload, all, sizeof all);
    response->nLength = received;
    return TL_SUCCESS;
}
