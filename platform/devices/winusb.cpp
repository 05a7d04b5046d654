// WinUSB over device handles: interface handles, settings, descriptors and pipe transfers.
#include "platform/winusb.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "device_handle.h"
#include "platform/io.h"
#include "platform/text.h"

using plat::fail;
using plat::devices::DeviceEntry;
using plat::devices::DeviceHandle;
using plat::devices::PipeIo;

namespace {

// What WinUsb_Initialize hands out: the file's device handle and the interface handle's
// own number (its transfers carry it, so that WinUsb_Free ends only its own).
class WinUsbInterface final : public plat::KernelObject {
public:
    // Sharing ownership keeps the DeviceHandle object alive as long as this one, so an interface
    // handle can still be freed after its file was closed.
    explicit WinUsbInterface(std::shared_ptr<DeviceHandle> device)
        : device_(std::move(device)), id_(next_id()) {}

    // This is where WinUsb_Free takes effect on transfers: closing the last handle releases the
    // ones marked with id_ and leaves those of other interfaces on the same file alone.
    void on_last_handle_closed() override {
        if (auto* pipes = device_->pipes()) pipes->release(id_);
    }

    const std::shared_ptr<DeviceHandle>& device() const { return device_; }
    std::uint64_t id() const { return id_; }

private:
    // One counter serves all interfaces, and the atomic increment gives threads that initialize at
    // the same time different numbers. The first is 1, so 0 never marks a new interface.
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }
    std::shared_ptr<DeviceHandle> device_;
    std::uint64_t id_;
};

// Turns a handle into its object, or sets ERROR_INVALID_HANDLE, so callers just return FALSE on
// null. The shared pointer keeps the object alive for the whole call even if another thread frees
// the handle meanwhile.
std::shared_ptr<WinUsbInterface> interface_of(WINUSB_INTERFACE_HANDLE h) {
    auto ih = plat::object_as<WinUsbInterface>(h);
    if (!ih) SetLastError(ERROR_INVALID_HANDLE);
    return ih;
}

// The interface's entry while its device is there, else nullopt with the error set.
std::optional<DeviceEntry> entry_of(const WinUsbInterface& ih) {
    // Returned by value: the caller works on its own copy, which does not change under it during
    // the call.
    return ih.device()->current();
}

// A string listed under its own index wins; otherwise 1, 2 and 3 stand for manufacturer, product
// and serial number, the same numbers the device descriptor gives. Any other index, or a string
// the device does not have, yields nullopt.
std::optional<std::string> string_of(const DeviceEntry& e, UCHAR index) {
    if (auto it = e.indexed_strings.find(index); it != e.indexed_strings.end()) return it->second;
    switch (index) {
        case 1:
            return e.manufacturer;
        case 2:
            return e.product;
        case 3:
            return e.serial_number;
    }
    return std::nullopt;
}

}  // namespace

// The result is cleared before anything else can fail, so a caller never keeps an old handle. The
// steps that return a plain FALSE leave the last error as the helper set it; a HID device, for
// example, ends with ERROR_NOT_SUPPORTED.
BOOL WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    if (!InterfaceHandle) return fail(ERROR_INVALID_PARAMETER);
    *InterfaceHandle = nullptr;
    auto device = plat::devices::device_from_handle(DeviceHandle);
    if (!device) return FALSE;
    if (!device->current()) return FALSE;
    if (!device->pipes()) return FALSE;
    HANDLE h = plat::make_handle(std::make_shared<WinUsbInterface>(std::move(device)));
    if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY);
    *InterfaceHandle = h;
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    // Checked first, so that a file or event handle passed by mistake is refused and not closed.
    if (!interface_of(InterfaceHandle)) return FALSE;
    // Can still fail after the check when another thread closes the handle in between.
    return plat::close_handle(InterfaceHandle) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   UCHAR AlternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    if (!UsbAltInterfaceDescriptor) return fail(ERROR_INVALID_PARAMETER);
    auto entry = entry_of(*ih);
    if (!entry) return FALSE;
    // Tested after the presence of the device, so an unplugged device reports that it is gone,
    // whatever setting is asked for.
    if (AlternateInterfaceNumber != 0) return fail(ERROR_NO_MORE_ITEMS);
    USB_INTERFACE_DESCRIPTOR d{};
    d.bLength = sizeof d;
    d.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    d.bInterfaceNumber = entry->interface_number;
    d.bAlternateSetting = 0;
    d.bNumEndpoints = static_cast<UCHAR>(entry->pipes.size());
    // 0xFF is the USB class code for vendor-specific interfaces.
    d.bInterfaceClass = 0xFF;
    *UsbAltInterfaceDescriptor = d;
    return TRUE;
}

BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
                      UCHAR PipeIndex, PWINUSB_PIPE_INFORMATION PipeInformation) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    if (!PipeInformation) return fail(ERROR_INVALID_PARAMETER);
    auto entry = entry_of(*ih);
    if (!entry) return FALSE;
    // Indexes start at 0; with three pipes, 3 is refused, which ends a caller's loop over them.
    if (AlternateInterfaceNumber != 0 || PipeIndex >= entry->pipes.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const auto& p = entry->pipes[PipeIndex];
    PipeInformation->PipeType = static_cast<USBD_PIPE_TYPE>(p.type);
    PipeInformation->PipeId = p.id;
    PipeInformation->MaximumPacketSize = p.maximum_packet_size;
    PipeInformation->Interval = p.interval;
    return TRUE;
}

// Builds the whole descriptor in `d` and then copies as much as fits. The language id is left
// unnamed because it is not used: each language gets the same strings.
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR DescriptorType,
                          UCHAR Index, USHORT, PUCHAR Buffer, ULONG BufferLength,
                          PULONG LengthTransferred) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    // A null buffer is allowed with length 0; the call then succeeds and transfers nothing.
    if ((!Buffer && BufferLength) || !LengthTransferred) return fail(ERROR_INVALID_PARAMETER);
    *LengthTransferred = 0;
    auto entry = entry_of(*ih);
    if (!entry) return FALSE;
    std::vector<std::uint8_t> d;
    if (DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && Index == 0) {
        // USB fields are stored low byte first: 0x05E0 becomes E0 05. The lambda appends to `d`,
        // so the header must be assigned before its first use.
        auto le16 = [&](USHORT v) {
            d.push_back(static_cast<std::uint8_t>(v));
            d.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        // 18 is the full length of what follows: 2 header bytes, 2 for the USB version, 3 for the
        // class, 1 packet size, 6 for the ids and version, 3 string indexes and 1 configuration
        // count. Adding a field would break the sum.
        d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
        le16(0x0200);                  // bcdUSB
        d.insert(d.end(), {0, 0, 0});  // class, subclass, protocol: per interface
        d.push_back(64);               // bMaxPacketSize0
        le16(entry->vendor_id);
        le16(entry->product_id);
        le16(entry->version);
        // Index 0 tells the host that there is no such string, so it does not ask for one that
        // would stall.
        d.push_back(string_of(*entry, 1) ? 1 : 0);
        d.push_back(string_of(*entry, 2) ? 2 : 0);
        d.push_back(string_of(*entry, 3) ? 3 : 0);
        d.push_back(1);  // bNumConfigurations
    } else if (DescriptorType == USB_STRING_DESCRIPTOR_TYPE) {
        std::u16string text;
        if (Index == 0) {
            text = u"\x0409";  // the language list
        } else {
            auto s = string_of(*entry, Index);
            // ERROR_GEN_FAILURE is what a caller sees when the device stalls the request.
            if (!s) return fail(ERROR_GEN_FAILURE);
            text = plat::to_utf16(*s);
        }
        d = {static_cast<std::uint8_t>(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
        for (char16_t c : text) {
            d.push_back(static_cast<std::uint8_t>(c));
            d.push_back(static_cast<std::uint8_t>(c >> 8));
        }
    } else {
        return fail(ERROR_GEN_FAILURE);
    }
    // A short buffer is no error: asking for 6 bytes of an 18-byte string gives the first 6, and
    // their length byte still tells the caller how much there is.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(BufferLength, d.size()));
    // Skipped for 0 because Buffer may then be null, which memcpy does not allow.
    if (n) std::memcpy(Buffer, d.data(), n);
    *LengthTransferred = n;
    return TRUE;
}

// The interface's number goes along with the transfer, so that freeing this handle later finds it.
// Direction, blocking and errors are left to pipes->read().
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                     ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    auto* pipes = ih->device()->pipes();
    return pipes &&
           pipes->read(ih->id(), PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                      ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    auto* pipes = ih->device()->pipes();
    return pipes &&
           pipes->write(ih->id(), PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    // The handle is only checked for validity; the outcome comes from the OVERLAPPED alone, so no
    // file handle is passed on.
    if (!interface_of(InterfaceHandle)) return FALSE;
    return GetOverlappedResult(nullptr, lpOverlapped, lpNumberOfBytesTransferred, bWait);
}

BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    auto* pipes = ih->device()->pipes();
    return pipes && pipes->flush_pipe(PipeID);
}

// Passes the pipe but no interface number, unlike the release on WinUsb_Free, which goes by the
// number and not by the pipe.
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    auto ih = interface_of(InterfaceHandle);
    if (!ih) return FALSE;
    auto* pipes = ih->device()->pipes();
    return pipes && pipes->abort_pipe(PipeID);
}
