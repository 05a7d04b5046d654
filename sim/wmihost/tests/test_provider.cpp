// A provider module for the WMI host's tests: the exports of a decoupled provider module
// over two scanners kept in memory, serving the classes of Wexley.mof.
//
// Tessel_BarcodeScanner: enumeration, retrieval by path, update of BeeperVolume, and the
// methods ControlBeeperLED (ReturnValue = the code given), ScanDisable (fires a
// WexleyDiscoveryEvent with Status 0), UpdateFirmware (fires WexleyFirmwareUpdateEvent
// of Type 1, 3 and 11) and RebootDevice (signals the named event "WmiTestRebootEntered"
// and waits, bounded, for "WmiTestRebootRelease"). Callers below the impersonate level
// are refused where the WMI provider refuses them. Each event provider fires from a
// thread of its own, joined at its last release; what the module does is told on
// standard error.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/combase.h"
#include "platform/comutil.h"
#include "platform/kernel.h"
#include "platform/wbem.h"
#include "wexley_interface.h"

// The C linkage keeps the export names unmangled, so that they can be looked up by name; the
// visibility attribute exports them even when the module is built with hidden symbols.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using plat::com::ComPtr;

// Live provider objects of both classes: raised in their constructors, lowered last in their
// destructors, and read by DllCanUnloadNow. It is atomic because objects may come and go on
// different threads.
std::atomic<long> g_objects{0};

void Say(const char* text) {
    std::fprintf(stderr, "test provider: %s\n", text);
    std::fflush(stderr);
}

// Part and serial number together identify a scanner; PutInstanceAsync finds it by the pair.
struct Scanner {
    std::u16string part, serial;
    // One byte wide, to match the VT_UI1 in which Instance hands it out and PutInstanceAsync takes
    // it back.
    BYTE beeperVolume;
};
// Guards g_scanners. It is held just long enough to copy the list or change one entry, and no COM
// call is made under it.
std::mutex g_scannersMutex;
std::vector<Scanner> g_scanners{{u"HH-1000", u"VX-1", 1}, {u"HH-2000", u"VX-2", 2}};

// The strict gate: WBEM_E_ACCESS_DENIED below the impersonate level.
HRESULT CheckCaller() {
    // From here to CoRevertToSelf the thread acts as the caller. If impersonation itself fails,
    // there is nothing to revert and its own error code is returned.
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    HANDLE token = nullptr;
    DWORD level = 0, size = 0;
    // TRUE opens the token with the rights of the process rather than those of the impersonated
    // caller, whose token may be too weak to be opened by itself. The level is read only if the
    // open succeeded.
    const BOOL ok =
        OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    // The handle may be open even when the query after it failed, so closing depends on the handle
    // and not on ok. The thread also returns to its own identity before any result is returned.
    if (token) CloseHandle(token);
    CoRevertToSelf();
    if (!ok) return WBEM_E_ACCESS_DENIED;
    // The levels run from anonymous 0 and identification 1 to impersonation 2 and delegation 3. A
    // caller at 1 is therefore refused, and one at 2 or 3 passes.
    return level >= SecurityImpersonation && level <= SecurityDelegation ? WBEM_S_NO_ERROR
                                                                         : WBEM_E_ACCESS_DENIED;
}

// The variant only borrows the string that b owns. It must not be cleared here, because b frees
// the string on return and it would then be freed twice.
HRESULT PutText(IWbemClassObject* o, const char16_t* name, std::u16string_view text) {
    const _bstr_t b{text};
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = b;
    return o->Put(name, 0, &v, 0);
}
HRESULT PutLong(IWbemClassObject* o, const char16_t* name, LONG value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return o->Put(name, 0, &v, 0);
}

// Returns an empty text when the property is missing, null or not a string, so callers cannot tell
// these cases from a property that is really empty.
std::u16string GetText(IWbemClassObject* o, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    std::u16string text;
    // The characters are copied before VariantClear, since the view points into the string that
    // VariantClear frees.
    if (SUCCEEDED(o->Get(name, 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR)
        text = plat::bstr_view(v.bstrVal);
    VariantClear(&v);
    return text;
}

// A property of an event: a text or a number.
struct EventValue {
    std::u16string name;
    std::u16string text;
    LONG number = 0;
    // Selects the member that counts: text when true, number when false. Run picks PutText or
    // PutLong by it.
    bool isText = true;
};
EventValue Text(std::u16string name, std::u16string text) {
    return {std::move(name), std::move(text), 0, true};
}
EventValue Number(std::u16string name, LONG number) {
    return {std::move(name), {}, number, false};
}

// ---- Event providers ---------------------------------------------------------------------

class EventProvider;
// Guards the two slots below. A slot is null while no provider of its class exists; otherwise it
// holds a plain pointer without a reference, which the provider sets in its constructor and clears
// first thing in its destructor.
std::mutex g_eventMutex;
EventProvider* g_discovery = nullptr;
EventProvider* g_firmware = nullptr;

// Fires the events queued for its class from a thread of its own.
class EventProvider final
    : public plat::com::Object<EventProvider, IWbemEventProvider, IWbemEventProviderSecurity,
                               IWbemProviderInit> {
public:
    // The provider can be found through its slot as soon as it is constructed, before it is
    // initialized or has a sink. Events fired in that time wait in queue_.
    EventProvider(std::u16string cls, EventProvider** slot) : class_(std::move(cls)), slot_(slot) {
        ++g_objects;
        std::lock_guard lock(g_eventMutex);
        *slot_ = this;
    }

    // Fetches the class definition from which Run spawns its events, so this has to succeed before
    // ProvideEvents starts the thread. The sink is told of the initialized state only once the
    // definition is there.
    HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext* ctx,
                       IWbemProviderInitSink* sink) override {
        if (!ns || !sink) return WBEM_E_INVALID_PARAMETER;
        const _bstr_t name{std::u16string_view(class_)};
        HRESULT hr = ns->GetObject(name, 0, ctx, classObject_.put(), nullptr);
        if (FAILED(hr)) return WBEM_E_FAILED;
        sink->SetStatus(WBEM_S_INITIALIZED, 0);
        return WBEM_S_NO_ERROR;
    }
    HRESULT AccessCheck(WBEM_CWSTR, WBEM_CWSTR, LONG, const BYTE*) override {
        return CheckCaller();
    }
    // Keeps the sink and starts the thread. A repeated call succeeds without effect: the first
    // sink stays, and no second thread is started over a running one.
    HRESULT ProvideEvents(IWbemObjectSink* sink, LONG) override {
        if (!sink) return WBEM_E_INVALID_PARAMETER;
        std::lock_guard lock(mutex_);
        if (sink_) return WBEM_S_NO_ERROR;
        sink_ = ComPtr<IWbemObjectSink>(sink);
        // The thread gets a plain this and no reference, so it does not keep the provider alive;
        // the destructor has to join it. Run first waits for mutex_, which is held here until the
        // return.
        thread_ = std::thread([this] { Run(); });
        return WBEM_S_NO_ERROR;
    }

    // Queues an event: (name, value) pairs, texts or numbers.
    void Fire(std::vector<EventValue> values) {
        {
            // Only the queue is touched under the lock, so the caller never waits for an event to
            // be delivered. Without a running thread the event simply stays queued.
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(values));
        }
        cv_.notify_one();
    }

private:
    friend class plat::com::Object<EventProvider, IWbemEventProvider, IWbemEventProviderSecurity,
                                   IWbemProviderInit>;
    // The order matters: clear the slot so that no new Fire can come, set stop_, wake the thread,
    // and join it before the members it uses are destroyed.
    ~EventProvider() override {
        {
            // FireAt holds this mutex during its whole call, so taking it here also waits for a
            // Fire that is already under way.
            std::lock_guard lock(g_eventMutex);
            *slot_ = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            // Set under mutex_, so that the change cannot fall between the thread's test of the
            // condition and its going to sleep, where the wake-up would be lost.
            stop_ = true;
        }
        cv_.notify_one();
        // There is a thread only if ProvideEvents was called; joining without one would throw.
        if (thread_.joinable()) {
            thread_.join();
            Say(class_ == u"WexleyDiscoveryEvent" ? "discovery thread joined"
                                                  : "firmware thread joined");
        }
        // Lowered after the join, so DllCanUnloadNow does not report S_OK while the thread may
        // still be running code of this module.
        --g_objects;
    }

    // The loop of the event thread: wait, take one event, deliver it with the mutex released, and
    // take the mutex again. One thread and one queue keep the events in the order in which they
    // were fired.
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is tested before sleeping, so events queued before the thread started
            // are seen at once. After 60 seconds without work the wait just begins again.
            if (!cv_.wait_for(lock, std::chrono::seconds(60),
                              [this] { return stop_ || !queue_.empty(); }))
                continue;
            // Stopping goes before delivering: events still queued at this point are dropped.
            if (stop_) return;
            // The event is moved out of the queue before the unlock, because Fire may change the
            // queue while the delivery runs.
            auto values = std::move(queue_.front());
            queue_.pop_front();
            // The COM calls below may take long. With the mutex released, Fire can go on queuing
            // and the destructor can set stop_ meanwhile.
            lock.unlock();
            ComPtr<IWbemClassObject> event;
            // If no instance can be spawned, this event is skipped and the thread goes on with the
            // next.
            if (SUCCEEDED(classObject_->SpawnInstance(0, event.put()))) {
                for (const EventValue& value : values) {
                    if (value.isText)
                        PutText(event.get(), value.name.c_str(), value.text);
                    else
                        PutLong(event.get(), value.name.c_str(), value.number);
                }
                IWbemClassObject* one = event.get();
                sink_->Indicate(1, &one);
            }
            lock.lock();
        }
    }

    const std::u16string class_;
    EventProvider** const slot_;
    ComPtr<IWbemClassObject> classObject_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<EventValue>> queue_;
    bool stop_ = false;
    ComPtr<IWbemObjectSink> sink_;
    std::thread thread_;
};

// Holding g_eventMutex across Fire keeps the provider from being destroyed between the test and
// the call. With no provider in the slot, the event is dropped. Locks are taken in the order
// g_eventMutex, then the provider's mutex_.
void FireAt(EventProvider*& slot, std::vector<EventValue> values) {
    std::lock_guard lock(g_eventMutex);
    if (slot) slot->Fire(std::move(values));
}

// ---- Instance and method provider ----------------------------------------------------------

class InstanceProvider final
    : public plat::com::Object<InstanceProvider, IWbemServices, IWbemProviderInit> {
public:
    InstanceProvider() { ++g_objects; }

    // Keeps the class definition in class_, from which Instance spawns scanners and
    // ExecMethodAsync reads method signatures. The other calls depend on it, so this one comes
    // first.
    HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext* ctx,
                       IWbemProviderInitSink* sink) override {
        if (!ns || !sink) return WBEM_E_INVALID_PARAMETER;
        HRESULT hr =
            ns->GetObject(_bstr_t(u"Tessel_BarcodeScanner"), 0, ctx, class_.put(), nullptr);
        if (FAILED(hr)) return WBEM_E_FAILED;
        sink->SetStatus(WBEM_S_INITIALIZED, 0);
        return WBEM_S_NO_ERROR;
    }

    // Reports the scanners one by one in list order. Unlike retrieval, update and methods, it does
    // not call CheckCaller.
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                    IWbemObjectSink* sink) override {
        if (!sink) return WBEM_E_INVALID_PARAMETER;
        std::vector<Scanner> all;
        {
            // Works on a copy, so that the sink is called without the lock and an update arriving
            // meanwhile neither blocks nor disturbs the loop.
            std::lock_guard lock(g_scannersMutex);
            all = g_scanners;
        }
        for (const Scanner& s : all) {
            ComPtr<IWbemClassObject> o;
            HRESULT hr = Instance(s, o);
            if (FAILED(hr)) return hr;
            IWbemClassObject* one = o.get();
            sink->Indicate(1, &one);
        }
        // The completion status comes after the last object, as it tells the receiver that nothing
        // more follows.
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }

    // The caller's level is checked before the arguments, so a caller below the level gets the
    // access error even with a bad path. A path that fits no scanner gives WBEM_E_NOT_FOUND from
    // Find.
    HRESULT GetObjectAsync(const BSTR path, LONG, IWbemContext*, IWbemObjectSink* sink) override {
        HRESULT hr = CheckCaller();
        if (FAILED(hr)) return hr;
        if (!sink || !path) return WBEM_E_INVALID_PARAMETER;
        ComPtr<IWbemClassObject> o;
        hr = Find(path, o);
        if (FAILED(hr)) return hr;
        IWbemClassObject* one = o.get();
        sink->Indicate(1, &one);
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }

    // Takes over the beeper volume alone; other changed properties are ignored. The new value
    // shows in later enumerations and retrievals, which build their instances from g_scanners.
    HRESULT PutInstanceAsync(IWbemClassObject* inst, LONG, IWbemContext*,
                             IWbemObjectSink* sink) override {
        HRESULT hr = CheckCaller();
        if (FAILED(hr)) return hr;
        if (!inst || !sink) return WBEM_E_INVALID_PARAMETER;
        const std::u16string part = GetText(inst, u"PartNumber"),
                             serial = GetText(inst, u"SerialNumber");
        VARIANT v;
        // If Get fails, the variant stays VT_EMPTY, the type test below does not match, and the
        // stored volume is kept while the call still completes.
        VariantInit(&v);
        inst->Get(u"BeeperVolume", 0, &v, nullptr, nullptr);
        {
            std::lock_guard lock(g_scannersMutex);
            // Points into the vector, so it is used only while the lock is held.
            Scanner* found = nullptr;
            for (Scanner& s : g_scanners)
                if (s.part == part && s.serial == serial) found = &s;
            if (!found) return WBEM_E_NOT_FOUND;
            if (v.vt == VT_UI1) found->beeperVolume = v.bVal;
        }
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }

    // Finds the scanner first, then runs the method by name, and ends in a common tail that
    // returns the result. An unknown scanner is therefore reported before an unknown method.
    HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG, IWbemContext*,
                            IWbemClassObject* in, IWbemObjectSink* sink) override {
        HRESULT hr = CheckCaller();
        if (FAILED(hr)) return hr;
        if (!path || !method || !sink) return WBEM_E_INVALID_PARAMETER;
        ComPtr<IWbemClassObject> target;
        hr = Find(path, target);
        if (FAILED(hr)) return hr;
        const std::u16string name(plat::bstr_view(method));
        const std::u16string part = GetText(target.get(), u"PartNumber");
        const std::u16string serial = GetText(target.get(), u"SerialNumber");
        LONG result = 0;
        if (name == u"ControlBeeperLED") {
            // The code must be present as a VT_I4. A code of 5, for example, prints "beep 5" and
            // comes back as ReturnValue 5.
            VARIANT code;
            VariantInit(&code);
            if (!in || FAILED(in->Get(u"beeperLEDCode", 0, &code, nullptr, nullptr)) ||
                code.vt != VT_I4)
                return WBEM_E_INVALID_PARAMETER;
            result = code.lVal;
            std::fprintf(stderr, "test provider: beep %d\n", static_cast<int>(code.lVal));
            std::fflush(stderr);
        } else if (name == u"ScanDisable") {
            // This only queues the event. The provider's thread delivers it, so it may reach its
            // receiver before or after the method's own result.
            FireAt(g_discovery, {Text(u"PartNumber", part), Text(u"SerialNumber", serial),
                                 Number(u"Status", 0)});
        } else if (name == u"UpdateFirmware") {
            // Three separate events, delivered in this order because they pass through one queue.
            for (LONG type : {1, 3, 11})
                FireAt(g_firmware, {Text(u"PartNumber", part), Text(u"SerialNumber", serial),
                                    Number(u"Type", type)});
        } else if (name == u"RebootDevice") {
            // Creating a named event opens it if it already exists, so it does not matter whether
            // this side or the other comes first. Both are manual-reset events and stay signaled
            // once set.
            HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, u"WmiTestRebootEntered");
            HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"WmiTestRebootRelease");
            SetEvent(entered);
            // Blocks the calling thread for at most 60,000 ms. ReturnValue is 0 when the release
            // event was signaled, and -1 when the time ran out or the wait failed.
            result = WaitForSingleObject(release, 60000) == WAIT_OBJECT_0 ? 0 : -1;
            CloseHandle(entered);
            CloseHandle(release);
            Say("reboot released");
        } else {
            return WBEM_E_INVALID_METHOD;
        }
        ComPtr<IWbemClassObject> signature, out;
        // The output object is spawned from the method's out-parameter signature in the class
        // definition, and ReturnValue is the one property set in it. Methods that leave result
        // alone return 0.
        hr = class_->GetMethod(method, 0, nullptr, signature.put());
        if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, out.put());
        if (SUCCEEDED(hr)) hr = PutLong(out.get(), u"ReturnValue", result);
        if (FAILED(hr)) return hr;
        IWbemClassObject* one = out.get();
        sink->Indicate(1, &one);
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }

    // ---- Refused ----
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        // IWbemServices obliges the class to implement this call and those that follow. They
        // change nothing and leave their output pointers untouched.
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                      IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        // Answers with a code of its own: the provider is not capable of deletion, where the calls
        // around it say not supported.
        return WBEM_E_PROVIDER_NOT_CAPABLE;
    }
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                      IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                  IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                       IWbemClassObject**, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    friend class plat::com::Object<InstanceProvider, IWbemServices, IWbemProviderInit>;
    ~InstanceProvider() override {
        Say("instance provider released");
        --g_objects;
    }

    // Builds the WMI instance of one scanner. Each step runs only if the one before succeeded, so
    // the first error is the one returned. Status is the fixed text OK.
    HRESULT Instance(const Scanner& s, ComPtr<IWbemClassObject>& out) {
        HRESULT hr = class_->SpawnInstance(0, out.put());
        if (SUCCEEDED(hr)) hr = PutText(out.get(), u"PartNumber", s.part);
        if (SUCCEEDED(hr)) hr = PutText(out.get(), u"SerialNumber", s.serial);
        if (SUCCEEDED(hr)) hr = PutText(out.get(), u"Status", u"OK");
        if (SUCCEEDED(hr)) {
            VARIANT v;
            v.vt = VT_UI1;
            v.bVal = s.beeperVolume;
            hr = out->Put(u"BeeperVolume", 0, &v, 0);
        }
        return hr;
    }

    // The relative part of an object path (server and namespace dropped), as WMI reads it;
    // the text itself when it is no path.
    static std::u16string RelativePath(const BSTR path) {
        // Asks for the length first, with no buffer, and then for the text. Any failure on the way
        // falls back to the path as it was given.
        ComPtr<IWbemPath> parser;
        ULONG length = 0;
        if (FAILED(CoCreateInstance(CLSID_WbemDefPath, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemPath,
                                    parser.put_void())) ||
            FAILED(parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, path)) ||
            FAILED(parser->GetText(WBEMPATH_GET_RELATIVE_ONLY, &length, nullptr)) || length == 0)
            return std::u16string(plat::bstr_view(path));
        std::u16string text(length, u'\0');
        if (FAILED(parser->GetText(WBEMPATH_GET_RELATIVE_ONLY, &length, text.data())))
            return std::u16string(plat::bstr_view(path));
        // The length counts the terminating null, which must go or the comparison in Find would
        // fail: a length of 41 leaves 40 characters.
        text.resize(length - 1);
        return text;
    }

    // The scanner whose instance has this path.
    HRESULT Find(const BSTR path, ComPtr<IWbemClassObject>& out) {
        const std::u16string relative = RelativePath(path);
        std::vector<Scanner> all;
        {
            std::lock_guard lock(g_scannersMutex);
            all = g_scanners;
        }
        for (const Scanner& s : all) {
            ComPtr<IWbemClassObject> o;
            HRESULT hr = Instance(s, o);
            if (FAILED(hr)) return hr;
            if (GetText(o.get(), u"__RELPATH") == relative) {
                out = o;
                return WBEM_S_NO_ERROR;
            }
        }
        return WBEM_E_NOT_FOUND;
    }

    ComPtr<IWbemClassObject> class_;
};

// Uses up the caller's reference to object on every path, so the caller must not touch the object
// afterwards. On success the registrar, and the event provider if one was made, belong to the
// caller, who gives them back through UnRegister.
HRESULT RegisterObject(IUnknown* object, const char16_t* name, IWbemDecoupledRegistrar** registrar,
                       IWbemDecoupledBasicEventProvider** events) {
    HRESULT hr = CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemDecoupledRegistrar, reinterpret_cast<void**>(registrar));
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    hr = (*registrar)->Register(0, nullptr, nullptr, nullptr, WEXLEY_PROVIDER_SCOPE, name, object);
    // Released whether or not Register succeeded. After a success, the references taken during
    // registration keep the object alive until it is unregistered.
    object->Release();
    if (FAILED(hr)) {
        (*registrar)->Release();
        *registrar = nullptr;
        return hr;
    }
    // The event registration is optional. If it fails, the pointer is null and the function still
    // returns the success of the main registration; UnRegister accepts that null.
    if (!events) return hr;
    if (SUCCEEDED(CoCreateInstance(CLSID_WbemDecoupledBasicEventProvider, nullptr,
                                   CLSCTX_INPROC_SERVER, IID_IWbemDecoupledBasicEventProvider,
                                   reinterpret_cast<void**>(events))) &&
        FAILED((*events)->Register(0, nullptr, nullptr, nullptr, WEXLEY_PROVIDER_SCOPE, name,
                                   nullptr))) {
        (*events)->Release();
        *events = nullptr;
    }
    return hr;
}

// Undoes RegisterObject in reverse order, events before registrar, and releases both pointers.
// Nulls are skipped. Only the registrar's result is returned, so two nulls give S_OK.
HRESULT UnRegister(IWbemDecoupledRegistrar* registrar, IWbemDecoupledBasicEventProvider* events) {
    if (events) {
        events->UnRegister();
        events->Release();
    }
    HRESULT hr = S_OK;
    if (registrar) {
        hr = registrar->UnRegister();
        registrar->Release();
    }
    return hr;
}

}  // namespace

TEST_EXPORT HRESULT RegisterDecoupledProvider(IWbemDecoupledRegistrar** registrar) {
    // The object has two COM interfaces, each with its own IUnknown base. The cast names one of
    // them, as a direct conversion to IUnknown would be ambiguous.
    return RegisterObject(static_cast<IWbemServices*>(new InstanceProvider),
                          WEXLEY_INSTANCE_PROVIDER_NAME, registrar, nullptr);
}
TEST_EXPORT HRESULT RegisterDiscoveryEventProvider(IWbemDecoupledRegistrar** registrar,
                                                   IWbemDecoupledBasicEventProvider** events) {
    // The constructor fills g_discovery, so ScanDisable finds the provider from then on. If the
    // registration fails, releasing the object empties the slot again.
    return RegisterObject(
        static_cast<IWbemEventProvider*>(new EventProvider(u"WexleyDiscoveryEvent", &g_discovery)),
        WEXLEY_DISCOVERY_PROVIDER_NAME, registrar, events);
}
TEST_EXPORT HRESULT RegisterFwUpdateEventProvider(IWbemDecoupledRegistrar** registrar,
                                                  IWbemDecoupledBasicEventProvider** events) {
    // The same path with the slot g_firmware, which UpdateFirmware fires into.
    return RegisterObject(static_cast<IWbemEventProvider*>(
                              new EventProvider(u"WexleyFirmwareUpdateEvent", &g_firmware)),
                          WEXLEY_FWUPDATE_PROVIDER_NAME, registrar, events);
}
TEST_EXPORT HRESULT UnRegisterDecoupledProvider(IWbemDecoupledRegistrar* registrar) {
    return UnRegister(registrar, nullptr);
}
TEST_EXPORT HRESULT UnRegisterDiscoveryEventProvider(IWbemDecoupledRegistrar* registrar,
                                                     IWbemDecoupledBasicEventProvider* events) {
    return UnRegister(registrar, events);
}
TEST_EXPORT HRESULT UnRegisterFwUpdateEventProvider(IWbemDecoupledRegistrar* registrar,
                                                    IWbemDecoupledBasicEventProvider* events) {
    return UnRegister(registrar, events);
}
// With one instance provider and two event providers alive the count is 3 and the answer S_FALSE;
// it becomes S_OK when the last of them is destroyed.
TEST_EXPORT HRESULT DllCanUnloadNow() {
    return g_objects.load() == 0 ? S_OK : S_FALSE;
}

// These checks stop the build when an export no longer has the function type declared in the
// shared header; a caller that looks exports up by name would otherwise notice only at run time.
static_assert(std::is_same_v<decltype(&RegisterDecoupledProvider), PFN_RegisterDecoupledProvider>);
// The firmware export has the same parameter list, so one of the pair is checked here and the
// other in the unregister check below.
static_assert(std::is_same_v<decltype(&RegisterDiscoveryEventProvider), PFN_RegisterEventProvider>);
static_assert(
    std::is_same_v<decltype(&UnRegisterDecoupledProvider), PFN_UnRegisterDecoupledProvider>);
static_assert(
    std::is_same_v<decltype(&UnRegisterFwUpdateEventProvider), PFN_UnRegisterEventProvider>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), PFN_DllCanUnloadNow>);
