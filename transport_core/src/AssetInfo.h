// Extended asset information of a scanner: its USB product string names the kind that
// carries it, and two further USB strings (indexes 11 and 12) carry tagged lines that
// fill the ten fields of an ExAssetInfo block. Shared by every transport that reads it;
// kept apart from the scanner classes so that a transport without them links it alone.
#pragma once

#include "asset_info.h"
#include "platform/types.h"

// What differs between the transports' readings: only their log lines.
struct AssetReadStyle {
    // Logs the product string read (debug) before it is compared.
    bool bLogProductString;
    // The line that shows the whole text of string 11 (info), "{}" for the text.
    const char* szInfo1Text;
};

// Reads the product string and strings 11 and 12 of an open HID device into block.
// 0 when the product string is exactly the asset product and both strings were read
// and not empty, whatever lines they hold; -1 otherwise, with the block untouched. On
// success the first ten non-empty lines of both strings (split at CR and LF, string 11
// first) are applied in order: a line whose first character is a tag A to J gives the
// tag's field the line from its third character on, cut to fit the field (a tagged
// line of one or two characters empties its field); other lines are skipped. Fields no line names
// keep what they held. A string that cannot be narrowed (a UTF-16 unit above 255) gives no lines.
int ReadExAssetInfo(HANDLE device, ExAssetInfo* block, const AssetReadStyle& style);
