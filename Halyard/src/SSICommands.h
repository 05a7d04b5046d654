// The plug-in's sender of simple SSI commands: the command's host packet, sent with
// CSSIScanner::ProcessMERAKCmd until the scanner acknowledges it, three tries at most.
#pragma once

#include <cstdint>

#include "SSIPacket.h"
#include "command_blocks.h"

// The host packet of a simple command (its length byte first, checksum included):
// 0, -16 for an opcode without an SSI command, -3 for an LED or beep argument outside
// the command's table. Nothing is sent for a refused command.
int BuildSimpleSSIPacket(const CommandRequest& request, ssi::Packet* packet);

// The scanner listed under deviceHandle runs the command of request's opcode. The
// caller holds m_crsCommandLock (the sender neither takes nor releases it). 0 when the
// scanner acknowledged, else the last try's result (-4, -10, -15); -3 for a handle not
// listed; BuildSimpleSSIPacket's refusal, with nothing sent.
int SendSimpleSSICommand(uint64_t deviceHandle, const CommandRequest* request);
