// What the hub needs of the service's logging set-up: the engineering-debug switch
// and the LoggingConfiguration handed to the plug-ins.
#pragma once

#include "logging_configuration.h"

namespace hub_logging {

// Re-reads the engineering-debug switch (registry value EngDbgStr).
void ReadEngDbgStr();
// A configuration with the current switch and a shared reference to the default
// logger, taken under the logger registry's lock.
LoggingConfiguration CurrentConfiguration();

}  // namespace hub_logging
