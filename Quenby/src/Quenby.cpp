// Quenby: the plug-in for IBM hand-held USB HID scanners. It is the transport
// framework with the hand-held identity: the host type "USBIBMHID", vendor 0x05E0 and
// HID usage 0x4B00, 253 management bytes per long output report, its log of every
// management packet it sends, and its recognition of scanners in the OPOS host mode.
#include "IbmProfiles.h"
#include "OposDetection.h"
#include "PlugInExports.h"

namespace {

// The hand-held transport, with the recognition of scanners in the OPOS host mode.
CBoundTransport g_Handheld(kIbmHandheldProfile, GetScannerTypeByTrammel);

}  // namespace

CTransport& PlugInTransport() {
    return g_Handheld.transport;
}
