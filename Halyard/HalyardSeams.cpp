#include "HalyardSeams.h"

#include "HalyardCascades.h"
#include "HalyardFeatures.h"

namespace {
CHalyardCascades gCascades;
CHalyardFeatures gFeatures;
}  // namespace

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{&gCascades, nullptr, &gFeatures, nullptr};
