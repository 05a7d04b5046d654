// Injected allocation failures, for tests of what code does when memory runs out. A test
// makes one allocation of the calling thread fail: after fail_allocation_after(n) the next
// n allocations succeed and the one after fails; later ones succeed again. The layer's
// BSTR allocator asks allocation_fails() before each allocation, and so may a test
// program's own operator new.
#pragma once

namespace plat {

// Sets the countdown of the calling thread (a negative n switches it off) and returns the
// one it replaces: -1 when there was none or its failure has happened.
long fail_allocation_after(long n) noexcept;
// Counts one allocation of the thread; true when it is the one to fail.
bool allocation_fails() noexcept;
// The allocations the thread has counted.
unsigned long long allocation_count() noexcept;

}  // namespace plat
