#include "HalyardSeams.h"

#include "HalyardCascades.h"
#include "HalyardFeatures.h"
#include "HalyardFirmware.h"
#include "PairingCommand.h"

namespace {
CHalyardCascades gCascades;
CHalyardFeatures gFeatures;
CHalyardFirmware gFirmware;
}  // namespace

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{&gCascades, &gFirmware, &gFeatures, &HalyardPairing()};
