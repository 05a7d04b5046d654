// Injected CloseHandle failures, for tests of what code does when a close fails. After
// fail_close_after(n) the calling thread's next n closes succeed and the one after
// reports failure with ERROR_INVALID_HANDLE; that handle is closed all the same, so
// nothing stays open. Later closes succeed again.
#pragma once

namespace plat {

// Sets the countdown of the calling thread (a negative n switches it off) and returns the
// one it replaces: -1 when there was none or its failure has happened.
long fail_close_after(long n) noexcept;

}  // namespace plat
