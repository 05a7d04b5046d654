#include "HalyardSeams.h"

#include "HalyardFeatures.h"

namespace {
CHalyardFeatures gFeatures;
}  // namespace

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{nullptr, nullptr, &gFeatures, nullptr};
