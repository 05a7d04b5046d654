#include "HalyardSeams.h"

// The parts of the transport that exist are bound once, in HalyardGlobals.cpp, where they
// are defined before the plug-in's unload and so outlive it.
