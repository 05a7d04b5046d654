// The recognition of scanners in the OPOS host mode, which this transport reports with
// their own scanner type (and so do the scanners cascaded behind them).
#pragma once

#include "Transport.h"

// Reads the scanner's cable configuration in supervisor mode (switched off again on every
// way out). 0 when its first "XUA" entry holds the OPOS host mode and the record and its
// cascade were given the OPOS scanner type; TL_ERR_CMD_FAILED when the buffer cannot be
// read; -15 when it holds no such entry.
int GetScannerTypeByTrammel(CTransport& transport, PnPDeviceInfo* record);
