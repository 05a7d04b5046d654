// A service object for the proxy's tests, registered in the test's process as the class
// CVellicor. It answers as the service does, with documents of the service's own XML
// writer: a session per object, the scanner list of its scanners, attribute replies from
// their attributes, the reader's status for a request the service would refuse, 112 for
// a scanner it does not list, 113 for UPDATE_ATTRIB_META_FILE, 0 for the rest. It records
// every call, and the next answers of an opcode can be scripted. Its connection point
// _IVellicorEvents takes the sinks, and Fire calls them as the service does.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/comobject.h"
#include "platform/comtypeinfo.h"
#include "service_documents.h"
#include "vellicor_interface.h"

namespace wexley_test {

// One call the service received.
struct Call {
    explicit Call(std::string method, int32_t opcode = 0, std::u16string request = {})
        : method(std::move(method)), opcode(opcode), request(std::move(request)) {}
    std::string method;  // "Open", "Close", "GetScanners" or "ExecCommand"
    int32_t opcode = 0;  // ExecCommand
    std::u16string request;
    std::vector<SHORT> types;  // Open: the types, then the count and the handle
    SHORT typeCount = 0;
    LONG appHandle = -1;
    VARTYPE arrayType = VT_EMPTY;  // GetScanners: the id array's element type
    ULONG arraySize = 0;
};

// What one call answers instead of the service's own answer. Without a status the call's
// status is left as the caller had it, as when the call fails on its way.
struct Answer {
    Answer(HRESULT hr, std::optional<LONG> status,
           std::optional<std::u16string> reply = std::nullopt)
        : hr(hr), status(status), reply(std::move(reply)) {}
    HRESULT hr;
    std::optional<LONG> status;
    std::optional<std::u16string> reply;
};

// A scanner of the service with what it supports and answers.
struct ScannerData {
    std::vector<uint16_t> supported;                   // RSM_ATTR_GETALL
    std::vector<service_docs::AttributeValue> values;  // RSM_ATTR_GET
};

class ScriptedService final
    : public plat::com::Object<ScriptedService, plat::com::DispatchImpl<IVellicor>,
                               plat::com::ConnectionPointContainerImpl> {
public:
    ScriptedService();

    // ---- IVellicor -------------------------------------------------------------------
    HRESULT Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes, LONG* status) override;
    HRESULT Close(LONG appHandle, LONG* status) override;
    HRESULT GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList, BSTR* outXML,
                        LONG* status) override;
    HRESULT ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) override;
    HRESULT ExecCommandAsync(LONG, BSTR*, LONG*) override { return E_NOTIMPL; }

    // ---- Script ----------------------------------------------------------------------
    // The scanners the service lists (roots with their cascades), and what each answers.
    void SetScanners(std::vector<service_docs::Scanner> roots);
    void SetScannerData(uint16_t id, ScannerData data);
    // The next calls of method (and opcode for ExecCommand) answer these, in order.
    void Script(const std::string& method, int32_t opcode, Answer answer);
    // The next sink finds no connection point.
    void RefuseNextAdvise() { m_refuseAdvise = true; }
    // The next sink's connection point refuses its first count Unadvise calls.
    void RefuseUnadvise(int count) { m_unadviseFailures = count; }
    // hook runs once, on the thread that next asks for the event connection point, before
    // the point is given.
    void BeforeNextAdvise(std::function<void()> hook);
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // ---- What happened ---------------------------------------------------------------
    std::vector<Call> Calls() const;
    // The (opcode, request) of every ExecCommand, in order.
    std::vector<std::pair<int32_t, std::u16string>> Commands() const;
    std::size_t CountOf(const std::string& method, int32_t opcode = 0) const;
    bool SessionOpen() const;
    std::size_t SinkCount() const { return m_events.size(); }
    // The service's reader applied to a request it received.
    service_docs::Request Read(int32_t opcode, const std::u16string& request);
    // Calls every advised sink as the service fires an event: the text by reference, the
    // event type last. The last failure, or S_OK.
    HRESULT Fire(DISPID dispid, SHORT eventType, const std::u16string& text);
    // Lets go of every sink, as the channel does when the service's process ends.
    void DropSinks();
    // done runs when the object has gone, on the thread of its last Release.
    void OnDestroyed(std::function<void()> done) { m_destroyed.done = std::move(done); }
    service_docs::Service& Documents() { return m_docs; }

private:
    friend class plat::com::Object<ScriptedService, plat::com::DispatchImpl<IVellicor>,
                                   plat::com::ConnectionPointContainerImpl>;
    ~ScriptedService() override = default;
    // The scripted answer of a call, if any (under the lock).
    std::optional<Answer> Scripted(const std::string& method, int32_t opcode);
    const service_docs::Scanner* FindScanner(int32_t id) const;  // under the lock

    // Calls its function when it goes, after every other member (the first declared).
    struct DestroyedSignal {
        std::function<void()> done;
        ~DestroyedSignal() {
            if (done) done();
        }
    };
    DestroyedSignal m_destroyed;
    plat::com::ConnectionPoint m_events;
    service_docs::Service m_docs;  // the calls serialise their use of it

    mutable std::mutex m_cs;
    std::vector<Call> m_calls;
    std::map<std::pair<std::string, int32_t>, std::deque<Answer>> m_script;
    std::vector<service_docs::Scanner> m_roots;
    std::map<uint16_t, ScannerData> m_data;
    bool m_open = false;
    std::atomic<bool> m_refuseAdvise{false};
    std::atomic<int> m_unadviseFailures{0};
    std::function<void()> m_beforeAdvise;  // under m_cs
    std::mutex m_csDocuments;
};

// Makes a ScriptedService the process's answer for CLSID_Vellicor while it lives; counts
// the objects made and can refuse the next creations.
class ServiceRegistration {
public:
    explicit ServiceRegistration(plat::com::ComPtr<ScriptedService> service);
    ~ServiceRegistration();
    ServiceRegistration(const ServiceRegistration&) = delete;
    ServiceRegistration& operator=(const ServiceRegistration&) = delete;

    std::size_t Created() const;
    // The next service objects asked for are this one (replaces the one given).
    void Replace(plat::com::ComPtr<ScriptedService> service);

private:
    struct State;
    std::shared_ptr<State> m_state;
    DWORD m_cookie = 0;
};

}  // namespace wexley_test
