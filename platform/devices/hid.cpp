// The HID class library over device handles: attributes, capabilities, strings, reports.
#include "platform/hid.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "device_handle.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"

using plat::fail;

using plat::devices::DeviceEntry;
using plat::devices::HidRequest;

// Holds a snapshot of the capabilities taken when the block was made, so HidP_GetCaps needs no
// handle and still answers after the device has gone.
struct HIDP_PREPARSED_DATA {
    HIDP_CAPS caps;
};

namespace {

// Live preparsed blocks: a pointer is only read after it was found here.
struct PreparsedBlocks {
    // Guards the set and also the contents of the blocks in it: HidP_GetCaps copies from a block
    // under this lock, so a concurrent free cannot delete it halfway through.
    std::mutex mutex;
    std::unordered_set<const HIDP_PREPARSED_DATA*> live;
};
PreparsedBlocks& preparsed_blocks() {
    static auto* blocks = new PreparsedBlocks;  // never destroyed: blocks may be freed at exit
    return *blocks;
}

// The entry of a HID collection behind h, or nullopt with the last error set.
std::optional<DeviceEntry> hid_entry(HANDLE h) {
    auto device = plat::devices::device_from_handle(h);
    if (!device) return std::nullopt;
    auto entry = device->current();
    // An empty entry skips this test and is returned as it is, which keeps the error current() has
    // set, such as ERROR_DEVICE_NOT_CONNECTED.
    if (entry && entry->interface_class != GUID_DEVINTERFACE_HID) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return std::nullopt;
    }
    return entry;
}

// Copies the whole string with its terminator or nothing at all. A string the device lacks fails
// with the same ERROR_INVALID_PARAMETER as a null buffer.
BOOLEAN copy_string(const std::optional<std::string>& text, PVOID buffer, ULONG length) {
    if (!text || !buffer) return fail(ERROR_INVALID_PARAMETER);
    std::u16string wide = plat::to_utf16(*text);
    // Length is counted in bytes, not characters: "AB12" needs (4 + 1) * 2 = 10, so a length of 8
    // fails with ERROR_INSUFFICIENT_BUFFER. A character outside the basic plane takes two units of
    // wide.size().
    std::size_t bytes = (wide.size() + 1) * sizeof(WCHAR);
    if (length < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, wide.c_str(), bytes);
    return TRUE;
}

// Shared path of the string calls: pick chooses the text from the entry and runs only after the
// handle has passed, so a bad handle is reported before a bad buffer.
template <class Pick>
BOOLEAN get_string(HANDLE h, PVOID buffer, ULONG length, Pick pick) {
    auto entry = hid_entry(h);
    if (!entry) return FALSE;
    return copy_string(pick(*entry), buffer, length);
}

// A report request on the control channel of the HID collection behind h.
BOOLEAN report_request(HANDLE h, HidRequest kind, PVOID buffer, ULONG length) {
    // This shared pointer keeps the DeviceHandle, and with it the raw HidIo pointer used below,
    // alive through a slow request even if another thread closes the handle meanwhile.
    auto device = plat::devices::device_from_handle(h);
    if (!device) return FALSE;
    auto entry = device->current();
    if (!entry) return FALSE;
    // Tested before hid() so that the two errors stay apart: another device class gives
    // ERROR_INVALID_FUNCTION, a HID collection without a report channel ERROR_NOT_SUPPORTED.
    if (entry->interface_class != GUID_DEVINTERFACE_HID) return fail(ERROR_INVALID_FUNCTION);
    auto* hid = device->hid();
    return hid && hid->request(kind, buffer, length);
}

}  // namespace

void HidD_GetHidGuid(GUID* HidGuid) {
    if (HidGuid) *HidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes) {
    auto entry = hid_entry(HidDeviceObject);
    if (!entry) return FALSE;
    if (!Attributes) return fail(ERROR_INVALID_PARAMETER);
    // Size is only written; the value the caller put there is not looked at. On failure the
    // structure is left untouched.
    Attributes->Size = sizeof(HIDD_ATTRIBUTES);
    Attributes->VendorID = entry->vendor_id;
    Attributes->ProductID = entry->product_id;
    Attributes->VersionNumber = entry->version;
    return TRUE;
}

// On success the caller owns the block and gives it back through HidD_FreePreparsedData; on
// failure *PreparsedData is not written.
BOOLEAN HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData) {
    auto entry = hid_entry(HidDeviceObject);
    if (!entry) return FALSE;
    if (!PreparsedData) return fail(ERROR_INVALID_PARAMETER);
    // The empty braces zero the capability fields that are not filled in below.
    auto* block = new (std::nothrow) HIDP_PREPARSED_DATA{};
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    HIDP_CAPS& caps = block->caps;
    caps.Usage = entry->usage;
    caps.UsagePage = entry->usage_page;
    caps.InputReportByteLength = entry->input_report_length;
    caps.OutputReportByteLength = entry->output_report_length;
    caps.FeatureReportByteLength = entry->feature_report_length;
    caps.NumberLinkCollectionNodes = 1;
    {
        auto& blocks = preparsed_blocks();
        std::lock_guard lock(blocks.mutex);
        // Registered before the caller gets the pointer, because HidP_GetCaps and
        // HidD_FreePreparsedData refuse a block that is not in the set.
        blocks.live.insert(block);
    }
    *PreparsedData = block;
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData) {
    auto& blocks = preparsed_blocks();
    {
        std::lock_guard lock(blocks.mutex);
        // The erase is both the validity test and the claim to the block: of two threads freeing
        // the same pointer one gets 1 and goes on to delete, the other gets 0 and fails. Null is
        // never in the set, so it fails too.
        if (blocks.live.erase(PreparsedData) == 0) return fail(ERROR_INVALID_PARAMETER);
    }
    // The lock is no longer needed here, as no other call can find the block once it has left the
    // set.
    delete PreparsedData;
    return TRUE;
}

// The result is only in the status; this function does not set the last error itself.
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities) {
    auto& blocks = preparsed_blocks();
    std::lock_guard lock(blocks.mutex);
    // The lookup compares the pointer's value without reading through it, so a freed or foreign
    // pointer can be tested. The lock stays held until the copy below is done.
    if (!Capabilities || !blocks.live.contains(PreparsedData))
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *Capabilities = PreparsedData->caps;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN HidD_GetSerialNumberString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
    return get_string(HidDeviceObject, Buffer, BufferLength,
                      [](const DeviceEntry& e) { return e.serial_number; });
}

BOOLEAN HidD_GetProductString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
    return get_string(HidDeviceObject, Buffer, BufferLength,
                      [](const DeviceEntry& e) { return e.product; });
}

BOOLEAN HidD_GetManufacturerString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
    return get_string(HidDeviceObject, Buffer, BufferLength,
                      [](const DeviceEntry& e) { return e.manufacturer; });
}

BOOLEAN HidD_GetIndexedString(HANDLE HidDeviceObject, ULONG StringIndex, PVOID Buffer,
                              ULONG BufferLength) {
    return get_string(HidDeviceObject, Buffer, BufferLength,
                      [StringIndex](const DeviceEntry& e) -> std::optional<std::string> {
                          // A string listed under this index wins over the fixed meanings below:
                          // index 2 yields the product name only when indexed_strings has no entry
                          // 2.
                          if (auto it = e.indexed_strings.find(StringIndex);
                              it != e.indexed_strings.end())
                              return it->second;
                          switch (StringIndex) {
                              case 1:
                                  return e.manufacturer;
                              case 2:
                                  return e.product;
                              case 3:
                                  return e.serial_number;
                          }
                          // An index without a string ends as ERROR_INVALID_PARAMETER in
                          // copy_string.
                          return std::nullopt;
                      });
}

BOOLEAN HidD_GetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
    return report_request(HidDeviceObject, HidRequest::get_feature, ReportBuffer,
                          ReportBufferLength);
}

BOOLEAN HidD_SetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
    return report_request(HidDeviceObject, HidRequest::set_feature, ReportBuffer,
                          ReportBufferLength);
}

// Asks the device for a report now. Reports already waiting in the handle's ring stay there for
// ReadFile.
BOOLEAN HidD_GetInputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
    return report_request(HidDeviceObject, HidRequest::get_input_report, ReportBuffer,
                          ReportBufferLength);
}

// Unlike WriteFile, this does not demand the exact output report length and does not join the
// handle's pending writes.
BOOLEAN HidD_SetOutputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
    return report_request(HidDeviceObject, HidRequest::set_output_report, ReportBuffer,
                          ReportBufferLength);
}

// The presence of the device is not looked up here; flush_queue() itself fails once the channel
// has reported the loss.
BOOLEAN HidD_FlushQueue(HANDLE HidDeviceObject) {
    auto device = plat::devices::device_from_handle(HidDeviceObject);
    if (!device) return FALSE;
    auto* hid = device->hid();
    return hid && hid->flush_queue();
}

// The capacity belongs to this one handle; other handles on the same device keep theirs.
BOOLEAN HidD_SetNumInputBuffers(HANDLE HidDeviceObject, ULONG NumberBuffers) {
    auto device = plat::devices::device_from_handle(HidDeviceObject);
    if (!device) return FALSE;
    auto* hid = device->hid();
    return hid && hid->set_input_buffers(NumberBuffers);
}

BOOLEAN HidD_GetNumInputBuffers(HANDLE HidDeviceObject, PULONG NumberBuffers) {
    auto device = plat::devices::device_from_handle(HidDeviceObject);
    if (!device) return FALSE;
    auto* hid = device->hid();
    return hid && hid->input_buffers(NumberBuffers);
}
