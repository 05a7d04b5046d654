// The management features of a Bluetooth scanner that take several exchanges: decode
// and electric-fence tones, action sequences and the switch to another host mode.
#pragma once

#include "HalyardSeams.h"

class CHalyardFeatures final : public IHalyardFeatures {
public:
    int Command(CSSIScanner& scanner, const CommandRequest& request,
                CommandResponse* reply) override;
    // DEVICE_SWITCH_HOST_MODE: 0, or -4 with the scanner left in its mode.
    static int SwitchScannerHostMode(CSSIScanner& scanner, const CommandRequest& request);
};
