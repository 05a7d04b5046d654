#include "HalyardSeams.h"

#include "HalyardFeatures.h"
#include "PairingCommand.h"

namespace {
CHalyardFeatures gFeatures;
}  // namespace

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{nullptr, nullptr, &gFeatures, &HalyardPairing()};
