// The plug-in's sender of simple SSI commands: the command's host packet, sent with
// CSSIScanner::ProcessMERAKCmd until the scanner acknowledges it, three tries at most.
#pragma once

#include <cstdint>

#include "command_blocks.h"

// The scanner listed under deviceHandle runs the command of request's opcode. The
// caller holds m_crsCommandLock (the sender neither takes nor releases it). 0 when the
// scanner acknowledged, else the last try's result; -3 for a handle not listed, -1 for
// an opcode without a simple command.
int SendSSIScannerCommand(uint64_t deviceHandle, const CommandRequest* request);
