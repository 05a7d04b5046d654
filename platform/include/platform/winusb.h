// WinUSB: the bulk and interrupt pipes, descriptors and settings of a USB interface that
// the WinUSB driver serves.
//
// A WinUSB interface is a device interface like any other: SetupDiGetClassDevs with the
// device's own interface class (each device names its class; there is no common one)
// lists its path, CreateFile on that path opens it (FILE_FLAG_OVERLAPPED for overlapped
// transfers) and WinUsb_Initialize gives the interface handle that the calls below take.
// ReadFile and WriteFile on the file handle answer ERROR_INVALID_FUNCTION.
//
// Transfers. WinUsb_ReadPipe asks the device for up to BufferLength bytes on an IN pipe;
// it ends with what the device's next transfer holds (a transfer longer than the buffer
// goes on in the next read). WinUsb_WritePipe sends one transfer on an OUT pipe; it ends
// once the device has taken the whole transfer. With an OVERLAPPED record the calls end at
// once (TRUE, event set) or with ERROR_IO_PENDING; WinUsb_GetOverlappedResult (or
// GetOverlappedResult on the file handle) gives the result. Without one they block until
// the transfer ends (the pipes have no time-out policy). WinUsb_AbortPipe (the pipe's
// transfers), CancelIo/CancelIoEx on the file handle, closing the file handle and
// WinUsb_Free end pending transfers with ERROR_OPERATION_ABORTED before they return, so a
// buffer is free once its transfer's end is seen (a write the device took before the
// cancel reached it ends as sent). Data the device sent for a read that was cancelled
// meanwhile is kept for the pipe's next read; WinUsb_FlushPipe drops it. Once the device
// has gone, pending and later transfers fail with ERROR_DEVICE_NOT_CONNECTED. A stale or
// foreign interface handle is ERROR_INVALID_HANDLE.
#pragma once

#include <cstddef>

#include "platform/kernel.h"
#include "platform/types.h"

// ---- Types -----------------------------------------------------------------------
using WINUSB_INTERFACE_HANDLE = PVOID;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;

enum USBD_PIPE_TYPE : std::int32_t {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;  // the endpoint address: bit 0x80 set for IN pipes
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
using PWINUSB_PIPE_INFORMATION = WINUSB_PIPE_INFORMATION*;
static_assert(sizeof(WINUSB_PIPE_INFORMATION) == 12 &&
              offsetof(WINUSB_PIPE_INFORMATION, PipeId) == 4 &&
              offsetof(WINUSB_PIPE_INFORMATION, MaximumPacketSize) == 6 &&
              offsetof(WINUSB_PIPE_INFORMATION, Interval) == 8);

#pragma pack(push, 1)
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9 &&
              offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4 &&
              offsetof(USB_INTERFACE_DESCRIPTOR, iInterface) == 8);

// Descriptor types of WinUsb_GetDescriptor.
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// True for the id of an IN pipe.
inline constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR id) {
    return (id & 0x80) != 0;
}

// ---- Calls -----------------------------------------------------------------------
// The interface handle of a WinUSB interface opened with CreateFile; ERROR_NOT_SUPPORTED
// for a handle of another kind of device, ERROR_INVALID_HANDLE for one that is no device
// handle, ERROR_DEVICE_NOT_CONNECTED once the device has gone.
BOOL WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle);
// Ends the handle's pending transfers (ERROR_OPERATION_ABORTED) and releases it.
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle);

// The interface descriptor of an alternate setting (only setting 0 exists; others give
// ERROR_NO_MORE_ITEMS): vendor class 0xFF, bNumEndpoints the pipes.
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   UCHAR AlternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor);
// The pipe at PipeIndex (0 to bNumEndpoints - 1; past the end ERROR_NO_MORE_ITEMS).
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
                      UCHAR PipeIndex, PWINUSB_PIPE_INFORMATION PipeInformation);

// A descriptor of the device, cut to BufferLength bytes as a control transfer is:
// the device descriptor (18 bytes: ids, version, string indexes 1, 2, 3) or a string
// descriptor (bLength, type 3, UTF-16 units; index 0 the language list, 0x0409). Any
// language id reads the one set of strings. A string the device does not have, or another
// descriptor type, is ERROR_GEN_FAILURE (the device stalls).
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR DescriptorType,
                          UCHAR Index, USHORT LanguageID, PUCHAR Buffer, ULONG BufferLength,
                          PULONG LengthTransferred);

// Transfers (see above). A pipe id the interface does not have, or of the wrong
// direction, is ERROR_INVALID_PARAMETER; a null buffer with a length, too.
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                     ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                      ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped);
// GetOverlappedResult for a transfer of this interface.
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Drops the data the host holds for the pipe (left by reads that were cancelled).
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID);
// Ends every pending transfer of the pipe with ERROR_OPERATION_ABORTED before it returns.
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID);
