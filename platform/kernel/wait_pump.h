// Internal: a source of completions that a waiting thread may drive itself.
//
// A thread waiting on an event that a device channel's I/O thread sets would sleep until
// that thread has read the device's socket and set the event: two wake-ups where one
// serves. A channel may name itself on the event of an operation it will end. A wait for
// any of unnamed objects, one of which names such a source, then takes the socket from
// the channel's I/O thread and sleeps in poll() on it and on a descriptor of the waiting
// thread's own, which every change of the waited objects writes to; when the socket is
// readable the waiter reads it itself, and it gives the socket back as the wait ends.
// Any other wait, and a second waiter on the same source, sleeps as before.
#pragma once

#include <memory>

#include "platform/types.h"

namespace plat::kernel {

class WaitPump {
public:
    virtual ~WaitPump() = default;
    // Takes the source from its I/O thread. wake is written to when the source closes
    // meanwhile. The descriptor to poll for input, or -1 when the source can not be taken.
    virtual int claim(int wake) = 0;
    // Reads what waits on the descriptor without blocking when it is readable. False when
    // the waiter is to give the source back and sleep as other waits do (the source
    // closes, or the device went).
    virtual bool pump(bool readable) = 0;
    // Gives the source back to its I/O thread.
    virtual void release() = 0;
};

// Names the source whose completions set event (an unnamed event; others are ignored).
// The event holds it weakly: a source that is gone is not used.
void set_wait_pump(HANDLE event, const std::shared_ptr<WaitPump>& pump);

}  // namespace plat::kernel
