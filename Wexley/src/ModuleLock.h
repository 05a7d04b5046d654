// The module's lock count: every live COM object of the module, every class factory held
// outside the module's own slot and every outstanding LockServer(TRUE) counts one.
// DllCanUnloadNow answers S_OK only at 0. The providers' worker threads and the proxy
// are not counted by themselves: each belongs to an object that is.
#pragma once

#include "platform/types.h"

LONG LockModule();    // the new count
LONG UnlockModule();  // the new count
LONG ModuleLockCount();

// Holds one lock on the module for its own lifetime; a member of every COM object of the
// module, so that the count covers the object's whole destruction.
class CModuleLock {
public:
    CModuleLock() noexcept { LockModule(); }
    CModuleLock(const CModuleLock&) noexcept : CModuleLock() {}
    CModuleLock& operator=(const CModuleLock&) noexcept { return *this; }
    ~CModuleLock() { UnlockModule(); }
};
