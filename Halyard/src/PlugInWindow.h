// The plug-in's hidden window: radio arrival and removal, the end of a scanner's
// connection, and the service's device-change blocks.
#pragma once

#include "platform/types.h"

// The hidden window's procedure.
LRESULT HalyardWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
