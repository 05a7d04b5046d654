#include "HalyardSeams.h"

// The parts of the transport that exist are bound here, once.
const HalyardSeams gHalyardSeams{};
