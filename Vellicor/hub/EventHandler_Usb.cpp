// Classification of a newly arrived HID interface: a scanner of the vendor with the
// top-level usage of one of the known kinds.
#include "EventHandler.h"
#include "Logging.h"
#include "host_types.h"
#include "platform/devices.h"
#include "platform/io.h"
#include "platform/kernel.h"

namespace {

// Ties a top-level HID usage to the scanner kind reported for it and to the line logged on a
// match.
struct UsageKind {
    uint16_t wUsage;
    int16_t sKind;
    const char* szLine;
};

constexpr UsageKind kUsageKinds[] = {
    {HID_USAGE_HIDKB, SCANNER_TYPES_HIDKB,
     "GetUSBDeviceType: This is a Tessel HID Keyboard Device."},
    {HID_USAGE_MERAK, SCANNER_TYPES_MERAK, "GetUSBDeviceType: This is a Tessel MERAK Device."},
    {HID_USAGE_IBMTT, SCANNER_TYPES_IBMTT,
     "GetUSBDeviceType: This is a Tessel IBM Table Top Device."},
    {HID_USAGE_IBMHID, SCANNER_TYPES_IBMHID,
     "GetUSBDeviceType: This is a Tessel IBM Hand-held Device."},
};

}  // namespace

// True means that sDeviceKind was written; on false usbDevice is unchanged. Nothing else in it is
// written, so devicePath may point into the same structure, as it does when CMainDlg calls this.
bool CEventHandler::GetUSBDeviceType(const char* devicePath, BasicUSBDevice* usbDevice) {
    if (devicePath == nullptr || usbDevice == nullptr) return false;
    // No access rights are requested: that is enough to query HID attributes, and it also works
    // for devices the system keeps open for itself, such as keyboards, where asking for read
    // access would be denied.
    HANDLE file = CreateFileA(devicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        VX_LOG_ERROR("GetUSBDeviceType: Unable to open handle for {}. Error = {}", devicePath,
                     GetLastError());
        return false;
    }
    VX_LOG_INFO("GetUSBDeviceType: Handle successfully open for {}", devicePath);

    bool known = false;
    HIDD_ATTRIBUTES attributes{};
    // HidD_GetAttributes expects the structure's size to be set before the call.
    attributes.Size = sizeof attributes;
    // A failed query takes the same way as another vendor's device. The identifier is tested only
    // after a successful call.
    if (!HidD_GetAttributes(file, &attributes) || attributes.VendorID != SCANNER_VENDOR_ID) {
        VX_LOG_INFO("GetUSBDeviceType: This is a Not a Tessel Device. Vendor ID = {}",
                    attributes.VendorID);
    } else {
        VX_LOG_INFO("GetUSBDeviceType: This is a Tessel Device. Check product ID first");
        VX_LOG_INFO(
            "GetUSBDeviceType: This is not a Tessel HID Keyboard Device. Product ID = {}. Check "
            "usage pages.",
            attributes.ProductID);
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        HIDP_CAPS caps{};
        // The capabilities are derived from the preparsed data, so this call has to succeed before
        // HidP_GetCaps can run.
        if (!HidD_GetPreparsedData(file, &preparsed)) {
            VX_LOG_ERROR("GetUSBDeviceType: HidD_GetPreparsedData Failed. Error Unknown.");
        } else if (HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) {
            VX_LOG_ERROR("GetUSBDeviceType: HidP_GetCaps Failed. Error Unknown.");
        } else {
            for (const UsageKind& kind : kUsageKinds) {
                if (caps.Usage != kind.wUsage) continue;
                // The text comes from the table at run time, so it needs fmt::runtime; it is
                // parsed as a format string, and a line added to the table must not contain single
                // braces.
                VX_LOG_INFO(fmt::runtime(kind.szLine));
                usbDevice->sDeviceKind = kind.sKind;
                known = true;
                break;
            }
            if (!known)
                VX_LOG_INFO("GetUSBDeviceType: This is a Tessel Unknown Device. Usage = {}.",
                            caps.Usage);
        }
        // Reached by success and by both failures above. The pointer is still null if the
        // preparsed data could not be fetched, and is freed also when HidP_GetCaps failed.
        if (preparsed != nullptr) HidD_FreePreparsedData(preparsed);
    }
    // Once the handle is open no branch returns early, so this one call closes it for each
    // outcome.
    CloseHandle(file);
    return known;
}
