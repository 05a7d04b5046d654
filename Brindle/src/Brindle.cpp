// Brindle: the plug-in for MERAK scanners on USB. It is the transport framework with the
// MERAK identity (the host type "MERAK", vendor 0x05E0, HID usage 0x0E00) and the MERAK
// device family: scanners with the MERAK report protocol, their imaging interfaces, and
// the direct commands.
#include "MerakFamily.h"
#include "MerakProfile.h"
#include "PlugInExports.h"

namespace {

struct CMerakTransport {
    CMerakFamily family;
    CBoundTransport bound{kMerakProfile, nullptr, &family};
};

CMerakTransport g_Merak;

}  // namespace

CTransport& PlugInTransport() {
    return g_Merak.bound.transport;
}
