// The WMI side that a host keeps: a repository of class definitions, compiled from
// MOF-like text, whose namespaces serve class objects to providers, and the process's
// table of decoupled provider registrations.
//
// The text, as MOF writes it:
//   #pragma namespace("\\\\.\\root\\cimv2")          // where the following classes go
//   [dynamic, provider("Name")]                      // qualifiers: name or name(value)
//   class Name : Superclass {                        // the superclass is optional
//       [key] string PartNumber;                     // property, optionally = default
//       sint32 Method([in] string a, [out] string b);  // return type gives ReturnValue
//   };
//   instance of Name { Property = value; };          // instance_from_text only
// Types: string, boolean, sint8, uint8, sint16, uint16, sint32, uint32, sint64, uint64,
// real32, real64, datetime, char16 (any case); values: "strings" (\" \\ \n \t \r \xHHHH;
// adjacent strings join), integers, reals, TRUE, FALSE, NULL. Comments // and /* */.
// Every namespace holds the system classes __ExtendedStatus, __Event and
// __ExtrinsicEvent; class names beginning with "__" are reserved for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comobject.h"
#include "platform/wbem.h"

namespace plat::wmi {

class Repository {
public:
    // Holds the namespace root\cimv2.
    Repository();
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;
    ~Repository();

    // Adds (or replaces) the classes of text, in default_namespace unless a pragma names
    // another. All or nothing: WBEM_E_INVALID_SYNTAX, WBEM_E_INVALID_CLASS (unknown
    // superclass), WBEM_E_TYPE_MISMATCH (a default of the wrong type) or
    // WBEM_E_INVALID_PARAMETER (text beyond 1 MiB), with "line N: what" in *error.
    HRESULT compile(std::u16string_view text, std::u16string_view default_namespace,
                    std::string* error = nullptr);
    // The same from a UTF-8 file; WBEM_E_NOT_FOUND when it cannot be read.
    HRESULT compile_file(const std::filesystem::path& path, std::u16string_view default_namespace,
                         std::string* error = nullptr);

    // The namespace as WMI hands it to a provider: IWbemServices whose GetObject gives
    // class objects ("Class" paths; an instance path gives WBEM_E_NOT_FOUND, a class the
    // namespace lacks WBEM_E_NOT_FOUND); every other member answers WBEM_E_NOT_SUPPORTED.
    // Null for a namespace the repository does not have. Names ignore case.
    plat::com::ComPtr<IWbemServices> open_namespace(std::u16string_view name) const;
    // A copy of a class object; WBEM_E_INVALID_NAMESPACE, WBEM_E_NOT_FOUND.
    HRESULT get_class(std::u16string_view ns, std::u16string_view name,
                      IWbemClassObject** out) const;

    struct State;

private:
    friend std::shared_ptr<const State> state_of(const Repository& repository);
    std::shared_ptr<State> state_;
};

// An instance of class_object with the values of text, the "instance of ..." text that
// GetObjectText gives for an instance of that class (or of a method's parameter class):
// so objects travel between processes as text. WBEM_E_INVALID_SYNTAX for other text,
// WBEM_E_INVALID_CLASS for an instance of another class, WBEM_E_NOT_FOUND or
// WBEM_E_TYPE_MISMATCH for a value the class does not take; "line N: what" in *error.
HRESULT instance_from_text(IWbemClassObject* class_object, std::u16string_view text,
                           IWbemClassObject** out, std::string* error = nullptr);

// ---- Decoupled registrations ---------------------------------------------------------
// A name is registered once as a provider (with its object) and once as a basic event
// provider (without one) in each scope.
struct Registration {
    std::u16string scope;
    std::u16string name;
    bool basic_event_provider = false;
    plat::com::ComPtr<IUnknown> provider;  // null for a basic event provider
    std::uint64_t serial = 0;              // never the same for two registrations
};

// Every registration of the process at this moment.
std::vector<Registration> registrations();
// The provider object registered under scope and name (case ignored), or null.
plat::com::ComPtr<IUnknown> find_registration(std::u16string_view scope, std::u16string_view name);

// The name of a WMI (or common COM) result, "WBEM_E_NOT_FOUND"; "0x8004xxxx" in hex for
// one without a name here.
std::string error_name(HRESULT hr);

// ---- The broker --------------------------------------------------------------------
// What the WMI host serves to clients in other processes (IWbemLocator there): the
// classes of a repository and the decoupled providers registered in this process, found
// by the provider qualifier of a class ([dynamic, provider("Name")]) in the class's
// namespace. Each provider object is initialised once, at its first use; a notification
// query makes the event provider check the client (AccessCheck) and, the first time,
// receive the broker's sink (ProvideEvents); its events reach every query of their
// class. Every provider call runs in a call scope with the client's identity and the
// impersonation level the client allows, so the provider's impersonation sees the
// client. The broker holds a provider only during a call: unregistration ends it.
class Broker {
public:
    // repository must outlive the broker.
    explicit Broker(const Repository& repository);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    // Stops.
    ~Broker();

    // Publishes the broker (CoRegisterClassObject, local server). The calling thread has
    // entered COM.
    HRESULT start();
    // Withdraws the broker; later calls get WBEM_E_SHUTTING_DOWN; waits up to bound for the
    // calls in flight (false when some are still running then), ends every notification
    // query (each client sink is told WBEM_E_SHUTTING_DOWN, delivery threads joined) and
    // lets go of the providers' event sinks, which then forward nothing.
    bool stop(std::chrono::milliseconds bound = std::chrono::seconds(30));

    struct Stats {
        std::size_t calls = 0;          // provider calls in flight
        std::size_t subscriptions = 0;  // notification queries
        std::size_t sessions = 0;       // client sessions alive
    };
    Stats stats() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    DWORD cookie_ = 0;
};

}  // namespace plat::wmi
