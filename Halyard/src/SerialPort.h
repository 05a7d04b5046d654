// A scanner on a serial COM port, opened by an outside caller through the Open export
// (the service never calls it): the port set up from a SerialPortConfig, the scanner made
// around the port handle and listed beside the Bluetooth scanners.
#pragma once

#include <cstddef>
#include <cstdint>

struct SerialPortConfig {
    uint32_t mode;  // bit 0 or bit 1 must be set; bit 1 makes a scanner; 2: the first line column
    uint8_t port;   // n of COMn
    int32_t baudRate;  // -1: the port's own rate
    uint8_t byteSize;  // 0: 8
    uint8_t parity;
    uint8_t flowControl;  // bit 1: XON/XOFF
    uint8_t stopBits;
};
static_assert(sizeof(SerialPortConfig) == 16 && offsetof(SerialPortConfig, port) == 4 &&
              offsetof(SerialPortConfig, baudRate) == 8 &&
              offsetof(SerialPortConfig, byteSize) == 12 &&
              offsetof(SerialPortConfig, parity) == 13 &&
              offsetof(SerialPortConfig, flowControl) == 14 &&
              offsetof(SerialPortConfig, stopBits) == 15);

// 0 opened and listed (*deviceHandle the port handle); -6 when the port was in use by
// another (error 183) or the scanner's open said so (listed all the same); -5 for a
// mode without bits 0 and 1, without bit 1, or a port that does not open; another result
// of the scanner's open unchanged (*deviceHandle 0, nothing left behind).
extern "C" __attribute__((visibility("default"))) int Open(const SerialPortConfig* config,
                                                           uint64_t* deviceHandle);
