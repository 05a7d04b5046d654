// The decoupled registrars and the process's table of registrations.
#include <mutex>
#include <utility>

#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {
namespace {

using plat::com::ComPtr;

struct Table {
    std::mutex mutex;
    std::vector<Registration> entries;
    std::uint64_t serial = 0;
};

Table& table() {
    static auto* t = new Table;  // registrations may end during exit
    return *t;
}

bool same(const Registration& r, std::u16string_view scope, std::u16string_view name, bool basic) {
    return r.basic_event_provider == basic && plat::iequals16(r.scope, scope) &&
           plat::iequals16(r.name, name);
}

// One registration, held until UnRegister or the registrar's end. Basic: the registration
// of an event provider's name, which carries no object.
template <class Itf, bool Basic>
class Registrar final : public plat::com::Object<Registrar<Itf, Basic>, Itf> {
public:
    HRESULT Register(LONG, IWbemContext*, LPCWSTR, LPCWSTR, LPCWSTR scope, LPCWSTR name,
                     IUnknown* object) override {
        if (!scope || !*scope || !name || !*name || (!Basic && !object))
            return WBEM_E_INVALID_PARAMETER;
        Table& t = table();
        std::lock_guard lock(t.mutex);
        if (registered_) return WBEM_E_FAILED;
        for (const Registration& r : t.entries)
            if (same(r, scope, name, Basic)) return WBEM_E_ALREADY_EXISTS;
        t.entries.push_back(
            {scope, name, Basic, Basic ? nullptr : ComPtr<IUnknown>(object), ++t.serial});
        scope_ = scope;
        name_ = name;
        registered_ = true;
        return WBEM_S_NO_ERROR;
    }

    HRESULT UnRegister() override {
        ComPtr<IUnknown> provider;  // released after the lock is left
        Table& t = table();
        {
            std::lock_guard lock(t.mutex);
            if (!registered_) return WBEM_E_FAILED;
            for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
                if (same(*it, scope_, name_, Basic)) {
                    provider = std::move(it->provider);
                    t.entries.erase(it);
                    break;
                }
            }
            registered_ = false;
        }
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Registrar<Itf, Basic>, Itf>;
    ~Registrar() override {
        if (registered_) UnRegister();
    }
    std::u16string scope_, name_;
    bool registered_ = false;
};

using DecoupledRegistrar = Registrar<IWbemDecoupledRegistrar, false>;
using BasicEventProvider = Registrar<IWbemDecoupledBasicEventProvider, true>;

template <class T>
ComPtr<IUnknown> factory_of() {
    return ComPtr<IUnknown>(
        plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
            return plat::com::make<T>()->QueryInterface(riid, ppv);
        }));
}

[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_WbemDecoupledRegistrar, &factory_of<DecoupledRegistrar>);
    plat::com::register_system_class(CLSID_WbemDecoupledBasicEventProvider,
                                     &factory_of<BasicEventProvider>);
    return true;
}();

}  // namespace

std::vector<Registration> registrations() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.entries;
}

ComPtr<IUnknown> find_registration(std::u16string_view scope, std::u16string_view name) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const Registration& r : t.entries)
        if (same(r, scope, name, false)) return r.provider;
    return nullptr;
}

}  // namespace plat::wmi
