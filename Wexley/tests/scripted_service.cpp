/*
 * Answers the service's COM calls from state a test sets up. Open, Close, GetScanners and
 * ExecCommand record the call before answering, use up a queued answer if one matches, and
 * otherwise work out their own from the session flag, the scanner tree and the document writer.
 * m_cs guards that state and m_csDocuments the calls' use of the writer; no method here holds both
 * at once. FindConnectionPoint applies the one-shot settings for the next sink, while Fire and
 * DropSinks work on the sinks already advised. ServiceRegistration keeps such an object behind the
 * class id until it is destroyed.
 */
#include "scripted_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "failing_allocations.h"
#include "opcodes.h"
#include "platform/text.h"
#include "status_codes.h"

namespace wexley_test {

using plat::com::ComPtr;

namespace {

std::u16string Text(BSTR* text) {
    return text ? std::u16string(plat::bstr_view(*text)) : std::u16string();
}

// Frees what *out held before, so the caller must have set it to null or to a string it owns. A
// null out drops the reply.
void SetReply(BSTR* out, const std::u16string& text) {
    if (!out) return;
    SysFreeString(*out);
    *out = plat::alloc_bstr(text);
}

// The service's connection point, refusing a number of Unadvise calls.
class RefusingPoint final : public plat::com::Object<RefusingPoint, IConnectionPoint> {
public:
    RefusingPoint(ComPtr<IConnectionPoint> inner, int failures)
        : m_inner(std::move(inner)), m_failures(failures) {}
    HRESULT GetConnectionInterface(IID* piid) override {
        return m_inner->GetConnectionInterface(piid);
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        return m_inner->GetConnectionPointContainer(ppCPC);
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return m_inner->Advise(sink, cookie); }
    HRESULT Unadvise(DWORD cookie) override {
        // fetch_sub gives the value before the decrement: with 2 failures the calls see 2, 1, 0,
        // so two fail and the third reaches the inner point. The counter goes on below zero, which
        // still forwards.
        if (m_failures.fetch_sub(1) > 0) return E_FAIL;
        return m_inner->Unadvise(cookie);
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        return m_inner->EnumConnections(ppEnum);
    }

private:
    ComPtr<IConnectionPoint> m_inner;
    std::atomic<int> m_failures;
};

}  // namespace

ScriptedService::ScriptedService() : m_events(this, DIID_IVellicorEvents) {
    RegisterVellicorInterfaces();
    add_connection_point(m_events);
}

void ScriptedService::BeforeNextAdvise(std::function<void()> hook) {
    std::lock_guard lock(m_cs);
    m_beforeAdvise = std::move(hook);
}

// Each setting is spent by whichever lookup comes next, whatever riid it asks for. The hook runs
// first, so a refusal or an Unadvise count it sets already applies to this same lookup.
HRESULT ScriptedService::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    std::function<void()> hook;
    {
        // Taken out under the lock but run after its release: m_cs is not recursive, so a hook
        // that calls Calls or SetScanners would otherwise deadlock.
        std::lock_guard lock(m_cs);
        hook = std::exchange(m_beforeAdvise, {});
    }
    if (hook) hook();
    if (m_refuseAdvise.exchange(false)) {
        if (ppCP) *ppCP = nullptr;
        return CONNECT_E_NOCONNECTION;
    }
    const HRESULT hr = ConnectionPointContainerImpl::FindConnectionPoint(riid, ppCP);
    // Cleared even when the lookup failed, whereas a lookup refused above returns earlier and
    // leaves the count for the next one.
    const int failures = m_unadviseFailures.exchange(0);
    if (FAILED(hr) || failures == 0) return hr;
    // The reference in *ppCP passes to point, the wrapper keeps its own, and detach hands the
    // caller the wrapper's reference in its place.
    auto point = ComPtr<IConnectionPoint>::attach(*ppCP);
    *ppCP = plat::com::make<RefusingPoint>(point, failures).detach();
    return hr;
}

void ScriptedService::SetScanners(std::vector<service_docs::Scanner> roots) {
    std::lock_guard lock(m_cs);
    m_roots = std::move(roots);
}

void ScriptedService::SetScannerData(uint16_t id, ScannerData data) {
    std::lock_guard lock(m_cs);
    m_data[id] = std::move(data);
}

void ScriptedService::Script(const std::string& method, int32_t opcode, Answer answer) {
    std::lock_guard lock(m_cs);
    m_script[{method, opcode}].push_back(std::move(answer));
}

// Takes the oldest answer off the queue, so each serves one call and an empty queue brings back
// the built-in behaviour. Open, Close and GetScanners look under opcode 0; an answer scripted for
// them with another opcode is not found.
std::optional<Answer> ScriptedService::Scripted(const std::string& method, int32_t opcode) {
    auto it = m_script.find({method, opcode});
    if (it == m_script.end() || it->second.empty()) return std::nullopt;
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
}

std::vector<Call> ScriptedService::Calls() const {
    std::lock_guard lock(m_cs);
    return m_calls;
}

std::vector<std::pair<int32_t, std::u16string>> ScriptedService::Commands() const {
    std::vector<std::pair<int32_t, std::u16string>> out;
    for (const Call& c : Calls())
        if (c.method == "ExecCommand") out.emplace_back(c.opcode, c.request);
    return out;
}

std::size_t ScriptedService::CountOf(const std::string& method, int32_t opcode) const {
    std::size_t n = 0;
    // The opcode matters for ExecCommand alone. Left at its default there, it counts commands with
    // opcode 0, not all commands.
    for (const Call& c : Calls())
        if (c.method == method && (method != "ExecCommand" || c.opcode == opcode)) ++n;
    return n;
}

bool ScriptedService::SessionOpen() const {
    std::lock_guard lock(m_cs);
    return m_open;
}

service_docs::Request ScriptedService::Read(int32_t opcode, const std::u16string& request) {
    std::lock_guard lock(m_csDocuments);
    return m_docs.ReadRequest(opcode, request);
}

// Walks the whole tree without stopping at a match, so with duplicate ids the last one in
// depth-first order wins. The pointer leads into m_roots and dies with the next SetScanners, which
// is why ExecCommand copies the scanner before unlocking.
const service_docs::Scanner* ScriptedService::FindScanner(int32_t id) const {
    const service_docs::Scanner* found = nullptr;
    auto visit = [&](auto& self, const service_docs::Scanner& s) -> void {
        if (s.id == id) found = &s;
        for (const auto& c : s.cascade) self(self, c);
    };
    for (const auto& root : m_roots) visit(visit, root);
    return found;
}

HRESULT ScriptedService::Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes,
                              LONG* status) {
    AllocationFailurePause pause;  // the service's own allocations never fail here
    Call call("Open");
    call.typeCount = lengthOfTypes;
    call.appHandle = appHandle;
    VARTYPE vt = VT_EMPTY;
    SHORT* data = nullptr;
    if (sfTypes && SUCCEEDED(SafeArrayGetVartype(sfTypes, &vt)) && vt == VT_I2 &&
        SUCCEEDED(SafeArrayAccessData(sfTypes, reinterpret_cast<void**>(&data)))) {
        // Stays -1 if the bound can't be read, which makes the copy below empty. An upper bound of
        // 2 copies three types, counting from index 0.
        LONG upper = -1;
        SafeArrayGetUBound(sfTypes, 1, &upper);
        call.types.assign(data, data + upper + 1);
        SafeArrayUnaccessData(sfTypes);
    }
    std::lock_guard lock(m_cs);
    m_calls.push_back(call);
    // Returns before m_open is touched: a scripted S_OK does not open the session, and a later
    // unscripted command still gets ERROR_CLOSED.
    if (auto a = Scripted("Open", 0)) {
        if (a->status) *status = *a->status;
        return a->hr;
    }
    if (m_open) {
        *status = ERROR_ALREADY_OPENED;
        // S_FALSE passes SUCCEEDED, so a caller that tests only for failure must read status to
        // see the refusal.
        return S_FALSE;
    }
    m_open = true;
    *status = STATUS_SUCCESS;
    return S_OK;
}

HRESULT ScriptedService::Close(LONG appHandle, LONG* status) {
    AllocationFailurePause pause;  // the service's own allocations never fail here
    std::lock_guard lock(m_cs);
    Call call("Close");
    call.appHandle = appHandle;
    m_calls.push_back(call);
    // A scripted Close likewise leaves the session as it was.
    if (auto a = Scripted("Close", 0)) {
        if (a->status) *status = *a->status;
        return a->hr;
    }
    if (!m_open) {
        *status = ERROR_ALREADY_CLOSED;
        return S_FALSE;
    }
    m_open = false;
    *status = STATUS_SUCCESS;
    return S_OK;
}

HRESULT ScriptedService::GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList,
                                     BSTR* outXML, LONG* status) {
    AllocationFailurePause pause;  // the service's own allocations never fail here
    Call call("GetScanners");
    LONG upper = -1;
    // A null array keeps arrayType at VT_EMPTY, so the VT_I4 check turns it away before its data
    // is touched. An upper bound of 254 is recorded as a size of 255.
    if (sfScannerIDList) {
        SafeArrayGetVartype(sfScannerIDList, &call.arrayType);
        SafeArrayGetUBound(sfScannerIDList, 1, &upper);
        call.arraySize = static_cast<ULONG>(upper + 1);
    }
    std::vector<service_docs::Scanner> roots;
    {
        std::lock_guard lock(m_cs);
        m_calls.push_back(call);
        if (auto a = Scripted("GetScanners", 0)) {
            if (a->status) *status = *a->status;
            if (a->reply) SetReply(outXML, *a->reply);
            return a->hr;
        }
        if (!m_open) {
            *status = ERROR_CLOSED;
            return S_FALSE;
        }
        // Copied so the list can be written after m_cs is released, unaffected by a SetScanners on
        // another thread.
        roots = m_roots;
    }
    if (call.arrayType != VT_I4) {
        *status = ERROR_INVALID_BUFFER_POINTER;
        return S_FALSE;
    }
    std::vector<int32_t> ids;
    std::u16string xml;
    {
        std::lock_guard lock(m_csDocuments);
        xml = m_docs.ScannerList(roots, &ids);
    }
    // An exact fit passes. Three ids for an array of two are refused before the array, the count
    // or outXML is written.
    if (ids.size() > call.arraySize) {
        *status = ERROR_INCORRECT_BUFFER_SIZE;
        return S_FALSE;
    }
    int32_t* data = nullptr;
    SafeArrayAccessData(sfScannerIDList, reinterpret_cast<void**>(&data));
    // Elements past the last id keep their old values; the caller has to go by numberOfScanners.
    std::copy(ids.begin(), ids.end(), data);
    SafeArrayUnaccessData(sfScannerIDList);
    *numberOfScanners = static_cast<SHORT>(ids.size());
    SetReply(outXML, xml);
    *status = STATUS_SUCCESS;
    return S_OK;
}

// The order of the checks decides which status wins: closed session, then the reader's status,
// then unknown scanner, then UPDATE_ATTRIB_META_FILE. Apart from scripted replies, outXML is
// written for RSM_ATTR_GETALL and RSM_ATTR_GET only and otherwise stays as the caller had it.
HRESULT ScriptedService::ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) {
    AllocationFailurePause pause;  // the service's own allocations never fail here
    Call call("ExecCommand", opcode, Text(inXML));
    service_docs::Scanner scanner;
    ScannerData data;
    {
        std::lock_guard lock(m_cs);
        m_calls.push_back(call);
        if (auto a = Scripted("ExecCommand", opcode)) {
            if (a->status) *status = *a->status;
            if (a->reply) SetReply(outXML, *a->reply);
            return a->hr;
        }
        if (!m_open) {
            *status = ERROR_CLOSED;
            return S_FALSE;
        }
    }
    const service_docs::Request request = Read(opcode, call.request);
    if (request.status != 0) {
        *status = request.status;
        return S_FALSE;
    }
    // Answered before the scanner lookup, so these succeed whatever scanner id the request
    // carries.
    if (opcode == REGISTER_FOR_EVENTS || opcode == UNREGISTER_FOR_EVENTS) {
        *status = STATUS_SUCCESS;
        return S_OK;
    }
    {
        std::lock_guard lock(m_cs);
        const service_docs::Scanner* found = FindScanner(request.scannerId);
        if (!found) {
            *status = ERROR_DEVICE_UNAVAILABLE;
            return S_FALSE;
        }
        scanner = *found;
        // operator[] adds an empty entry for a scanner without data, so its attribute replies are
        // written from empty lists instead of failing.
        data = m_data[scanner.id];
    }
    if (opcode == UPDATE_ATTRIB_META_FILE) {
        *status = ERROR_INVALID_OPCODE;
        return S_FALSE;
    }
    if (opcode == RSM_ATTR_GETALL) {
        std::lock_guard lock(m_csDocuments);
        SetReply(outXML, m_docs.AttributeNumbers(scanner, data.supported));
    } else if (opcode == RSM_ATTR_GET) {
        std::vector<service_docs::AttributeValue> values;
        // Values follow the order of the request. Numbers without a value are skipped and repeated
        // ones answered again: 5, 9, 5 with a value for 5 alone gives two entries.
        for (uint16_t n : request.numbers)
            for (const auto& v : data.values)
                if (v.id == n) values.push_back(v);
        std::lock_guard lock(m_csDocuments);
        SetReply(outXML, m_docs.AttributeValues(scanner, values));
    }
    *status = STATUS_SUCCESS;
    return S_OK;
}

HRESULT ScriptedService::Fire(DISPID dispid, SHORT eventType, const std::u16string& text) {
    BSTR data = plat::alloc_bstr(text);
    // DISPPARAMS holds arguments from last to first, so args[0], the text, is the handler's last
    // parameter and args[1], the event type, its first.
    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BYREF | VT_BSTR;
    args[0].pbstrVal = &data;
    args[1].vt = VT_I2;
    args[1].iVal = eventType;
    DISPPARAMS params{args, nullptr, 2, 0};
    const HRESULT hr = m_events.invoke_all(dispid, params);
    // The sinks were given the address of data, so this frees whatever string it holds after the
    // last of them has run.
    SysFreeString(data);
    return hr;
}

// Collects the cookies before removing anything, so the enumeration doesn't run over a changing
// list. It calls m_events directly, so refusals set by RefuseUnadvise don't apply.
void ScriptedService::DropSinks() {
    ComPtr<IEnumConnections> connections;
    if (FAILED(m_events.EnumConnections(connections.put()))) return;
    std::vector<DWORD> cookies;
    CONNECTDATA data;
    ULONG fetched = 0;
    while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
        cookies.push_back(data.dwCookie);
        // Next hands over a reference with each CONNECTDATA; kept, it would hold the sink alive
        // after the drop.
        data.pUnk->Release();
    }
    for (DWORD cookie : cookies) m_events.Unadvise(cookie);
}

// ---- Registration ------------------------------------------------------------------------

struct ServiceRegistration::State {
    std::mutex lock;
    ComPtr<ScriptedService> service;
    std::size_t created = 0;
};

ServiceRegistration::ServiceRegistration(ComPtr<ScriptedService> service)
    : m_state(std::make_shared<State>()) {
    m_state->service = std::move(service);
    // The factory's lambda shares ownership of the state, so a factory that outlives this
    // registration still finds its lock and service.
    auto factory = plat::com::make<plat::com::ClassFactory>(
        [state = m_state](REFIID riid, void** ppv) -> HRESULT {
            std::lock_guard lock(state->lock);
            // Counts requests, not distinct objects: each one is given the current service, and a
            // request for an unsupported interface counts too.
            ++state->created;
            return state->service->QueryInterface(riid, ppv);
        });
    CoRegisterClassObject(CLSID_Vellicor, factory->identity(), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &m_cookie);
}

ServiceRegistration::~ServiceRegistration() {
    // Ends new activations through this registration; references already given out keep the
    // service alive.
    CoRevokeClassObject(m_cookie);
}

std::size_t ServiceRegistration::Created() const {
    std::lock_guard lock(m_state->lock);
    return m_state->created;
}

void ServiceRegistration::Replace(ComPtr<ScriptedService> service) {
    std::lock_guard lock(m_state->lock);
    m_state->service = std::move(service);
}

}  // namespace wexley_test
