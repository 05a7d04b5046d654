// Internal: the C heap's settings for the processes the platform starts as services and
// local servers.
//
// Each thread of the C heap keeps a cache of recently freed blocks, up to seven of every
// size, which no trim gives back: after a burst, the cached blocks of a server's tens of
// threads keep the pages they sit on resident, megabytes of them. A server starts with
// that cache cut to two blocks of each size (with none at all, every freed block goes back
// to its arena, most of them under the arena's lock, and the service lost throughput); it
// is set through the environment, as the C library reads it only as a process starts.
//
// A burst's blocks, freed, stay resident in the C heap's arenas until a trim gives their
// pages back. Whatever thread frees them, the process counts the bytes freed through the
// platform's allocators (GlobalFree, SysFreeString), and the first thread that goes to
// sleep once a megabyte has been freed since the last trim gives the pages back. Trims are
// at least kHeapTrimSpacing apart; one that falls due sooner is made when the spacing has
// passed, whether or not a thread sleeps then.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace plat::kernel {

inline constexpr const char* kHeapTunables = "GLIBC_TUNABLES";

// The value of GLIBC_TUNABLES for a server, given the starter's (null when it has none):
// the starter's own settings, with the cache's size added unless they set it.
std::string server_heap_tunables(const char* inherited);
// "GLIBC_TUNABLES=<value>" for a server started from this process's environment.
std::string server_heap_variable();

// Counts bytes freed to the C heap through the platform's allocators.
void note_heap_freed(std::size_t bytes) noexcept;
// Before a thread sleeps: gives the C heap's free pages back when kHeapTrimAfter bytes or
// more were freed since the last trim (one thread trims; the others go on).
inline constexpr std::size_t kHeapTrimAfter = 1024 * 1024;
void trim_heap_if_due() noexcept;
// Trims the C heap (after a backlog), whatever was freed, and starts the count anew.
void trim_heap() noexcept;
inline constexpr std::chrono::milliseconds kHeapTrimSpacing{100};

// For tests: the trims made so far, and a wait until no trim is pending (false when the
// bound passed first).
std::size_t heap_trims();
bool wait_for_pending_trim(std::chrono::milliseconds bound);

}  // namespace plat::kernel
