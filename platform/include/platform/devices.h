// The device calls of the platform layer in one include: the HID class library, device
// installation and configuration manager, device-interface notifications and WinUSB.
#pragma once

#include "platform/dbt.h"
#include "platform/hid.h"
#include "platform/setupapi.h"
#include "platform/winusb.h"
