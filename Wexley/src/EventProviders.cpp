#include "EventProviders.h"

#include <functional>
#include <utility>

#include "ComBoundary.h"
#include "FwupEventQueue.h"
#include "WbemPut.h"
#include "WexleyLog.h"
#include "platform/user.h"

namespace {

using plat::com::ComPtr;

// Bounds of the thread hand-overs: the wait for a new thread to take events, and the
// join at a provider's end.
constexpr DWORD kReadyTimeoutMs = 10000;
constexpr DWORD kJoinTimeoutMs = 60000;

// The module's notifier of the firmware-update thread: an unnamed auto-reset event of
// the process, made on first use (before any thread could wait on it or any record be
// signalled) and closed when the module unloads.
class Notifier {
public:
    Notifier() : m_handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Notifier() {
        if (m_handle) CloseHandle(m_handle);
    }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

HANDLE FwupNotifier() {
    static Notifier notifier;
    return notifier.Get();
}

// The context a thread was started with; the thread owns this holder.
using ContextHolder = std::shared_ptr<EventThreadContext>;

// Spawns an event instance, fills it (stopping at the first failed Put) and indicates it
// to the context's sink: the HRESULT of the last call made.
HRESULT IndicateEvent(const EventThreadContext& context,
                      const std::function<HRESULT(IWbemClassObject*)>& fill) {
    const ComPtr<IWbemClassObject> eventClass = context.EventClass();
    const ComPtr<IWbemObjectSink> sink = context.Sink();
    if (!eventClass || !sink) return WBEM_E_FAILED;
    ComPtr<IWbemClassObject> instance;
    HRESULT hr = eventClass->SpawnInstance(0, instance.put());
    if (FAILED(hr)) return hr;
    hr = fill(instance.get());
    if (FAILED(hr)) return hr;
    IWbemClassObject* objects[] = {instance.get()};
    return sink->Indicate(1, objects);
}

// The three texts of a record, each read just before it is put, stopping at a failed put.
HRESULT PutRecordTexts(IWbemClassObject* instance, const CEventRecord& record) {
    HRESULT hr = PutOwnedBstr(instance, u"EventData", record.GetEventData());
    if (SUCCEEDED(hr)) hr = PutOwnedBstr(instance, u"PartNumber", record.GetModelNumber());
    if (SUCCEEDED(hr)) hr = PutOwnedBstr(instance, u"SerialNumber", record.GetSerialNumber());
    return hr;
}

// Fires what a discovery message carries; anything else is dispatched.
void FireDiscoveryMessage(const EventThreadContext& context, MSG& msg) {
    if (msg.message == WM_DISCOVERY_EVENT) {
        CEventProv::FireDiscoveryEvent(context,
                                       std::unique_ptr<CDiscoveryEventRecord>(
                                           reinterpret_cast<CDiscoveryEventRecord*>(msg.wParam)));
    } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The discovery thread: fires each WM_DISCOVERY_EVENT record into the sink until a
// WM_QUIT finds the stop flag set. Whatever way it ends, it first withdraws its id (no
// sender hands over from then on) and then fires every record still in its queue: each
// was handed over before the stop.
DWORD DiscoveryEventThreadProc(LPVOID parameter) {
    const std::unique_ptr<ContextHolder> holder(static_cast<ContextHolder*>(parameter));
    EventThreadContext& context = **holder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MSG msg{};
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
    SetEvent(context.m_hReady);
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            if (context.m_bStopThread) break;
            continue;
        }
        if (got == -1) {
            NoThrow([] {
                WEXLEY_ERROR("DiscoveryEventThreadProc",
                             "GetMessage failed; discovery thread ends.");
            });
            break;
        }
        FireDiscoveryMessage(context, msg);
    }
    DiscoveryThread().Withdraw(GetCurrentThreadId());
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_QUIT) FireDiscoveryMessage(context, msg);
    CoUninitialize();
    return 0;
}

// Fires every record in the firmware-update queue, oldest first.
void DrainFwupQueue(const EventThreadContext& context) {
    while (std::unique_ptr<CFwUpdateEventRecord> record = CFwupEventQueue::Instance()->Pop())
        CFwupEventProv::FireEvent(context, std::move(record));
}

// The firmware-update thread: each signal drains the queue into the sink, until the
// stop flag is found set at the start of a pass. Whatever way it ends, it first withdraws
// its id (nothing is queued from then on) and then drains the queue once more: every
// record queued before the stop is fired, none is left for a later thread.
DWORD FwupEventThreadProc(LPVOID parameter) {
    const std::unique_ptr<ContextHolder> holder(static_cast<ContextHolder*>(parameter));
    EventThreadContext& context = **holder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HANDLE notifier = FwupNotifier();
    SetEvent(context.m_hReady);
    while (!context.m_bStopThread) {
        if (!notifier || WaitForSingleObject(notifier, INFINITE) != WAIT_OBJECT_0) {
            NoThrow([] {
                WEXLEY_ERROR("FwupEventThreadProc",
                             "Waiting for firmware update events failed; event thread ends.");
            });
            break;
        }
        DrainFwupQueue(context);
    }
    FwupEventThread().Withdraw(GetCurrentThreadId());
    DrainFwupQueue(context);
    CoUninitialize();
    return 0;
}

void PostQuit(DWORD threadId) {
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
}

void SignalFwupThread(DWORD) {
    SetEvent(FwupNotifier());
}

}  // namespace

// ---- Context ------------------------------------------------------------------------

EventThreadContext::EventThreadContext() : m_hReady(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

EventThreadContext::~EventThreadContext() {
    if (m_hReady) CloseHandle(m_hReady);
}

ComPtr<IWbemClassObject> EventThreadContext::EventClass() const {
    std::lock_guard lock(m_cs);
    return m_pEventClass;
}

ComPtr<IWbemObjectSink> EventThreadContext::Sink() const {
    std::lock_guard lock(m_cs);
    return m_pSink;
}

// ---- Thread slots -------------------------------------------------------------------

CEventThreadSlot& DiscoveryThread() {
    static CEventThreadSlot slot(&DiscoveryEventThreadProc, &PostQuit);
    return slot;
}

CEventThreadSlot& FwupEventThread() {
    static CEventThreadSlot slot(&FwupEventThreadProc, &SignalFwupThread);
    return slot;
}

void NotifyFwupEventThread() {
    SetEvent(FwupNotifier());
}

bool CEventThreadSlot::Running() const {
    std::lock_guard lock(m_csStart);
    return m_hThread != nullptr;
}

HRESULT CEventThreadSlot::Start(const void* owner,
                                const std::shared_ptr<EventThreadContext>& context) {
    std::lock_guard lock(m_csStart);
    if (m_hThread) return WBEM_S_NO_ERROR;
    auto* holder = new ContextHolder(context);
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, m_proc, holder, 0, &id);
    if (!thread) {
        delete holder;
        return WBEM_E_PROVIDER_FAILURE;
    }
    m_hThread = thread;
    m_dwStartedId = id;
    m_pOwner = owner;
    // Published once the thread can take what is handed over.
    const HANDLE started[] = {context->m_hReady, thread};
    if (WaitForMultipleObjects(2, started, FALSE, kReadyTimeoutMs) != WAIT_OBJECT_0) {
        WEXLEY_ERROR("CEventThreadSlot::Start", "Event thread not ready; its events are lost.");
    } else {
        std::unique_lock post(m_csPost);
        if (m_dwEndedId != id) m_dwThreadId = id;  // not when it has ended already
    }
    return WBEM_S_NO_ERROR;
}

void CEventThreadSlot::Withdraw(DWORD threadId) {
    std::unique_lock post(m_csPost);
    m_dwEndedId = threadId;
    DWORD published = threadId;
    m_dwThreadId.compare_exchange_strong(published, 0);
}

void CEventThreadSlot::Stop(const void* owner, EventThreadContext& context) {
    HANDLE thread = nullptr;
    DWORD id = 0;
    {
        std::lock_guard lock(m_csStart);
        if (!m_hThread || m_pOwner != owner) return;
        {
            std::unique_lock post(m_csPost);  // no sender hands over from here on
            m_dwThreadId = 0;
        }
        thread = std::exchange(m_hThread, nullptr);
        id = std::exchange(m_dwStartedId, 0);
        m_pOwner = nullptr;
    }
    // Joined outside the lock: the thread's last calls into WMI may start another.
    context.m_bStopThread = true;
    const HANDLE started[] = {context.m_hReady, thread};
    WaitForMultipleObjects(2, started, FALSE, kReadyTimeoutMs);
    m_wake(id);
    if (WaitForSingleObject(thread, kJoinTimeoutMs) != WAIT_OBJECT_0) {
        // It keeps its context, and so its sink, until it ends by itself.
        WEXLEY_ERROR("CEventThreadSlot::Stop", "Event thread did not end in time.");
    }
    CloseHandle(thread);
}

// ---- Firing -------------------------------------------------------------------------

HRESULT CEventProv::FireDiscoveryEvent(const EventThreadContext& context,
                                       std::unique_ptr<CDiscoveryEventRecord> record) {
    return NoThrow([&]() -> HRESULT {
        if (!record) return WBEM_E_INVALID_PARAMETER;
        return IndicateEvent(context, [&](IWbemClassObject* instance) {
            HRESULT hr = PutRecordTexts(instance, *record);
            if (SUCCEEDED(hr)) hr = PutNumber(instance, u"Status", record->GetStatus());
            return hr;
        });
    });
}

HRESULT CFwupEventProv::FireEvent(const EventThreadContext& context,
                                  std::unique_ptr<CFwUpdateEventRecord> record) {
    return NoThrow([&]() -> HRESULT {
        if (!record) return WBEM_E_INVALID_PARAMETER;
        return IndicateEvent(context, [&](IWbemClassObject* instance) {
            HRESULT hr = PutRecordTexts(instance, *record);
            if (SUCCEEDED(hr)) hr = PutNumber(instance, u"Type", record->m_nType);
            if (SUCCEEDED(hr)) hr = PutNumber(instance, u"Status", record->m_nStatus);
            // The optional numbers only where the record holds one.
            const std::pair<const char16_t*, int32_t> optional[] = {
                {u"SoftwareComponent", record->m_nSoftwareComponent},
                {u"Progress", record->m_nProgress},
                {u"Size", record->m_nSize},
            };
            for (const auto& [name, value] : optional)
                if (SUCCEEDED(hr) && value >= 0) hr = PutNumber(instance, name, value);
            return hr;
        });
    });
}
