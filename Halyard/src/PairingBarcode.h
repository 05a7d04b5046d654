// The pairing barcode of the local radio: a Code 128 symbol (code set B throughout,
// reader-programming FNC3 first) that tells a cordless scanner which host to pair with
// and in which protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bluetooth.h"

// The first radio's information: 1, or 0 (record untouched) without a radio or when it
// cannot be read.
int GetBluetoothRadioInfo(BLUETOOTH_RADIO_INFO* info);

// The content after FNC3: the protocol's letters and the radio's address.
std::string PairingBarcodeContent(const BLUETOOTH_ADDRESS& address, int protocol,
                                  int defaultOption);

// Code 128 pattern words of content (set B, FNC3 first): start, FNC3, the characters,
// check, stop. Each word holds the widths of its elements, 2 bits each from bit 0 up,
// each width less one. *width gets the symbol's width in modules. Empty when a character
// lies outside code set B.
std::vector<uint16_t> Code128ProgrammingPattern(const std::string& content, uint32_t* width);

// The pattern of the first radio's pairing barcode; empty without a radio (width then
// left as it was).
std::vector<uint16_t> GetPairingBarcode(uint32_t* width, const BLUETOOTH_RADIO_INFO* radio,
                                        int protocol, int defaultOption);
