// The log line of a scanner's decode that reaches no client, written once for every
// transport: a label or record whose reader no scanner the service knows can stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the line names a scanner: "S/N <serial>", or "at <address>" when its serial number
// was not read.
std::string DroppedDecodeScanner(std::string_view serial, std::string_view address);

// One warning line for a decode of `bytes` bytes, logged as function's: read at slots
// below the scanner (0-based, the root's child first, written "1/2"), or by the scanner
// itself (no slots); why says what became of its reader.
void LogDroppedDecode(const char* function, std::size_t bytes, const std::vector<uint8_t>& slots,
                      const std::string& scanner, std::string_view why);

// Why a decode read at a place the scanner's tree lacks is dropped.
inline constexpr std::string_view kNoScannerAtPlace = "no scanner is known at its place";
