#include "HalyardSeams.h"

#include "HalyardCascades.h"
#include "HalyardFeatures.h"
#include "HalyardFirmware.h"
#include "PairingCommand.h"

// The parts of the transport that exist are bound here, once. They live as long as the
// process: the unload (HalyardGlobals.cpp) stops what runs in them, whatever order the
// static objects of the plug-in are destroyed in.
const HalyardSeams gHalyardSeams{new CHalyardCascades, new CHalyardFirmware, new CHalyardFeatures,
                                 &HalyardPairing()};
