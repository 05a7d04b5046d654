// The MERAK device family on the framework: its scanner objects (CMerakScanner), the
// imaging interfaces joined to them by USB serial number, and the commands that travel
// as MERAK direct commands or raw management packets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MerakScanner.h"
#include "TransportSeams.h"

// The WinUSB device-interface class of MERAK imaging interfaces.
inline constexpr GUID kMerakWinUsbClass = {
    0x5326A50C, 0xC4CF, 0x4AC4, {0xB7, 0x9B, 0xBC, 0xCB, 0x19, 0x44, 0x58, 0xD0}};

class CMerakFamily final : public IDeviceFamily {
public:
    std::shared_ptr<CHIDScanner> CreateScanner(CTransport& transport, const char* devicePath,
                                               uint16_t pid, uint16_t vid,
                                               const char* serialNumber) override;
    void AfterEnumeration(CTransport& transport) override;
    bool IsDirectOnly(int32_t opcode) const override;
    std::optional<int> Command(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
                               bool forCascaded, const CommandRequest* request,
                               CommandResponse* response) override;

    // Joins every present imaging interface to the listed scanner of its serial number
    // that has none yet; the others are released at once.
    void EnumerateWinUSBDevices();
    // The MERAK object of a scanner of this family (null for another).
    std::shared_ptr<CMerakScanner> Find(const CHIDScanner* scanner);

private:
    void RegisterImagingInterface(const char* devicePath);
    // The scanners alive and not removed.
    std::vector<std::shared_ptr<CMerakScanner>> PresentScanners();
    // Whether a scanner not removed has the interface of this path joined.
    bool JoinedToAPresentScanner(const std::string& devicePath);
    // DEVICE_GET_PARAMETERS: every number asked for read, in as many reads as it takes.
    static int ReadParameters(CMerakScanner& scanner, const CommandRequest& request,
                              CommandResponse* response);

    std::mutex m_mtxScanners;  // m_Scanners; taken alone
    std::map<const CHIDScanner*, std::weak_ptr<CMerakScanner>> m_Scanners;
};
