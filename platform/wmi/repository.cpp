// The class repository, its namespaces as a provider sees them, and instances read back
// from their text.
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>

#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {

namespace {

using plat::com::ComPtr;

constexpr std::size_t kMaxText = 1024 * 1024;
constexpr const char16_t* kDefaultNamespace = u"root\\cimv2";

// Every namespace holds these.
constexpr const char16_t* kSystemClasses =
    u"class __ExtendedStatus {\n"
    u"  string Description; string Operation; string ParameterInfo; string ProviderName;\n"
    u"  uint32 StatusCode;\n"
    u"};\n"
    u"class __Event { uint64 TIME_CREATED; };\n"
    u"class __ExtrinsicEvent : __Event { };\n";

std::u16string fold(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = plat::upcase16(c);
    return out;
}

using Classes = std::map<std::u16string, ClassPtr>;    // by folded name
using Namespaces = std::map<std::u16string, Classes>;  // by folded namespace

std::string line_of(int line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

std::string narrow(std::u16string_view s) {
    return plat::to_utf8(s);
}

HRESULT qualifier_of(const MofQualifier& in, Qualifier& out, int line, std::string& error) {
    out.name = in.name;
    VARIANT& v = out.value.get();
    if (!in.value) {
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        return S_OK;
    }
    using Kind = MofValue::Kind;
    switch (in.value->kind) {
        case Kind::string:
            out.value = Value::text(in.value->text);
            return S_OK;
        case Kind::boolean:
            v.vt = VT_BOOL;
            v.boolVal = in.value->boolean ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case Kind::real:
            v.vt = VT_R8;
            v.dblVal = in.value->real;
            return S_OK;
        case Kind::integer: {
            Value n;
            if (FAILED(value_of(CIM_SINT32, *in.value, n))) break;
            out.value = n;
            return S_OK;
        }
        case Kind::null:
            v.vt = VT_NULL;
            return S_OK;
    }
    error = line_of(line, "qualifier " + narrow(in.name) + " takes no such value");
    return WBEM_E_TYPE_MISMATCH;
}

bool has_qualifier(const std::vector<MofQualifier>& qualifiers, std::u16string_view name) {
    for (const MofQualifier& q : qualifiers)
        if (plat::iequals16(q.name, name))
            return !q.value || q.value->kind != MofValue::Kind::boolean || q.value->boolean;
    return false;
}

HRESULT type_of(std::u16string_view name, int line, CIMTYPE& type, std::string& error) {
    auto t = cim_from_name(name);
    if (!t) {
        error = line_of(line, "unknown type " + narrow(name));
        return WBEM_E_INVALID_SYNTAX;
    }
    type = *t;
    return S_OK;
}

// The parameter class of a method: its properties in order.
ClassPtr parameter_class(const std::u16string& ns, std::vector<PropertyDef> properties) {
    auto def = std::make_shared<ClassDef>();
    def->name = u"__PARAMETERS";
    def->ns = ns;
    for (PropertyDef& p : properties) p.origin = def->name;
    def->properties = std::move(properties);
    return def;
}

// A class of the text over the classes the namespace holds so far.
HRESULT build_class(const MofClass& c, const std::u16string& ns, const Classes& known, bool system,
                    ClassPtr& out, std::string& error) {
    if (!system && c.name.size() >= 2 && c.name.substr(0, 2) == u"__") {
        error = line_of(c.line, "class names beginning with __ are reserved");
        return WBEM_E_INVALID_SYNTAX;
    }
    auto def = std::make_shared<ClassDef>();
    def->name = c.name;
    def->ns = ns;
    if (!c.superclass.empty()) {
        auto it = known.find(fold(c.superclass));
        if (it == known.end()) {
            error = line_of(c.line, "unknown superclass " + narrow(c.superclass));
            return WBEM_E_INVALID_CLASS;
        }
        const ClassDef& super = *it->second;
        def->superclass = super.name;
        def->ancestors.push_back(super.name);
        def->ancestors.insert(def->ancestors.end(), super.ancestors.begin(), super.ancestors.end());
        def->properties = super.properties;
        def->methods = super.methods;
    }
    for (const MofQualifier& q : c.qualifiers) {
        Qualifier qualifier;
        HRESULT hr = qualifier_of(q, qualifier, c.line, error);
        if (FAILED(hr)) return hr;
        def->qualifiers.push_back(std::move(qualifier));
    }
    std::vector<std::u16string> declared;
    for (const MofFeature& f : c.features) {
        for (const std::u16string& d : declared) {
            if (plat::iequals16(d, f.name)) {
                error = line_of(f.line, narrow(f.name) + " declared twice");
                return WBEM_E_INVALID_SYNTAX;
            }
        }
        declared.push_back(f.name);
        std::vector<Qualifier> qualifiers;
        for (const MofQualifier& q : f.qualifiers) {
            Qualifier qualifier;
            HRESULT hr = qualifier_of(q, qualifier, f.line, error);
            if (FAILED(hr)) return hr;
            qualifiers.push_back(std::move(qualifier));
        }
        if (!f.method) {
            PropertyDef p;
            p.name = f.name;
            p.origin = def->name;
            p.key = has_qualifier(f.qualifiers, u"key");
            p.qualifiers = std::move(qualifiers);
            HRESULT hr = type_of(f.type, f.line, p.type, error);
            if (FAILED(hr)) return hr;
            p.initial = Value::null();
            if (f.initial && FAILED(value_of(p.type, *f.initial, p.initial))) {
                error = line_of(f.line, "the default of " + narrow(f.name) + " is no " +
                                            narrow(cim_name(p.type)));
                return WBEM_E_TYPE_MISMATCH;
            }
            const int inherited = def->find(p.name);
            if (inherited >= 0)
                def->properties[static_cast<std::size_t>(inherited)] = std::move(p);
            else
                def->properties.push_back(std::move(p));
            continue;
        }
        MethodDef m;
        m.name = f.name;
        m.origin = def->name;
        m.qualifiers = std::move(qualifiers);
        if (!plat::iequals16(f.type, u"void")) {
            HRESULT hr = type_of(f.type, f.line, m.result, error);
            if (FAILED(hr)) return hr;
        }
        std::vector<PropertyDef> in, out;
        for (const MofParam& a : f.params) {
            MethodParam param;
            param.name = a.name;
            HRESULT hr = type_of(a.type, f.line, param.type, error);
            if (FAILED(hr)) return hr;
            param.out = has_qualifier(a.qualifiers, u"out");
            param.in = has_qualifier(a.qualifiers, u"in") || !param.out;
            for (const MethodParam& other : m.params) {
                if (plat::iequals16(other.name, a.name) ||
                    plat::iequals16(a.name, u"ReturnValue")) {
                    error = line_of(f.line, "parameter " + narrow(a.name) + " declared twice");
                    return WBEM_E_INVALID_SYNTAX;
                }
            }
            PropertyDef p;
            p.name = a.name;
            p.type = param.type;
            p.initial = Value::null();
            if (param.in) in.push_back(p);
            if (param.out) out.push_back(p);
            m.params.push_back(param);
        }
        if (m.result != CIM_EMPTY) {
            PropertyDef r;
            r.name = u"ReturnValue";
            r.type = m.result;
            r.initial = Value::null();
            out.push_back(std::move(r));
        }
        if (!in.empty()) m.in = parameter_class(ns, std::move(in));
        if (!out.empty()) m.out = parameter_class(ns, std::move(out));
        bool replaced = false;
        for (MethodDef& existing : def->methods) {
            if (plat::iequals16(existing.name, m.name)) {
                existing = m;
                replaced = true;
            }
        }
        if (!replaced) def->methods.push_back(std::move(m));
    }
    out = std::move(def);
    return S_OK;
}

// Adds the classes of text to a namespace of the map.
HRESULT add_classes(Namespaces& spaces, const MofText& text, bool system, std::string& error) {
    for (const MofClass& c : text.classes) {
        const std::u16string ns = namespace_key(c.ns);
        if (ns.empty()) {
            error = line_of(c.line, "no namespace");
            return WBEM_E_INVALID_SYNTAX;
        }
        auto [where, added] = spaces.try_emplace(fold(ns));
        if (added && !system) {
            MofText builtins;
            std::string ignored;
            parse_mof(kSystemClasses, ns, builtins, ignored);
            HRESULT hr = add_classes(spaces, builtins, true, ignored);
            if (FAILED(hr)) return hr;
        }
        ClassPtr def;
        HRESULT hr = build_class(c, ns, spaces[fold(ns)], system, def, error);
        if (FAILED(hr)) return hr;
        spaces[fold(ns)][fold(def->name)] = std::move(def);
    }
    return S_OK;
}

}  // namespace

struct Repository::State {
    mutable std::shared_mutex mutex;
    Namespaces spaces;

    ClassPtr find(std::u16string_view ns, std::u16string_view name, HRESULT& hr) const {
        std::shared_lock lock(mutex);
        auto space = spaces.find(fold(namespace_key(ns)));
        if (space == spaces.end()) {
            hr = WBEM_E_INVALID_NAMESPACE;
            return nullptr;
        }
        auto it = space->second.find(fold(name));
        hr = it == space->second.end() ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
        return it == space->second.end() ? nullptr : it->second;
    }
};

namespace {

// A namespace as a provider sees it: class objects by path.
class Namespace final : public plat::com::Object<Namespace, IWbemServices> {
public:
    Namespace(std::shared_ptr<const Repository::State> state, std::u16string ns)
        : state_(std::move(state)), ns_(std::move(ns)) {}

    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object,
                      IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (!object) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        ParsedPath p;
        if (!path || FAILED(parse_path(plat::bstr_view(path), p)) || p.class_name.empty())
            return WBEM_E_INVALID_PARAMETER;
        const HRESULT scope = path_in_scope(p, ns_);
        if (FAILED(scope)) return scope;
        if (p.singleton || !p.keys.empty()) return WBEM_E_NOT_FOUND;
        HRESULT hr = S_OK;
        ClassPtr def = state_->find(ns_, p.class_name, hr);
        if (!def) return hr;
        *object = make_class(std::move(def)).detach();
        return WBEM_S_NO_ERROR;
    }

    // Nothing else is served here.
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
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
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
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
    HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                            IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    friend class plat::com::Object<Namespace, IWbemServices>;
    ~Namespace() override = default;
    std::shared_ptr<const Repository::State> state_;
    std::u16string ns_;
};

}  // namespace

Repository::Repository() : state_(std::make_shared<State>()) {
    MofText builtins;
    std::string error;
    parse_mof(kSystemClasses, kDefaultNamespace, builtins, error);
    std::unique_lock lock(state_->mutex);
    state_->spaces.try_emplace(fold(kDefaultNamespace));
    add_classes(state_->spaces, builtins, true, error);
}

Repository::~Repository() = default;

HRESULT Repository::compile(std::u16string_view text, std::u16string_view default_namespace,
                            std::string* error) {
    std::string message;
    auto fail = [&](HRESULT hr) {
        if (error) *error = message;
        return hr;
    };
    if (text.size() > kMaxText) {
        message = "text larger than 1 MiB";
        return fail(WBEM_E_INVALID_PARAMETER);
    }
    MofText parsed;
    HRESULT hr = parse_mof(text, default_namespace, parsed, message);
    if (FAILED(hr)) return fail(hr);
    if (!parsed.instances.empty()) {
        message = line_of(parsed.instances.front().line, "instances are not kept here");
        return fail(WBEM_E_INVALID_SYNTAX);
    }
    std::unique_lock lock(state_->mutex);
    Namespaces working = state_->spaces;  // all or nothing
    hr = add_classes(working, parsed, false, message);
    if (FAILED(hr)) return fail(hr);
    state_->spaces = std::move(working);
    if (error) error->clear();
    return WBEM_S_NO_ERROR;
}

HRESULT Repository::compile_file(const std::filesystem::path& path,
                                 std::u16string_view default_namespace, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf()) || bytes.str().size() > 4 * kMaxText) {
        if (error) *error = "cannot read " + path.string();
        return WBEM_E_NOT_FOUND;
    }
    return compile(plat::to_utf16(bytes.str()), default_namespace, error);
}

ComPtr<IWbemServices> Repository::open_namespace(std::u16string_view name) const {
    const std::u16string ns = namespace_key(name);
    std::shared_lock lock(state_->mutex);
    auto it = state_->spaces.find(fold(ns));
    if (it == state_->spaces.end()) return nullptr;
    // The namespace keeps its spelling from its first class.
    std::u16string spelled = ns;
    if (!it->second.empty()) spelled = it->second.begin()->second->ns;
    return ComPtr<IWbemServices>(plat::com::make<Namespace>(state_, spelled));
}

HRESULT Repository::get_class(std::u16string_view ns, std::u16string_view name,
                              IWbemClassObject** out) const {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT hr = S_OK;
    ClassPtr def = state_->find(ns, name, hr);
    if (!def) return hr;
    *out = make_class(std::move(def)).detach();
    return WBEM_S_NO_ERROR;
}

std::shared_ptr<const Repository::State> state_of(const Repository& repository) {
    return repository.state_;
}

ClassPtr find_class(const Repository& repository, std::u16string_view ns, std::u16string_view name,
                    HRESULT& hr) {
    return state_of(repository)->find(ns, name, hr);
}

HRESULT instance_from_text(IWbemClassObject* class_object, std::u16string_view text,
                           IWbemClassObject** out, std::string* error) {
    std::string message;
    auto fail = [&](HRESULT hr) {
        if (error) *error = message;
        return hr;
    };
    if (!class_object || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (text.size() > kMaxText) {
        message = "text larger than 1 MiB";
        return fail(WBEM_E_INVALID_PARAMETER);
    }
    MofText parsed;
    HRESULT hr = parse_mof(text, kDefaultNamespace, parsed, message);
    if (FAILED(hr)) return fail(hr);
    if (parsed.instances.size() != 1 || !parsed.classes.empty()) {
        message = "one instance expected";
        return fail(WBEM_E_INVALID_SYNTAX);
    }
    const MofInstance& inst = parsed.instances.front();
    VARIANT name;
    VariantInit(&name);
    class_object->Get(u"__CLASS", 0, &name, nullptr, nullptr);
    const bool same =
        name.vt == VT_BSTR && plat::iequals16(plat::bstr_view(name.bstrVal), inst.class_name);
    VariantClear(&name);
    if (!same) {
        message = line_of(inst.line, "an instance of another class");
        return fail(WBEM_E_INVALID_CLASS);
    }
    ComPtr<IWbemClassObject> object;
    hr = class_object->SpawnInstance(0, object.put());
    if (FAILED(hr)) return fail(hr);
    for (const auto& [property, literal] : inst.values) {
        CIMTYPE type = 0;
        hr = class_object->Get(property.c_str(), 0, nullptr, &type, nullptr);
        if (FAILED(hr)) {
            message = line_of(inst.line, "no property " + narrow(property));
            return fail(hr);
        }
        Value v;
        hr = value_of(type, literal, v);
        if (SUCCEEDED(hr)) hr = object->Put(property.c_str(), 0, &v.get(), 0);
        if (FAILED(hr)) {
            message = line_of(
                inst.line, "the value of " + narrow(property) + " is no " + narrow(cim_name(type)));
            return fail(hr);
        }
    }
    *out = object.detach();
    if (error) error->clear();
    return WBEM_S_NO_ERROR;
}

}  // namespace plat::wmi
