// What the service and the keyboard emulator (the program Ravelin beside it) agree on:
// the program's name, the named objects the emulator keeps, the messages of its two
// pipes, the block that carries decode data, and the setting that holds the command
// line the emulator expects.
//
// Each message is one write on a message-mode pipe, without terminator. The emulator
// creates both pipes and "Global\RAVELIN", which exists while it runs; it ends on
// "@@QUIT" from either pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/types.h"

inline constexpr const WCHAR* kEmulatorProgram = u"Ravelin.exe";
inline constexpr const char* kEmulatorRunningEvent = "Global\\RAVELIN";
// Kept open by the service for the emulator; anyone may open it.
inline constexpr const WCHAR* kEmulatorSharingEvent =
    u"Fsdqer\\AZDJJJ1P-H09H-9kao-5C3B-018U31ED94U7";
inline constexpr const WCHAR* kEmulatorDataPipe = u"\\\\.\\pipe\\RAVELINPIPE";
inline constexpr const WCHAR* kEmulatorControlPipe = u"\\\\.\\pipe\\RAVELINCTRLPIPE";

// Data pipe: the state and the locale; both pipes: the end.
inline constexpr std::string_view kEmulatorEnable = "@@ENABLE";
inline constexpr std::string_view kEmulatorDisable = "@@DISABLE";
inline constexpr std::string_view kEmulatorDefault = "@@DEFAULT";
inline constexpr std::string_view kEmulatorFrench = "@@FRENCH";
inline constexpr std::string_view kEmulatorEnglish = "@@ENGLISH";
inline constexpr std::string_view kEmulatorQuit = "@@QUIT";

// Data pipe: decode data, the header followed by nDataLength bytes (for the host types
// 11 and 15 the packed form of blocks {0x01, length high, length low, bytes}).
struct EmulatorDataHeader {
    uint32_t nTotalLength;  // nDataLength + 16
    uint32_t nDataLength;
    uint32_t nCodeType;
    int32_t nHostType;  // -1 when the service does not know the scanner
};
static_assert(sizeof(EmulatorDataHeader) == 16);
static_assert(offsetof(EmulatorDataHeader, nTotalLength) == 0 &&
              offsetof(EmulatorDataHeader, nDataLength) == 4);
static_assert(offsetof(EmulatorDataHeader, nCodeType) == 8 &&
              offsetof(EmulatorDataHeader, nHostType) == 12);

// The command line the emulator accepts: 11 upper-case hexadecimal digits, read from
// the REG_SZ value kEmulatorCommandLineValue under the service's key (HKEY_LOCAL_MACHINE)
// when it is there.
inline constexpr const WCHAR* kEmulatorSettingsKey = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";
inline constexpr const WCHAR* kEmulatorCommandLineValue = u"RavelinCommandLine";
inline constexpr const WCHAR* kDefaultEmulatorCommandLine = u"5C3B018E94F";
