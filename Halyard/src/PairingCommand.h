// GET_PAIRING_BARCODE: the pairing barcode of the first radio drawn on a white canvas,
// saved as "<folder><radio name>.BMP" and posted to the service as a ParameterBarcodeData
// record. The folder is the client's (used only where the client could write itself) or
// "Vellicor\" under the temporary-files folder.
#pragma once

#include <cstdint>
#include <string>

#include "HalyardSeams.h"
#include "command_blocks.h"
#include "platform/types.h"

// The command with the caller's copy of the request: true with status STATUS_SUCCESS when
// the bitmap was written and posted; else ERROR_INVALID_ARG (a protocol, folder or canvas
// that cannot be served) or ERROR_REQUEST_FAILED (no radio, the bitmap not made, written
// or posted). Throws nothing.
bool ProcessGetPairingBarcode(CommandRequest request, int32_t& status);

// A radio's name as a plain file name: letters, digits, blanks and "-_.()" kept, every
// other character '_', no dots or blanks at either end; "Bluetooth" when nothing is left.
std::string PairingFileName(const WCHAR* radioName);

class CHalyardPairing final : public IHalyardPairing {
public:
    bool ProcessGetPairingBarcode(CommandRequest request, int32_t* status) override;
};

// The plug-in's one pairing-barcode seam.
IHalyardPairing& HalyardPairing();
