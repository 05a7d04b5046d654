// The Close export of the plug-in.
#pragma once

#include <cstdint>

// The scanner of deviceHandle taken out of the list, closed (its reader stopped and
// joined) and freed: 0, or -7 when no such scanner is listed, its connection has ended
// already (the window removes it), or it could not be closed (it then stays listed).
// Nothing is posted to the service, and the pairing stays.
extern "C" __attribute__((visibility("default"))) int Close(uint64_t deviceHandle);
