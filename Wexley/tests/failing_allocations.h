// Allocations that fail on purpose, for the tests of what the provider does when memory
// runs out. The test program's operator new (tests/support/failing_new.cpp) and the layer's BSTR
// allocator both ask the layer's countdown, so that the n-th allocation of the calling
// thread fails whichever allocator makes it: operator new throws std::bad_alloc (its
// nothrow form gives null), a BSTR allocation gives null.
#pragma once

#include "platform/allocation.h"

namespace wexley_test {

// One run of a call with its n-th allocation failing (n < 0: none). The countdown runs
// only around the call itself, so that the test's own preparations never fail.
struct AllocationFailureRun {
    long n = -1;
    bool failed = false;  // the failing allocation was reached

    template <class Call>
    auto operator()(Call call) {
        plat::fail_allocation_after(n);
        struct Disarm {
            AllocationFailureRun& run;
            ~Disarm() { run.failed = plat::fail_allocation_after(-1) == -1 && run.n >= 0; }
        } disarm{*this};
        return call();
    }
};

// A party outside the provider (the scripted service) makes no allocation fail: the
// countdown waits while one of these lives.
class AllocationFailurePause {
public:
    AllocationFailurePause() : m_saved(plat::fail_allocation_after(-1)) {}
    ~AllocationFailurePause() { plat::fail_allocation_after(m_saved); }
    AllocationFailurePause(const AllocationFailurePause&) = delete;
    AllocationFailurePause& operator=(const AllocationFailurePause&) = delete;

private:
    long m_saved;
};

}  // namespace wexley_test
