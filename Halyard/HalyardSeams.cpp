#include "HalyardSeams.h"

#include "HalyardFeatures.h"
#include "HalyardFirmware.h"

namespace {
CHalyardFeatures gFeatures;
CHalyardFirmware gFirmware;
}  // namespace

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{nullptr, &gFirmware, &gFeatures, nullptr};
