// Tamsin: the plug-in for IBM scanners in table-top USB HID mode. It is the transport
// framework with the table-top identity (IbmProfiles.h): the host type "USBIBMTT" for
// every record, cascaded scanners included, HID usage 0x4A00, 8 or 237 management bytes
// per output report with 0x30 on every continuation, the digit fix-up of its decoded
// data, and host mode 2 as the mode a scanner stays in service after a switch. It does
// not read a scanner's type from the cable configuration.
#include "IbmProfiles.h"
#include "PlugInExports.h"

namespace {
CBoundTransport g_TableTop(kIbmTableTopProfile, nullptr);
}  // namespace

CTransport& PlugInTransport() {
    return g_TableTop.transport;
}
