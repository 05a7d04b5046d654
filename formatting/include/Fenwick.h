// The exported interface of the formatting engine Fenwick (Fenwick.so): the four entry
// points with C linkage, the record Vosk_Execute returns, the transmit object through
// which a keyboard emulator's program types, and the keyboard emulator's GUID.
#pragma once

#include <cstddef>

#include "platform/types.h"

class CGenericKeys;

// Returned by value by Vosk_Execute: 24 bytes, little-endian.
struct FormatResult {
    BYTE* data;          // always the data pointer the caller passed
    LONG length;         // valid bytes at data after the call
    LONG status;         // FORMAT_STATUS_...
    ULONGLONG reserved;  // always 0
};
static_assert(sizeof(FormatResult) == 24);
static_assert(offsetof(FormatResult, data) == 0 && offsetof(FormatResult, length) == 8);
static_assert(offsetof(FormatResult, status) == 12 && offsetof(FormatResult, reserved) == 16);

// Outcomes of Vosk_Execute. Only FORMAT_STATUS_DONE can come with rewritten data; every
// other status leaves the caller's bytes untouched and returns the length passed in.
inline constexpr LONG FORMAT_STATUS_DONE = 1;  // run ended (or a matching rule had no action)
inline constexpr LONG FORMAT_STATUS_NO_ACTION_BLOCK = 0;  // reached a rule without action block
inline constexpr LONG FORMAT_STATUS_NO_PROGRAM = -1;      // no program for the GUID
inline constexpr LONG FORMAT_STATUS_EMPTY_RULE = -2;  // active rule without criteria, no actions
// The formatted data would not fit the caller's buffer (VOSK_FORMAT_CAPACITY bytes, or
// the length passed in when that is larger), grew past the working limit, or could not
// be made for lack of memory; also for null data or a negative length. (A null GUID
// finds no program.)
inline constexpr LONG FORMAT_STATUS_NOT_FORMATTED = -3;

// The caller's data buffer holds at least this many bytes, or the length it passes
// when that is larger; Vosk_Execute never writes beyond it.
inline constexpr LONG VOSK_FORMAT_CAPACITY = 8192;

// The record a host hands over for keystrokes; the host owns it and its key sender and
// keeps both alive and unchanged while they are stored.
struct TransmitObject {
    CGenericKeys* m_pKeys;
    LONG m_nLocale;              // 1: text is code page 1252; otherwise the ANSI code page
    LONG m_nFunctionKeyMapping;  // handed to every TypeCharacter call
};
static_assert(sizeof(TransmitObject) == 16);
static_assert(offsetof(TransmitObject, m_nLocale) == 8);
static_assert(offsetof(TransmitObject, m_nFunctionKeyMapping) == 12);

// Scripts registered under this GUID are the keyboard emulator's: they may use the
// SEND_ keywords.
inline constexpr GUID GUID_KEYBOARD_EMULATOR_SCRIPT = {
    0x5E2D7A41, 0x93C6, 0x4B1F, {0xA8, 0x0D, 0x61, 0xF4, 0x2C, 0x9B, 0x37, 0xE5}};

#if defined(FENWICK_BUILDING)
#define FENWICK_API __attribute__((visibility("default")))
#else
#define FENWICK_API
#endif

extern "C" {
// Assigns a script to a GUID: text is the path of a script file or the script itself
// (decoded in place: writable). An empty text removes the GUID's program.
FENWICK_API bool Vosk_AssignScript(const GUID* id, WCHAR* text);
FENWICK_API FormatResult Vosk_Execute(const GUID* id, BYTE* data, LONG length, LONG codeType,
                                      LONG protocol);
FENWICK_API bool Vosk_IsRegistered(const GUID* id);
FENWICK_API void Vosk_SetTransmitObject(TransmitObject* object);
}

// The entry points as a loader binds them.
using PFN_Vosk_AssignScript = bool (*)(const GUID*, WCHAR*);
using PFN_Vosk_Execute = FormatResult (*)(const GUID*, BYTE*, LONG, LONG, LONG);
using PFN_Vosk_IsRegistered = bool (*)(const GUID*);
using PFN_Vosk_SetTransmitObject = void (*)(TransmitObject*);
