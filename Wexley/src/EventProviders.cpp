#include "EventProviders.h"

#include <functional>
#include <utility>

#include "ComBoundary.h"
#include "WbemPut.h"
#include "WexleyLog.h"
#include "platform/user.h"

namespace {

using plat::com::ComPtr;

// Bounds of the thread hand-overs: the wait for a new thread to take records, and the
// join at a provider's end.
constexpr DWORD kReadyTimeoutMs = 10000;
constexpr DWORD kJoinTimeoutMs = 60000;

// The slot a thread was started with; the thread owns this holder.
using SlotHolder = std::shared_ptr<CEventThreadSlot>;

// Spawns an event instance, fills it (stopping at the first failed Put) and indicates it
// to the slot's sink: the HRESULT of the last call made.
HRESULT IndicateEvent(const CEventThreadSlot& slot,
                      const std::function<HRESULT(IWbemClassObject*)>& fill) {
    const ComPtr<IWbemClassObject> eventClass = slot.EventClass();
    const ComPtr<IWbemObjectSink> sink = slot.Sink();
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
void FireDiscoveryMessage(const CEventThreadSlot& slot, MSG& msg) {
    if (msg.message == WM_DISCOVERY_EVENT) {
        CEventProv::FireDiscoveryEvent(slot,
                                       std::unique_ptr<CDiscoveryEventRecord>(
                                           reinterpret_cast<CDiscoveryEventRecord*>(msg.wParam)));
    } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The discovery thread: fires each WM_DISCOVERY_EVENT record into the sink until a
// WM_QUIT finds the stop flag set. Whatever way it ends, it withdraws itself and then
// fires every record still in its queue.
DWORD DiscoveryEventThreadProc(LPVOID parameter) {
    const std::unique_ptr<SlotHolder> holder(static_cast<SlotHolder*>(parameter));
    CEventThreadSlot& slot = **holder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MSG msg{};
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
    DiscoveryTakers().Publish(*holder);
    SetEvent(slot.m_hReady);
    while (!slot.m_bStopThread) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) continue;  // WM_QUIT: the loop looks at the flag
        if (got == -1) {
            NoThrow([] {
                WEXLEY_ERROR("DiscoveryEventThreadProc",
                             "GetMessage failed; discovery thread ends.");
            });
            break;
        }
        FireDiscoveryMessage(slot, msg);
    }
    DiscoveryTakers().Withdraw(slot);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_QUIT) FireDiscoveryMessage(slot, msg);
    CoUninitialize();
    return 0;
}

// Fires every record in the slot's firmware-update queue, oldest first.
void DrainFwupQueue(const CEventThreadSlot& slot, CFwupEventQueue& queue) {
    while (std::unique_ptr<CFwUpdateEventRecord> record = queue.Pop())
        CFwupEventProv::FireEvent(slot, std::move(record));
}

// The firmware-update thread: each wake-up drains its queue into the sink, until the
// stop flag is set. Whatever way it ends, it withdraws itself and then drains its queue
// once more.
DWORD FwupEventThreadProc(LPVOID parameter) {
    const std::unique_ptr<SlotHolder> holder(static_cast<SlotHolder*>(parameter));
    CEventThreadSlot& slot = **holder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    FwupEventTakers().Publish(*holder);
    SetEvent(slot.m_hReady);
    const HANDLE waits[] = {slot.m_hStop, slot.m_hWake};
    while (!slot.m_bStopThread) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            DrainFwupQueue(slot, slot.m_fwupRecords);
        } else if (woken != WAIT_OBJECT_0) {
            NoThrow([] {
                WEXLEY_ERROR("FwupEventThreadProc",
                             "Waiting for firmware update events failed; event thread ends.");
            });
            break;
        }
    }
    FwupEventTakers().Withdraw(slot);
    DrainFwupQueue(slot, slot.m_fwupRecords);
    CoUninitialize();
    return 0;
}

void PostQuit(CEventThreadSlot& slot) {
    PostThreadMessageW(slot.ThreadId(), WM_QUIT, 0, 0);
}

void SetStop(CEventThreadSlot& slot) {
    SetEvent(slot.m_hStop);
}

}  // namespace

// ---- Takers -------------------------------------------------------------------------

void CEventTakers::Publish(std::shared_ptr<CEventThreadSlot> slot) {
    std::unique_lock lock(m_cs);
    m_takers.push_back(std::move(slot));
}

void CEventTakers::Withdraw(const CEventThreadSlot& slot) {
    std::unique_lock lock(m_cs);
    std::erase_if(m_takers, [&](const auto& taker) { return taker.get() == &slot; });
}

std::size_t CEventTakers::Count() const {
    std::shared_lock lock(m_cs);
    return m_takers.size();
}

CEventTakers& DiscoveryTakers() {
    static CEventTakers takers;
    return takers;
}

CEventTakers& FwupEventTakers() {
    static CEventTakers takers;
    return takers;
}

std::shared_ptr<CEventThreadSlot> NewDiscoveryThreadSlot() {
    return std::make_shared<CEventThreadSlot>(&DiscoveryEventThreadProc, &PostQuit);
}

std::shared_ptr<CEventThreadSlot> NewFwupEventThreadSlot() {
    return std::make_shared<CEventThreadSlot>(&FwupEventThreadProc, &SetStop);
}

// ---- Thread slot --------------------------------------------------------------------

CEventThreadSlot::CEventThreadSlot(LPTHREAD_START_ROUTINE proc, Wake wake)
    : m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hWake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_hReady(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_proc(proc),
      m_wake(wake) {}

CEventThreadSlot::~CEventThreadSlot() {
    for (HANDLE h : {m_hStop, m_hWake, m_hReady})
        if (h) CloseHandle(h);
}

ComPtr<IWbemClassObject> CEventThreadSlot::EventClass() const {
    std::lock_guard lock(m_cs);
    return m_pEventClass;
}

ComPtr<IWbemObjectSink> CEventThreadSlot::Sink() const {
    std::lock_guard lock(m_cs);
    return m_pSink;
}

HRESULT CEventThreadSlot::Start() {
    std::lock_guard lock(m_csStart);
    if (m_hThread) return WBEM_S_NO_ERROR;
    if (!m_hStop || !m_hWake || !m_hReady) return WBEM_E_PROVIDER_FAILURE;
    auto* holder = new SlotHolder(shared_from_this());
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, m_proc, holder, 0, &id);
    if (!thread) {
        delete holder;
        return WBEM_E_PROVIDER_FAILURE;
    }
    m_hThread = thread;
    m_dwThreadId = id;
    const HANDLE started[] = {m_hReady, thread};
    if (WaitForMultipleObjects(2, started, FALSE, kReadyTimeoutMs) != WAIT_OBJECT_0)
        WEXLEY_ERROR("CEventThreadSlot::Start", "Event thread not ready; its events are lost.");
    return WBEM_S_NO_ERROR;
}

void CEventThreadSlot::Stop() {
    std::lock_guard lock(m_csStart);
    if (!m_hThread) return;
    m_bStopThread = true;
    m_wake(*this);
    if (WaitForSingleObject(m_hThread, kJoinTimeoutMs) != WAIT_OBJECT_0) {
        // It keeps its slot, and so its sink, until it ends by itself.
        WEXLEY_ERROR("CEventThreadSlot::Stop", "Event thread did not end in time.");
    }
    CloseHandle(std::exchange(m_hThread, nullptr));
}

// ---- Firing -------------------------------------------------------------------------

HRESULT CEventProv::FireDiscoveryEvent(const CEventThreadSlot& slot,
                                       std::unique_ptr<CDiscoveryEventRecord> record) {
    return NoThrow([&]() -> HRESULT {
        if (!record) return WBEM_E_INVALID_PARAMETER;
        return IndicateEvent(slot, [&](IWbemClassObject* instance) {
            HRESULT hr = PutRecordTexts(instance, *record);
            if (SUCCEEDED(hr)) hr = PutNumber(instance, u"Status", record->GetStatus());
            return hr;
        });
    });
}

HRESULT CFwupEventProv::FireEvent(const CEventThreadSlot& slot,
                                  std::unique_ptr<CFwUpdateEventRecord> record) {
    return NoThrow([&]() -> HRESULT {
        if (!record) return WBEM_E_INVALID_PARAMETER;
        return IndicateEvent(slot, [&](IWbemClassObject* instance) {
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
