// The device calls of the platform layer in one include: the HID class library, device
// installation and configuration manager, and device-interface notifications.
#pragma once

#include "platform/dbt.h"
#include "platform/hid.h"
#include "platform/setupapi.h"
