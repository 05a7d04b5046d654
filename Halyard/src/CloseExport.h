// The Close export of the plug-in.
#pragma once

#include <cstdint>

// The scanner of deviceHandle closed (its reader stopped and joined), taken out of the
// list and freed: 0, or -7 when no such scanner is listed or it could not be closed (it
// then stays listed). Nothing is posted to the service.
extern "C" __attribute__((visibility("default"))) int Close(uint64_t deviceHandle);
