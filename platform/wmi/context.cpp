// The call context (CLSID_WbemContext) and the query parser (CLSID_WbemQuery).
#include <utility>
#include <vector>

#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {
namespace {

using plat::com::ComPtr;

// A small ordered list of named values. Names are compared without case and are unique, because
// SetValue searches the list before it appends. Values are stored and returned as copies, so
// neither side can change the other's VARIANT afterwards.
class Context final : public plat::com::Object<Context, IWbemContext> {
public:
    Context() = default;
    // Copies the values but not the base, so the clone starts with a newly constructed base of its
    // own.
    Context(const Context& o) : values_(o.values_) {}

    HRESULT Clone(IWbemContext** copy) override {
        if (!copy) return WBEM_E_INVALID_PARAMETER;
        *copy = new Context(*this);
        return WBEM_S_NO_ERROR;
    }
    // Gives the names in the order in which they were first set, with the spelling used then. An
    // empty context yields an array of zero elements.
    HRESULT GetNames(LONG, SAFEARRAY** names) override {
        if (!names) return WBEM_E_INVALID_PARAMETER;
        *names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values_.size()));
        if (!*names) return WBEM_E_OUT_OF_MEMORY;
        for (LONG i = 0; i < static_cast<LONG>(values_.size()); ++i) {
            BSTR s = plat::alloc_bstr(values_[static_cast<std::size_t>(i)].first);
            // The array keeps a copy of the string, so the local BSTR is freed right after.
            SafeArrayPutElement(*names, &i, s);
            SysFreeString(s);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetValue(LPCWSTR name, LONG, VARIANT* value) override {
        if (!name || !*name || !value) return WBEM_E_INVALID_PARAMETER;
        Value v;
        // The value is copied before the list is touched; if that fails, an earlier value under
        // this name remains.
        if (FAILED(VariantCopy(&v.get(), value))) return WBEM_E_OUT_OF_MEMORY;
        for (auto& [n, stored] : values_) {
            if (plat::iequals16(n, name)) {
                // Replacing keeps the first spelling and position: setting "A" to 1 and then "a"
                // to 2 leaves one entry, "A" with 2.
                stored = v;
                return WBEM_S_NO_ERROR;
            }
        }
        values_.emplace_back(name, v);
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetValue(LPCWSTR name, LONG, VARIANT* value) override {
        if (!name || !value) return WBEM_E_INVALID_PARAMETER;
        // The output is initialized without being cleared, so it must not own anything on entry.
        // It stays VT_EMPTY when the name is unknown.
        VariantInit(value);
        for (const auto& [n, stored] : values_)
            if (plat::iequals16(n, name))
                return SUCCEEDED(VariantCopy(value, &stored.get())) ? WBEM_S_NO_ERROR
                                                                    : WBEM_E_OUT_OF_MEMORY;
        return WBEM_E_NOT_FOUND;
    }
    HRESULT DeleteValue(LPCWSTR name, LONG) override {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        for (auto it = values_.begin(); it != values_.end(); ++it) {
            if (plat::iequals16(it->first, name)) {
                values_.erase(it);
                return WBEM_S_NO_ERROR;
            }
        }
        // Deleting a name that is not there counts as success, so callers need not look first.
        return WBEM_S_NO_ERROR;
    }
    HRESULT DeleteAll() override {
        values_.clear();
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Context, IWbemContext>;
    ~Context() override = default;
    std::vector<std::pair<std::u16string, Value>> values_;
};

// WQL words, case ignored.
std::vector<std::u16string> words(std::u16string_view text) {
    // Blanks separate words and vanish, while a comma is a word of its own even without blanks
    // around it: "a,b" gives "a", "," and "b". Other signs do not split, so "x=1" stays one word.
    std::vector<std::u16string> out;
    std::u16string w;
    for (char16_t c : text) {
        const bool blank = c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
        if (blank || c == u',') {
            if (!w.empty()) out.push_back(std::move(w));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word is collected.
            w.clear();
            if (c == u',') out.emplace_back(u",");
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(std::move(w));
    return out;
}

// Accepts ASCII letters, digits and underscores, with no digit in first place: "_A1" passes, "1A"
// and "a.b" do not.
bool identifier(std::u16string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        if (!letter && !(i && c >= u'0' && c <= u'9')) return false;
    }
    return true;
}

// The COM face of parse_wql. It keeps the result of the last Parse, and Empty resets it.
class Query final : public plat::com::Object<Query, IWbemQuery> {
public:
    HRESULT Empty() override {
        query_ = {};
        return WBEM_S_NO_ERROR;
    }
    HRESULT Parse(LPCWSTR lang, LPCWSTR query, ULONG) override {
        // The old result goes before the arguments are checked, so a failed Parse never leaves the
        // previous query behind.
        query_ = {};
        if (!lang || !query) return WBEM_E_INVALID_PARAMETER;
        return parse_wql(lang, query, query_);
    }

private:
    friend class plat::com::Object<Query, IWbemQuery>;
    ~Query() override = default;
    WqlQuery query_;
};

// Builds a class factory for T. Each activation makes a new T, and the temporary reference is
// dropped after QueryInterface, so the caller's reference is the one left; if the interface is not
// supported, the object goes away at once.
template <class T>
ComPtr<IUnknown> factory_of() {
    return ComPtr<IUnknown>(
        plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
            return plat::com::make<T>()->QueryInterface(riid, ppv);
        }));
}

// The initializer runs for its side effect while the program's static objects are set up; the
// constant itself is not read.
[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_WbemContext, &factory_of<Context>);
    plat::com::register_system_class(CLSID_WbemQuery, &factory_of<Query>);
    return true;
}();

}  // namespace

// Recognizes "SELECT * | names FROM class [WHERE ...]" and reports the class and whether a
// condition follows. The output is reset first and filled at the end, so it is empty after any
// failure.
HRESULT parse_wql(std::u16string_view lang, std::u16string_view query, WqlQuery& out) {
    out = {};
    if (!plat::iequals16(lang, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    const auto w = words(query);
    // Four words are the shortest valid query, "SELECT * FROM C". This lower bound also makes the
    // reads of w[0] and w[1] valid.
    if (w.size() < 4 || w.size() > 4096 || !plat::iequals16(w[0], u"SELECT"))
        return WBEM_E_INVALID_QUERY;
    std::size_t i = 1;
    if (w[i] == u"*") {
        ++i;
    } else {
        for (;;) {
            // For "SELECT a, b FROM C WHERE x = 1" i moves from a (1) over the comma to b (3) and
            // stops at FROM (4). In "SELECT a, FROM C" the word FROM is taken as a name, and the
            // test for FROM below then fails.
            if (i >= w.size() || !identifier(w[i])) return WBEM_E_INVALID_QUERY;
            if (++i < w.size() && w[i] == u",") {
                ++i;
                continue;
            }
            break;
        }
    }
    if (i + 1 >= w.size() || !plat::iequals16(w[i], u"FROM") || !identifier(w[i + 1]))
        return WBEM_E_INVALID_QUERY;
    // The class must be the last word or be followed by WHERE and at least one more word. What
    // follows WHERE is not examined, and another clause in its place, such as WITHIN, is refused.
    if (i + 2 < w.size() && (!plat::iequals16(w[i + 2], u"WHERE") || i + 3 >= w.size()))
        return WBEM_E_INVALID_QUERY;
    out.class_name = w[i + 1];
    out.condition = i + 2 < w.size();
    return WBEM_S_NO_ERROR;
}

}  // namespace plat::wmi
