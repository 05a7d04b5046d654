// MERAK direct commands: the service opcodes that travel as one 32-byte HID output
// report outside the management protocol (aim, trigger, scan enable, parameters,
// capture modes), and their command bytes.
#pragma once

#include <array>
#include <cstdint>

#include "command_blocks.h"

using MerakCommand = std::array<uint8_t, 32>;

// Items that fit behind the count of a parameter command (28 bytes).
inline constexpr std::size_t kMaxParameterNumbers = 14;
inline constexpr std::size_t kMaxParameterItems = 7;
// Parameter numbers one read asks for: its answer report holds seven number/value pairs.
inline constexpr std::size_t kParametersPerRead = 7;

enum class DirectBuild { Built, NotDirect, TooManyItems, BadValue };

// The command bytes of a direct opcode, all multi-byte values little-endian. A parameter
// value that is no 16-bit number refuses the whole set (BadValue). For DEVICE_GET_PARAMETERS
// the command is the read of the first kParametersPerRead numbers; BuildParameterRead makes
// the reads of the others.
DirectBuild BuildDirectCommand(const CommandRequest& request, MerakCommand* command);

// The read of count (at most kParametersPerRead) of the parameter numbers of a
// DEVICE_GET_PARAMETERS request, from the first-th.
void BuildParameterRead(const CommandRequest& request, std::size_t first, std::size_t count,
                        MerakCommand* command);

// MERAK's own opcodes that always address the scanner on the cable (beside the
// framework's list).
bool IsMerakDirectOnlyOpcode(int32_t opcode);
