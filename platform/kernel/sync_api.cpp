// Events, mutexes, semaphores and the wait functions.
#include <algorithm>
#include <array>

#include "named.h"
#include "sync_object.h"

using plat::kernel::Kind;
using plat::kernel::SyncCore;
using plat::kernel::SyncObject;

namespace {

// What a Create call passes down to init_core. Each kind fills just the fields it uses, and the
// defaults describe an unsignalled, auto-reset, unowned object, which is also what the Open
// functions pass. self matters only when owner is set on a mutex.
struct SyncArgs {
    BOOL manual = FALSE;
    BOOL initial = FALSE;
    LONG count = 0;
    LONG maximum = 0;
    BOOL owner = FALSE;
    plat::kernel::Self self{};
};

// Writes the starting state into a core, whether it lies inside the object or in a shared header.
// The owner fields are written only for an initial owner; otherwise they stay as found, and
// owner_tid 0 is what marks a mutex as free. recursion starts at 1 because the creator counts as
// having taken the mutex once.
void init_core(Kind kind, SyncCore& c, const SyncArgs& a) {
    c.kind = static_cast<std::uint32_t>(kind);
    c.manual_reset = a.manual ? 1 : 0;
    c.signalled = a.initial ? 1 : 0;
    c.count = a.count;
    c.maximum = a.maximum;
    if (a.owner) {
        c.owner_tid = a.self.tid;
        c.owner_pid = a.self.pid;
        c.owner_start = a.self.start;
        c.recursion = 1;
    }
}

// Makes (or, with create false, opens) an event, mutex or semaphore. On success the
// last error is ERROR_ALREADY_EXISTS for an object that was there before, else 0.
HANDLE make_sync(Kind kind, const SECURITY_ATTRIBUTES* sa, LPCWSTR name, bool create,
                 SyncArgs args) {
    // The identity must be in args before init_core runs, since it becomes the owner record of the
    // new mutex.
    if (kind == Kind::mutex && args.owner) args.self = plat::kernel::current_self();
    std::shared_ptr<SyncObject> obj;
    bool existed = false;
    // Without a name the object belongs to this process alone and its core lives inside it.
    // Opening needs a name to look up, so that case fails here.
    if (!plat::kernel::has_name(name)) {
        if (!create) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        obj = std::make_shared<SyncObject>(kind);
        init_core(kind, obj->core(), args);
    } else {
        plat::kernel::NamedRequest req;
        req.name = name;
        req.kind = kind;
        req.create = create;
        req.want_write = true;
        req.mode = plat::kernel::mode_for(sa);
        req.size = 0;
        // Holds args by reference, so it may be called only while make_sync is still running, as
        // open_named does here.
        req.init = [&](plat::kernel::SharedHeader& h) { init_core(kind, h.core, args); };
        // Builds an object whose core and lock point into the file's header. The object is given
        // the file as well, because those pointers are valid only while it lives.
        req.make = [](std::shared_ptr<plat::kernel::NamedFile> file) {
            auto& h = file->header();
            return std::make_shared<SyncObject>(file, &h.core, &h.lock);
        };
        // Tells whether an object can stand for this request: it has to be a SyncObject of the
        // same kind. make builds a SyncObject too, and the static cast below relies on both.
        req.fits = [kind](const std::shared_ptr<plat::KernelObject>& o) {
            auto s = std::dynamic_pointer_cast<SyncObject>(o);
            return s && s->kind() == kind;
        };
        auto r = plat::kernel::open_named(req);
        if (!r.object) {
            SetLastError(r.error);
            return nullptr;
        }
        obj = std::static_pointer_cast<SyncObject>(r.object);
        existed = r.existed;
    }
    // Initial ownership counts only for the call that made the mutex. A caller that finds an
    // existing one gets a handle but does not own it, and has to wait for it like anyone else.
    if (kind == Kind::mutex && args.owner && !existed) plat::kernel::thread_owns(obj);
    HANDLE h = plat::make_handle(obj);
    // Set on success too, and after make_handle, so that callers can tell a new object from an
    // existing one by the last error alone.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Calls fn with the name as UTF-16. A null name is passed on as null, so it still means an unnamed
// object. The converted text lives until fn returns, so fn must not keep the pointer. A name that
// can not be converted fails before fn is called.
template <class Fn>
auto with_utf16(LPCSTR name, Fn&& fn) -> decltype(fn(static_cast<LPCWSTR>(nullptr))) {
    if (!name) return fn(nullptr);
    std::u16string wide;
    if (!plat::kernel::utf8_to_utf16(name, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return fn(wide.c_str());
}

// Turns a handle into an object of one given kind, or sets ERROR_INVALID_HANDLE and returns null.
// This keeps, say, SetEvent from touching the core of a semaphore.
std::shared_ptr<SyncObject> sync_of(HANDLE h, Kind kind) {
    auto obj = plat::object_as<SyncObject>(h);
    if (!obj || obj->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

}  // namespace

// ---- Events ------------------------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    SyncArgs a;
    a.manual = manual;
    a.initial = initial;
    return make_sync(Kind::event, sa, name, true, a);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
    return with_utf16(name, [&](LPCWSTR w) { return CreateEventW(sa, manual, initial, w); });
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD) {
    return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) ? TRUE : FALSE,
                        (flags & CREATE_EVENT_INITIAL_SET) ? TRUE : FALSE, name);
}

// The access mask and the inherit flag have no effect: make_sync asks for write access whatever
// the caller passes.
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return make_sync(Kind::event, nullptr, name, false, {});
}

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return with_utf16(name, [&](LPCWSTR w) { return OpenEventW(access, inherit, w); });
}

BOOL SetEvent(HANDLE h) {
    auto e = sync_of(h, Kind::event);
    return e ? e->set_event() : FALSE;
}

BOOL ResetEvent(HANDLE h) {
    auto e = sync_of(h, Kind::event);
    return e ? e->reset_event() : FALSE;
}

// ---- Mutexes -----------------------------------------------------------------------

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name) {
    SyncArgs a;
    a.owner = initial_owner;
    return make_sync(Kind::mutex, sa, name, true, a);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name) {
    return with_utf16(name, [&](LPCWSTR w) { return CreateMutexW(sa, initial_owner, w); });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return make_sync(Kind::mutex, nullptr, name, false, {});
}

BOOL ReleaseMutex(HANDLE h) {
    auto m = sync_of(h, Kind::mutex);
    return m ? m->release_mutex() : FALSE;
}

// ---- Semaphores --------------------------------------------------------------------

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name) {
    // Checked before any lookup, so bad counts fail even when the name already exists. An initial
    // count of 0 with maximum 2 is fine; 3 with maximum 2 is refused.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SyncArgs a;
    a.count = initial;
    a.maximum = maximum;
    return make_sync(Kind::semaphore, sa, name, true, a);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    return make_sync(Kind::semaphore, nullptr, name, false, {});
}

BOOL ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
    auto s = sync_of(h, Kind::semaphore);
    return s ? s->release_semaphore(count, previous) : FALSE;
}

// ---- Waits -------------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    // No kind is asked for, so anything that is a SyncObject can be waited on, threads included.
    auto obj = plat::object_as<SyncObject>(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return plat::kernel::wait_objects(&obj, 1, false,
                                      plat::kernel::deadline_after(plat::scaled_ms(ms)));
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    // The upper limit also protects the fixed arrays here and in wait_objects, which hold
    // MAXIMUM_WAIT_OBJECTS entries.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holding shared pointers keeps the objects alive for the whole wait, even if another thread
    // closes a handle meanwhile.
    std::array<std::shared_ptr<SyncObject>, MAXIMUM_WAIT_OBJECTS> objs;
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = plat::object_as<SyncObject>(handles[i]);
        if (!objs[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (wait_all) {
        // The same object twice can not be taken atomically once.
        std::array<SyncObject::OrderKey, MAXIMUM_WAIT_OBJECTS> keys;
        // Keys are compared rather than pointers because two SyncObjects can stand for the same
        // named file. The keys are sorted in their own array; objs keeps the caller's order, which
        // the returned index refers to.
        for (DWORD i = 0; i < count; ++i) keys[i] = objs[i]->order_key();
        std::sort(keys.begin(), keys.begin() + count);
        if (std::adjacent_find(keys.begin(), keys.begin() + count) != keys.begin() + count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    return plat::kernel::wait_objects(objs.data(), count, wait_all != FALSE,
                                      plat::kernel::deadline_after(plat::scaled_ms(ms)));
}

namespace plat::kernel {

// Attaches a source that a waiter on this event may drive itself, see pump_of. Named objects and
// other kinds are ignored without an error. The lock is needed because pump_of reads the pump
// under it.
void set_wait_pump(HANDLE event, const std::shared_ptr<WaitPump>& pump) {
    auto obj = plat::object_as<SyncObject>(event);
    if (!obj || obj->named() || obj->kind() != Kind::event) return;
    obj->lock();
    obj->set_pump(pump);
    obj->unlock();
}

}  // namespace plat::kernel

DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD ms, BOOL) {
    auto s = plat::object_as<SyncObject>(to_signal);
    // Both handles are checked before anything is signalled, so a bad wait handle leaves the first
    // object unchanged.
    if (!s || !plat::object_as<SyncObject>(to_wait)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    BOOL ok = FALSE;
    switch (s->kind()) {
        case Kind::event:
            ok = s->set_event();
            break;
        case Kind::mutex:
            ok = s->release_mutex();
            break;
        case Kind::semaphore:
            ok = s->release_semaphore(1, nullptr);
            break;
        // A thread object can be waited on but not signalled by a caller.
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            break;
    }
    if (!ok) return WAIT_FAILED;
    return WaitForSingleObject(to_wait, ms);
}
