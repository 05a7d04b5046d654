// The device calls of the platform layer in one include: the HID class library, device
// installation and configuration manager, device-interface notifications and the device
// bus behind them.
#pragma once

#include "platform/dbt.h"
#include "platform/devbus.h"
#include "platform/hid.h"
#include "platform/setupapi.h"
