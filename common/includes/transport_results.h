// Results of the plug-in functions: 0 or a negative code; one vocabulary for every
// transport.
#pragma once

#include <cstdint>

inline constexpr int32_t TL_SUCCESS = 0;
// General failure: unknown device handle (SendCommand), unsupported opcode, no tunnel
// to a cascaded scanner, missing response block, unexpected wait result.
inline constexpr int32_t TL_FAILURE = -1;
// Bad argument: no window (Init), unknown device handle (DeviceEnable,
// SendCommand_Device), no tunnel event, topology refresh of a non-cradle.
inline constexpr int32_t TL_ERR_BAD_ARG = -3;
// The command failed in the device or the exchange failed (also an abandoned mutex).
inline constexpr int32_t TL_ERR_CMD_FAILED = -4;
inline constexpr int32_t TL_ERR_DEVICE_REMOVED = -5;  // removed while its arrival waited
inline constexpr int32_t TL_ERR_ALREADY_OPEN = -6;    // its reader runs
inline constexpr int32_t TL_ERR_NOT_OPEN = -7;        // close refused
inline constexpr int32_t TL_ERR_WAIT_FAILED = -8;
inline constexpr int32_t TL_ERR_ENABLE_REFUSED = -9;     // scan enable/disable refused
inline constexpr int32_t TL_ERR_ENABLE_WRITE = -10;      // its report could not be written
inline constexpr int32_t TL_ERR_ENABLE_NO_STATUS = -11;  // no status report answered
inline constexpr int32_t TL_ERR_BAD_PACKET = -13;        // malformed raw management packet
// A wait timed out (tunnel event 6 s, device mutex 10 s).
inline constexpr int32_t TL_ERR_TIMEOUT = -14;
inline constexpr int32_t TL_ERR_MUTEX_RELEASE = -15;
inline constexpr int32_t TL_ERR_NOT_SUPPORTED = -16;      // e.g. no extended asset information
inline constexpr int32_t TL_ERR_NO_MEM_BREAKDOWN = -100;  // tunnel break-down reply
inline constexpr int32_t TL_ERR_NO_MEM_SETUP = -200;      // tunnel set-up reply
inline constexpr int32_t TL_ERR_NEXT_HOP = -300;          // next-hop query failed
// Positive: the scale attribute of opcodes 7000 and 7001 could not be read.
inline constexpr int32_t TL_ERR_SCALE_READ = 800;
