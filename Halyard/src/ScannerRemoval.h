// The removal of a scanner from the plug-in, in two halves.
//
// The detach takes the scanner out of the list (the list's own lock only), wakes every
// wait on it (m_hDevRemoved, m_hDIOReadExit), tells the service and removes the pairing.
// It never waits on a command, so the hidden window's thread, which is the service's
// main thread, runs it at once.
//
// The release waits until nothing of the plug-in uses the scanner any more and then
// closes and frees it: the commands that found it before the detach (they hold
// m_crsCommandLock from the lookup on) have ended, its attach, topology and firmware
// threads are joined, and m_hDevAccessMutex and m_bIsTunneledForCommand are both free.
// A scanner that a thread still uses after the bounds is left allocated (logged), never
// freed under that thread. The window hands the release to the removal thread; the
// Close export and the unload release on their own thread.
#pragma once

#include <cstdint>

class CSSIScanner;

// A connection ended (its reader's end report, or the connection's end): the scanner of
// that device handle is detached at once and released on the removal thread. unpair: the
// pairing is removed too. False when no scanner of that handle is listed.
bool HandleBTDeviceRemove(uint64_t deviceHandle, bool unpair);

// The Bluetooth connection from that 64-bit address ended: its scanner is detached at once,
// its pairing kept, and released on the removal thread. False when none is listed.
bool HandleBTConnectionEnded(uint64_t address);

// The Close export's: a scanner its caller took out of the list is detached without a
// word to the service and with its pairing kept, and released on the calling thread.
void RemoveClosedScanner(CSSIScanner* scanner);

// Releases a scanner already out of the list (the listener's, whose connection ended
// before it was listed; the unload's).
void ReleaseScanner(CSSIScanner* scanner);
// Its two halves: CloseScanner ends its threads, waits until no command holds it and closes
// it (false when something still uses it); FreeScanner then frees it, unless ended is false
// (it is then left allocated, logged).
bool CloseScanner(CSSIScanner* scanner);
void FreeScanner(CSSIScanner* scanner, bool ended);

// Waits for every release handed to the removal thread and ends that thread.
void FinishRemovals();
