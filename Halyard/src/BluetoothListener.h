// The listener of the scanners' RFCOMM connections: it offers the serial-port service on
// the local radio, and makes, opens and lists a scanner for each connection from a paired
// device, then starts the scanner's attach thread (ScannerAttach.h).
//
// Lifetime of a scanner: the listener makes it, opens it and lists it, and starts its
// attach thread (m_AttachThread); a connection that ended before the scanner was listed
// leaves it unlisted and freed. Its reader reports the end of the connection to the
// hidden window by device handle (handles are never reused, so a late report can never
// name a newer scanner). The removal (ScannerRemoval.h) detaches it at once and frees it
// once nothing uses it any more.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ws2bth.h"

// "001122AABBCC": the address's six bytes, most significant first, upper-case hex.
std::string FormatBluetoothAddress(uint64_t address);

// The service record the listener registers for the serial-port service: the instance
// name, the service class and the one address block are the caller's.
WSAQUERYSETA ServiceRecord(char* instance, GUID* serviceClass, CSADDR_INFO* address);

// One listener at a time, on the first radio; the stop ends it at any point of its start.
bool StartBluetoothListener();
// Tells the running listener to stop and returns at once: it ends on its own (after the
// connection it has in hand, if any) and is joined later. A start meanwhile runs a new
// one beside it.
void StopBluetoothListener();
// The unload's: stops the listener and joins every one still ending (bounded; one that
// does not end is left, logged).
void FinishBluetoothListeners();
