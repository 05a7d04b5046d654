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

enum class DirectBuild { Built, NotDirect, TooManyItems };

// The command bytes of a direct opcode, all multi-byte values little-endian.
DirectBuild BuildDirectCommand(const CommandRequest& request, MerakCommand* command);

// MERAK's own opcodes that always address the scanner on the cable (beside the
// framework's list).
bool IsMerakDirectOnlyOpcode(int32_t opcode);
