// Class objects and instances over an immutable class definition; an instance keeps
// its own values, one per property.
#include <array>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {

namespace {

using plat::com::ComPtr;

// These are the names that Get answers from System and Put refuses; GetNames lists them in this
// order. A name added here also needs a branch in System, whose last line would otherwise answer
// it with the full path.
constexpr std::array<const char16_t*, 7> kSystem = {
    u"__CLASS", u"__GENUS", u"__SUPERCLASS", u"__NAMESPACE", u"__RELPATH", u"__PATH", u"__SERVER",
};

// Get and Put ask this before they search the class, so a system name wins over a property of the
// same spelling. Case is ignored, so __class and __CLASS are the same name.
bool is_system(std::u16string_view name) {
    for (const char16_t* s : kSystem)
        if (plat::iequals16(s, name)) return true;
    return false;
}

// A key value as an object path carries it; false for a type a path cannot carry.
bool path_key(const PropertyDef& p, const VARIANT& v, PathKey& key) {
    key.name = p.name;
    switch (v.vt) {
        case VT_BSTR:
            // Automation carries 64-bit integers as decimal text, so the VARIANT type cannot tell
            // a number from a string here. The property's declared type decides, and both signed
            // and unsigned 64-bit keys are marked CIM_SINT64.
            key.value = Value::text(plat::bstr_view(v.bstrVal));
            key.type = p.type == CIM_SINT64 || p.type == CIM_UINT64 ? CIM_SINT64 : CIM_STRING;
            return true;
        case VT_I4:
            // A uint32 is stored in the signed lVal, so a value above 2147483647 shows as
            // negative. For example, lVal -1 is cast to 4294967295, which no longer fits a 32-bit
            // signed key and therefore goes out as text with the 64-bit type.
            if (p.type == CIM_UINT32 && v.lVal < 0) {
                key.value = Value::text(plat::to_utf16(std::to_string(static_cast<ULONG>(v.lVal))));
                key.type = CIM_SINT64;
                return true;
            }
            key.value = Value::i4(v.lVal);
            key.type = CIM_SINT32;
            return true;
        case VT_I2:
            key.value = Value::i4(v.iVal);
            key.type = CIM_SINT32;
            return true;
        case VT_UI1:
            key.value = Value::i4(v.bVal);
            key.type = CIM_SINT32;
            return true;
        // Null and empty values end here as well as types such as VT_BOOL and VT_R8; RelativePath
        // then gives no path at all rather than a partial one.
        default:
            return false;
    }
}

// One implementation serves both classes and instances, told apart by instance_. The definition is
// shared and stays unchanged, while each object owns a values vector whose entry i belongs to
// def_->properties[i]. Objects are made through make_class and make_instance or by Clone; their
// text form is what crosses to the other process, where a new object is built from it.
class ClassObject final : public plat::com::Object<ClassObject, IWbemClassObject> {
public:
    ClassObject(ClassPtr def, bool instance) : def_(std::move(def)), instance_(instance) {
        // Every property gets an entry, even one without a default, because the other methods
        // index values_ with positions found in def_->properties. An instance thus starts with the
        // defaults of its class.
        values_.reserve(def_->properties.size());
        for (const PropertyDef& p : def_->properties) values_.push_back(p.initial);
    }
    // The definition is shared with the copy and the values are duplicated. The base class is not
    // named in the initializer list, so the copy gets a newly constructed base and not the state
    // of the one in o.
    ClassObject(const ClassObject& o) : def_(o.def_), instance_(o.instance_), values_(o.values_) {}

    // The flags of Get and Put are reserved: anything but 0 is refused.
    HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        if (!name || flags != 0) return WBEM_E_INVALID_PARAMETER;
        // VariantInit overwrites without freeing, so the caller must pass a VARIANT that owns
        // nothing. It also leaves the output empty when the name is not found.
        if (value) VariantInit(value);
        if (is_system(name)) {
            Value v = System(name);
            if (value) VariantCopy(value, &v.get());
            // __GENUS is the one system property that System gives as a number; the type stays
            // CIM_STRING for the others even when the value is null, such as __SUPERCLASS of a
            // root class.
            if (type) *type = plat::iequals16(name, u"__GENUS") ? CIM_SINT32 : CIM_STRING;
            if (flavor) *flavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
            return WBEM_S_NO_ERROR;
        }
        const int i = def_->find(name);
        if (i < 0) return WBEM_E_NOT_FOUND;
        const PropertyDef& p = def_->properties[static_cast<std::size_t>(i)];
        if (value) {
            HRESULT hr = VariantCopy(value, &values_[static_cast<std::size_t>(i)].get());
            if (FAILED(hr)) return WBEM_E_OUT_OF_MEMORY;
            // A property without a value is reported as VT_NULL, so callers have one form of "no
            // value" to test for.
            if (value->vt == VT_EMPTY) value->vt = VT_NULL;
        }
        if (type) *type = p.type;
        // The origin is the class that declared the property. When it is the object's own class
        // the flavor is local; otherwise the property was inherited.
        if (flavor)
            *flavor = plat::iequals16(p.origin, def_->name) ? WBEM_FLAVOR_ORIGIN_LOCAL
                                                            : WBEM_FLAVOR_ORIGIN_PROPAGATED;
        return WBEM_S_NO_ERROR;
    }

    // Changes one property of an instance. The checks run from the name to the object to the
    // value, so an unknown name on a class object gives WBEM_E_NOT_FOUND, and a known one gives
    // WBEM_E_ILLEGAL_OPERATION.
    HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override {
        if (!name || flags != 0) return WBEM_E_INVALID_PARAMETER;
        if (is_system(name)) return WBEM_E_READ_ONLY;
        const int i = def_->find(name);
        if (i < 0) return WBEM_E_NOT_FOUND;
        if (!instance_) return WBEM_E_ILLEGAL_OPERATION;
        const PropertyDef& p = def_->properties[static_cast<std::size_t>(i)];
        // Type 0 means that the caller states none; any other type must equal the declared one,
        // with no conversion between related integer types.
        if (type != 0 && type != p.type) return WBEM_E_TYPE_MISMATCH;
        // A null pointer, VT_EMPTY and VT_NULL all store null. They do not bring back the default
        // from the class.
        Value v = Value::null();
        if (value && value->vt != VT_EMPTY && value->vt != VT_NULL) {
            HRESULT hr = check_value(p.type, *value);
            if (FAILED(hr)) return hr;
            // The copy goes into a local first, so when the check or the copy fails, the property
            // keeps its old value.
            if (FAILED(VariantCopy(&v.get(), value))) return WBEM_E_OUT_OF_MEMORY;
        }
        values_[static_cast<std::size_t>(i)] = std::move(v);
        return WBEM_S_NO_ERROR;
    }

    // Lists property names, system names first. Selection by qualifier is not offered, so the
    // qualifier must be null.
    HRESULT GetNames(LPCWSTR qualifier, LONG flags, VARIANT*, SAFEARRAY** names) override {
        if (qualifier || !names) return WBEM_E_INVALID_PARAMETER;
        *names = nullptr;
        std::vector<std::u16string> list;
        // The flags are compared as whole values and not as bits: WBEM_FLAG_ALWAYS turns on both
        // groups, WBEM_FLAG_KEYS_ONLY turns on neither and is handled in the property loop, and a
        // combination of flags is refused.
        const bool system = flags == WBEM_FLAG_ALWAYS || flags == WBEM_FLAG_SYSTEM_ONLY;
        const bool own = flags == WBEM_FLAG_ALWAYS || flags == WBEM_FLAG_NONSYSTEM_ONLY;
        if (!system && !own && flags != WBEM_FLAG_KEYS_ONLY) return WBEM_E_INVALID_PARAMETER;
        if (system)
            for (const char16_t* s : kSystem) list.emplace_back(s);
        for (const PropertyDef& p : def_->properties)
            if (own || (flags == WBEM_FLAG_KEYS_ONLY && p.key)) list.push_back(p.name);
        // With no matching names the caller gets an array of zero elements, not a null pointer.
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
        if (!array) return WBEM_E_OUT_OF_MEMORY;
        for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
            BSTR s = plat::alloc_bstr(list[static_cast<std::size_t>(i)]);
            // SafeArrayPutElement stores its own copy of the BSTR, so the local one is freed on
            // each pass whether or not the call succeeded.
            HRESULT hr = s ? SafeArrayPutElement(array, &i, s) : E_OUTOFMEMORY;
            SysFreeString(s);
            if (FAILED(hr)) {
                SafeArrayDestroy(array);
                return WBEM_E_OUT_OF_MEMORY;
            }
        }
        *names = array;
        return WBEM_S_NO_ERROR;
    }

    // The copy has its own values: a later Put on either object does not show in the other.
    HRESULT Clone(IWbemClassObject** copy) override {
        if (!copy) return WBEM_E_INVALID_PARAMETER;
        *copy = new ClassObject(*this);
        return WBEM_S_NO_ERROR;
    }

    // Gives MOF text, "instance of ..." or "class ...", depending on the kind of object. The
    // caller frees the BSTR.
    HRESULT GetObjectText(LONG, BSTR* text) override {
        if (!text) return WBEM_E_INVALID_PARAMETER;
        *text = plat::alloc_bstr(instance_ ? InstanceText() : ClassText());
        return *text ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT SpawnInstance(LONG, IWbemClassObject** instance) override {
        if (!instance) return WBEM_E_INVALID_PARAMETER;
        *instance = nullptr;
        // Instances come from class objects; an instance cannot act as a template, and Clone
        // serves to copy one.
        if (instance_) return WBEM_E_INVALID_OPERATION;
        *instance = make_instance(def_).detach();
        return WBEM_S_NO_ERROR;
    }

    // WBEM_S_FALSE is a success code, so a caller must compare the result with WBEM_S_NO_ERROR;
    // SUCCEEDED would be true for both answers.
    HRESULT InheritsFrom(LPCWSTR ancestor) override {
        if (!ancestor) return WBEM_E_INVALID_PARAMETER;
        for (const std::u16string& a : def_->ancestors)
            if (plat::iequals16(a, ancestor)) return WBEM_S_NO_ERROR;
        return WBEM_S_FALSE;
    }

    // Hands out the parameter classes of a method as class objects, from which SpawnInstance makes
    // the parameter instance. A method without in or out parameters still succeeds and leaves that
    // pointer null, so callers must test the pointer too.
    HRESULT GetMethod(LPCWSTR name, LONG, IWbemClassObject** in, IWbemClassObject** out) override {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        if (in) *in = nullptr;
        if (out) *out = nullptr;
        const MethodDef* m = def_->find_method(name);
        if (!m) return WBEM_E_NOT_FOUND;
        if (in && m->in) *in = make_class(m->in).detach();
        if (out && m->out) *out = make_class(m->out).detach();
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<ClassObject, IWbemClassObject>;
    ~ClassObject() override = default;

    // The relative path: the class, or the instance by its keys; null for an instance
    // without keys or with a key that has no value.
    Value RelativePath() const {
        if (!instance_) return Value::text(def_->name);
        std::vector<PathKey> keys;
        for (std::size_t i = 0; i < def_->properties.size(); ++i) {
            const PropertyDef& p = def_->properties[i];
            if (!p.key) continue;
            PathKey k;
            // One key without a usable value makes the whole path null, since the remaining keys
            // alone could match several instances.
            if (!path_key(p, values_[i].get(), k)) return Value::null();
            keys.push_back(std::move(k));
        }
        if (keys.empty()) return Value::null();
        return Value::text(def_->name + u"." + keys_text(keys));
    }

    // Expects a name from kSystem. The early returns cover the names that need no path; __RELPATH
    // and __PATH fall through to the end and share RelativePath.
    Value System(std::u16string_view name) const {
        if (plat::iequals16(name, u"__CLASS")) return Value::text(def_->name);
        if (plat::iequals16(name, u"__GENUS"))
            return Value::i4(instance_ ? WBEM_GENUS_INSTANCE : WBEM_GENUS_CLASS);
        if (plat::iequals16(name, u"__SUPERCLASS"))
            return def_->superclass.empty() ? Value::null() : Value::text(def_->superclass);
        if (plat::iequals16(name, u"__NAMESPACE")) return Value::text(def_->ns);
        if (plat::iequals16(name, u"__SERVER")) return Value::text(u".");
        Value rel = RelativePath();
        if (plat::iequals16(name, u"__RELPATH") || rel.is_null()) return rel;
        return Value::text(u"\\\\.\\" + def_->ns + u":" +
                           std::u16string(plat::bstr_view(rel.get().bstrVal)));
    }

    std::u16string InstanceText() const {
        std::u16string out = u"instance of " + def_->name + u"\n{\n";
        for (std::size_t i = 0; i < def_->properties.size(); ++i) {
            // Null properties are left out, so the text lists just those that have a value.
            if (values_[i].is_null()) continue;
            const PropertyDef& p = def_->properties[i];
            out += u"\t" + p.name + u" = " + mof_text(p.type, values_[i].get()) + u";\n";
        }
        return out + u"};\n";
    }

    // Writes what this class itself declares. Inherited properties and methods are left to the
    // superclass's text, so a reader needs that text first.
    std::u16string ClassText() const {
        std::u16string out = qualifiers_text(def_->qualifiers);
        // qualifiers_text returns an empty string when there are none, and then no blank line is
        // put before the class keyword.
        if (!out.empty()) out += u"\n";
        out += u"class " + def_->name;
        if (!def_->superclass.empty()) out += u" : " + def_->superclass;
        out += u"\n{\n";
        for (std::size_t i = 0; i < def_->properties.size(); ++i) {
            const PropertyDef& p = def_->properties[i];
            if (!plat::iequals16(p.origin, def_->name)) continue;
            out += u"\t" + qualifiers_text(p.qualifiers) + cim_name(p.type) + u" " + p.name;
            if (!p.initial.is_null()) out += u" = " + mof_text(p.type, p.initial.get());
            out += u";\n";
        }
        for (const MethodDef& m : def_->methods) {
            if (!plat::iequals16(m.origin, def_->name)) continue;
            // CIM_EMPTY as the result type marks a method that returns nothing and is written as
            // void.
            out += u"\t" + qualifiers_text(m.qualifiers) +
                   (m.result == CIM_EMPTY ? u"void" : cim_name(m.result)) + u" " + m.name + u"(";
            for (std::size_t k = 0; k < m.params.size(); ++k) {
                const MethodParam& a = m.params[k];
                // The comma goes before every parameter but the first, so parameters a (in) and b
                // (in and out) of type T become "[in] T a, [in, out] T b".
                if (k) out += u", ";
                out += a.in && a.out ? u"[in, out] " : a.in ? u"[in] " : u"[out] ";
                out += std::u16string(cim_name(a.type)) + u" " + a.name;
            }
            out += u");\n";
        }
        return out + u"};\n";
    }

    ClassPtr def_;
    bool instance_;
    // Same length and order as def_->properties for the whole life of the object; Put replaces
    // entries but nothing adds or removes them.
    std::vector<Value> values_;
};

}  // namespace

// Writes a qualifier list with a trailing space, so that callers can put it straight before a
// declaration. A true boolean is written as the bare name and a false one with (FALSE): A = true
// and B = 5 give "[A, B(5)] ".
std::u16string qualifiers_text(const std::vector<Qualifier>& qualifiers) {
    if (qualifiers.empty()) return {};
    std::u16string out = u"[";
    for (std::size_t i = 0; i < qualifiers.size(); ++i) {
        const Qualifier& q = qualifiers[i];
        if (i) out += u", ";
        out += q.name;
        const VARIANT& v = q.value.get();
        if (v.vt == VT_BSTR)
            out += u"(" + mof_text(CIM_STRING, v) + u")";
        else if (v.vt == VT_I4)
            out += u"(" + mof_text(CIM_SINT32, v) + u")";
        else if (v.vt == VT_BOOL && !v.boolVal)
            out += u"(FALSE)";
        else if (v.vt == VT_R8)
            out += u"(" + mof_text(CIM_REAL64, v) + u")";
    }
    return out + u"] ";
}

ComPtr<IWbemClassObject> make_class(ClassPtr def) {
    // attach takes over the reference that the new object starts with; adding another would keep
    // the object alive for ever.
    return ComPtr<IWbemClassObject>::attach(new ClassObject(std::move(def), false));
}

ComPtr<IWbemClassObject> make_instance(ClassPtr def) {
    return ComPtr<IWbemClassObject>::attach(new ClassObject(std::move(def), true));
}

}  // namespace plat::wmi
