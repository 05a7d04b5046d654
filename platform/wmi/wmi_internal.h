// What the parts of the WMI stand-in share (not part of the public interface): class
// definitions, values, the MOF reader's output and the object-path reader.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wbem.h"
#include "platform/wmi.h"

namespace plat::wmi {

// An owned VARIANT.
class Value {
public:
    Value() noexcept { VariantInit(&v_); }
    Value(const Value& o) : Value() { VariantCopy(&v_, &o.v_); }
    Value& operator=(const Value& o) {
        if (this != &o) VariantCopy(&v_, &o.v_);
        return *this;
    }
    // A move hands the VARIANT over and allocates nothing, so it cannot lose the value.
    Value(Value&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            VariantClear(&v_);
            v_ = o.v_;
            VariantInit(&o.v_);
        }
        return *this;
    }
    ~Value() { VariantClear(&v_); }
    static Value text(std::u16string_view s);
    static Value i4(LONG v);
    static Value null();

    VARIANT& get() noexcept { return v_; }
    const VARIANT& get() const noexcept { return v_; }
    bool is_null() const noexcept { return v_.vt == VT_NULL || v_.vt == VT_EMPTY; }

private:
    VARIANT v_;
};

struct Qualifier {
    std::u16string name;
    Value value;  // VT_BOOL TRUE for a qualifier written without a value
};

struct PropertyDef {
    std::u16string name;
    CIMTYPE type = CIM_STRING;
    bool key = false;
    Value initial;          // the default; VT_NULL when none
    std::u16string origin;  // the class that declares it
    std::vector<Qualifier> qualifiers;
};

struct ClassDef;

struct MethodParam {
    std::u16string name;
    CIMTYPE type = CIM_STRING;
    bool in = false, out = false;
};

struct MethodDef {
    std::u16string name;
    CIMTYPE result = CIM_EMPTY;  // CIM_EMPTY: void, no ReturnValue
    std::vector<MethodParam> params;
    std::shared_ptr<const ClassDef> in;   // null without in parameters
    std::shared_ptr<const ClassDef> out;  // out parameters, then ReturnValue
    std::vector<Qualifier> qualifiers;
    std::u16string origin;
};

struct ClassDef {
    std::u16string name;
    std::u16string superclass;              // empty: none
    std::u16string ns;                      // namespace, e.g. root\cimv2
    std::vector<std::u16string> ancestors;  // superclass first
    std::vector<Qualifier> qualifiers;
    std::vector<PropertyDef> properties;  // inherited ones first
    std::vector<MethodDef> methods;

    // Index of a property (case ignored), or -1.
    int find(std::u16string_view property) const;
    const MethodDef* find_method(std::u16string_view method) const;
};
using ClassPtr = std::shared_ptr<const ClassDef>;

// ---- Types ---------------------------------------------------------------------------
// The VARIANT type that holds a value of a CIM type.
VARTYPE vartype_of(CIMTYPE type);
// The MOF name of a CIM type; its type from a name (case ignored).
const char16_t* cim_name(CIMTYPE type);
std::optional<CIMTYPE> cim_from_name(std::u16string_view name);
// WBEM_E_TYPE_MISMATCH unless v is a value of type (or no value).
HRESULT check_value(CIMTYPE type, const VARIANT& v);
// A value as MOF writes it ("" quoted and escaped, numbers, TRUE/FALSE).
std::u16string mof_text(CIMTYPE type, const VARIANT& v);

// ---- Class objects -------------------------------------------------------------------
// A class object of def, or an instance of it with every property at its default.
plat::com::ComPtr<IWbemClassObject> make_class(ClassPtr def);
plat::com::ComPtr<IWbemClassObject> make_instance(ClassPtr def);
// Qualifiers as MOF writes them: "[a, b(value)] ", or nothing.
std::u16string qualifiers_text(const std::vector<Qualifier>& qualifiers);

// ---- MOF text --------------------------------------------------------------------------
struct MofValue {
    enum class Kind { string, integer, real, boolean, null } kind = Kind::null;
    std::u16string text;  // a string, or an integer's digits with its sign
    double real = 0;
    bool boolean = false;
};
struct MofQualifier {
    std::u16string name;
    std::optional<MofValue> value;
};
struct MofParam {
    std::vector<MofQualifier> qualifiers;
    std::u16string type, name;
};
struct MofFeature {
    int line = 0;
    std::vector<MofQualifier> qualifiers;
    std::u16string type, name;
    bool method = false;
    std::optional<MofValue> initial;
    std::vector<MofParam> params;
};
struct MofClass {
    int line = 0;
    std::u16string ns;
    std::vector<MofQualifier> qualifiers;
    std::u16string name, superclass;
    std::vector<MofFeature> features;
};
struct MofInstance {
    int line = 0;
    std::u16string ns;
    std::u16string class_name;
    std::vector<std::pair<std::u16string, MofValue>> values;
};
struct MofText {
    std::vector<MofClass> classes;
    std::vector<MofInstance> instances;
};

// Reads the text; WBEM_E_INVALID_SYNTAX with "line N: what" in error.
HRESULT parse_mof(std::u16string_view text, std::u16string_view default_namespace, MofText& out,
                  std::string& error);
// A MOF value as a value of type; WBEM_E_TYPE_MISMATCH when it is none.
HRESULT value_of(CIMTYPE type, const MofValue& in, Value& out);
// A namespace path as the repository keeps it: "\\server\" dropped, '/' as '\'.
std::u16string namespace_key(std::u16string_view ns);

// ---- Object paths ----------------------------------------------------------------------
struct PathKey {
    std::u16string name;  // empty for an implied key
    Value value;          // VT_BSTR or VT_I4 (VT_BSTR of the digits beyond 32 bits)
    CIMTYPE type = CIM_STRING;
};
struct ParsedPath {
    std::u16string server;  // empty: none
    std::vector<std::u16string> namespaces;
    std::u16string class_name;  // empty: a namespace path
    std::vector<PathKey> keys;
    bool singleton = false;
};
// WBEM_E_INVALID_PARAMETER for text that is no path.
HRESULT parse_path(std::u16string_view text, ParsedPath& out);
// Key=Value,... as a path writes it.
std::u16string keys_text(const std::vector<PathKey>& keys);
// Whether a server named in a path or a namespace resource is this machine: none, ".",
// or this computer's name (either case).
bool is_local_server(std::u16string_view server);
// Whether a parsed path may be served in namespace ns (a namespace key): S_OK when its
// server is this machine and its namespace, if it names one, is ns;
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) for another machine, as for a server that
// cannot be reached; WBEM_E_INVALID_NAMESPACE for another namespace.
HRESULT path_in_scope(const ParsedPath& path, std::u16string_view ns);

// ---- Queries ---------------------------------------------------------------------------
struct WqlQuery {
    std::u16string class_name;
    bool condition = false;  // a WHERE clause follows
};
// WQL "SELECT <properties or *> FROM <class> [WHERE ...]": WBEM_E_INVALID_QUERY_TYPE for
// another language, WBEM_E_INVALID_QUERY for text that is not such a query.
HRESULT parse_wql(std::u16string_view lang, std::u16string_view query, WqlQuery& out);

// ---- Repository ----------------------------------------------------------------------
// The definition of a class; null with WBEM_E_INVALID_NAMESPACE or WBEM_E_NOT_FOUND.
ClassPtr find_class(const Repository& repository, std::u16string_view ns, std::u16string_view name,
                    HRESULT& hr);

}  // namespace plat::wmi
