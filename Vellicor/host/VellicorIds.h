// Names and identifiers of the Vellicor server.
#pragma once

#include "platform/types.h"
#include "vellicor_interface.h"

// The service's name: also its display name and the source of its event-log lines.
inline constexpr const WCHAR* kServiceName = u"Vellicor";

// The AppID, which is also the identifier of the server's type library.
inline constexpr GUID APPID_Vellicor{
    0xDB07B9FC, 0x18B0, 0x4B55, {0x9A, 0x44, 0x31, 0xD2, 0xC2, 0xF8, 0x78, 0x75}};
inline constexpr const WCHAR* kAppIdText = u"{DB07B9FC-18B0-4B55-9A44-31D2C2F87875}";
inline constexpr const WCHAR* kLibIdText = u"{DB07B9FC-18B0-4B55-9A44-31D2C2F87875}";

// The class of CVellicor (CLSID_Vellicor).
inline constexpr const WCHAR* kClsidText = u"{9F8D4F16-0F61-4A38-98B3-1F6F80F11C87}";
inline constexpr const WCHAR* kProgId = u"Vellicor.Vellicor.1";
inline constexpr const WCHAR* kVersionIndependentProgId = u"Vellicor.Vellicor";
