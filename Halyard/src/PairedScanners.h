// The paired Bluetooth scanners and their virtual COM ports.
#pragma once

#include <vector>

#include "command_blocks.h"

// The paired Bluetooth scanners that have a serial-port service: entries with the
// friendly name, the COM port and the address (BSTRs the caller frees).
std::vector<PairedBTDeviceInfo>* FindAndPopulateInfoForPairedBTDevices(
    std::vector<PairedBTDeviceInfo>* devices);
// 7040: the list into the response (count cell and entries allocated with new, strings
// the service's); 0, or 156 when empty.
int ListPairedScanners(CommandResponse* response);
