// The attach thread of a connected scanner: it waits for pending installs, prepares the
// scanner (scanning, tunnel, events, management data, the bulk firmware socket) and
// announces it to the service, then lets its held-back decodes go.
#pragma once

#include <cstdint>

#include "platform/types.h"

class CSSIScanner;

// The SSI_SCANNER_INIT request of the attach thread.
inline constexpr uint8_t kScannerInitRequest[14] = {0x0C, 0x90, 0x04, 0x00, 0x00, 0x26, 0x00,
                                                    0x1E, 0xFF, 0x00, 0x00, 0x08, 0xFE, 0x15};

// What Init and the attach thread do alike with a scanner before they read its management
// data: scanning switched as configured for the service's start or for an attach, a tunnel
// left open broken down, and, when the service wants unsolicited events, the scanner's
// event set-up (m_bTopologyEventsEnabled set when it succeeded).
void PrepareScanner(CSSIScanner& scanner, bool serviceStart);

// Posts the attach notification of the scanner as its m_DevInfo holds it now.
void PostAttach(CSSIScanner& scanner);

// The attach thread's work for one scanner: 0, -1 when the install wait failed.
int PostMessageAfterDeviceInstall(CSSIScanner* scanner, HANDLE stopEvent);
