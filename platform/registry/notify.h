// Change notification: one-shot watches on keys, fired by changes of this process at
// once and by changes of other processes through inotify on the registry folder (a
// commit renames a hive file into place).
#pragma once

#include <vector>

#include "store.h"

namespace plat::reg {

struct WatchTarget {
    Hive* hive = nullptr;
    Path path;
    std::uint64_t id = 0;  // the key's identity when the watch was armed
};

// Arms a one-shot watch on the targets (a key, or the two halves of a merged class
// key). With an event, the event is set when the watch fires; without one, the call
// blocks until it fires. owner identifies the key object for cancel_watches.
LONG arm_watch(const void* owner, const std::vector<WatchTarget>& targets, bool subtree,
               DWORD filter, HANDLE event);
// Checks the watches on hive after this process changed it.
void hive_changed(Hive* hive);
// Fires and drops the watches of owner (its last handle was closed).
void cancel_watches(const void* owner);

}  // namespace plat::reg
