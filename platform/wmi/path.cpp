// Object paths: the reader, and the path parser class (CLSID_WbemDefPath).
#include <cstring>

#include "platform/io.h"
#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {

namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxKeys = 256;

bool name_start(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}
bool name_part(char16_t c) {
    return name_start(c) || (c >= u'0' && c <= u'9');
}
bool separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

class PathReader {
public:
    explicit PathReader(std::u16string_view text) : t_(text) {}

    bool Run(ParsedPath& out) {
        if (t_.empty() || t_.size() > kMaxPath) return false;
        if (t_.size() >= 2 && separator(t_[0]) && separator(t_[1])) {
            i_ = 2;
            const std::size_t start = i_;
            while (i_ < t_.size() && !separator(t_[i_]) && t_[i_] != u':') ++i_;
            out.server = std::u16string(t_.substr(start, i_ - start));
            if (out.server.empty() || i_ >= t_.size() || !separator(t_[i_])) return false;
            ++i_;
            if (!Namespaces(out, true)) return false;
            if (i_ == t_.size()) return !out.namespaces.empty();
        } else if (HasNamespace()) {
            if (!Namespaces(out, false)) return false;
        }
        if (!Name(out.class_name)) return false;
        if (i_ == t_.size()) return true;
        if (t_[i_] == u'=') {
            ++i_;
            if (i_ < t_.size() && t_[i_] == u'@') {
                ++i_;
                out.singleton = true;
                return i_ == t_.size();
            }
            PathKey key;
            if (!KeyValue(key)) return false;
            out.keys.push_back(std::move(key));
            return i_ == t_.size();
        }
        if (t_[i_] != u'.') return false;
        ++i_;
        for (;;) {
            PathKey key;
            if (!Name(key.name) || i_ >= t_.size() || t_[i_] != u'=') return false;
            ++i_;
            if (!KeyValue(key)) return false;
            out.keys.push_back(std::move(key));
            if (out.keys.size() > kMaxKeys) return false;
            if (i_ == t_.size()) return true;
            if (t_[i_] != u',') return false;
            ++i_;
        }
    }

private:
    // A namespace prefix: a ':' before anything that can only follow a class name.
    bool HasNamespace() const {
        for (char16_t c : t_) {
            if (c == u':') return true;
            if (c == u'.' || c == u'=' || c == u'"') return false;
        }
        return false;
    }

    // Namespace names up to ':' (or the end, after a server).
    bool Namespaces(ParsedPath& out, bool may_end) {
        for (;;) {
            const std::size_t start = i_;
            while (i_ < t_.size() && !separator(t_[i_]) && t_[i_] != u':') ++i_;
            if (i_ == start) return false;
            out.namespaces.emplace_back(t_.substr(start, i_ - start));
            if (out.namespaces.size() > kMaxKeys) return false;
            if (i_ == t_.size()) return may_end;
            if (t_[i_] == u':') {
                ++i_;
                return true;
            }
            ++i_;
        }
    }

    bool Name(std::u16string& out) {
        const std::size_t start = i_;
        if (i_ >= t_.size() || !name_start(t_[i_])) return false;
        while (i_ < t_.size() && name_part(t_[i_])) ++i_;
        out = std::u16string(t_.substr(start, i_ - start));
        return true;
    }

    bool KeyValue(PathKey& key) {
        if (i_ >= t_.size()) return false;
        if (t_[i_] == u'"') {
            std::u16string s;
            ++i_;
            for (;;) {
                if (i_ >= t_.size()) return false;
                char16_t c = t_[i_++];
                if (c == u'"') break;
                if (c == u'\\' && i_ < t_.size() && (t_[i_] == u'"' || t_[i_] == u'\\'))
                    c = t_[i_++];
                s += c;
            }
            key.value = Value::text(s);
            key.type = CIM_STRING;
            return true;
        }
        const std::size_t start = i_;
        if (t_[i_] == u'-') ++i_;
        while (i_ < t_.size() && t_[i_] >= u'0' && t_[i_] <= u'9') ++i_;
        const std::u16string digits(t_.substr(start, i_ - start));
        if (digits.empty() || digits == u"-" || digits.size() > 20) return false;
        const long long v = std::strtoll(plat::to_utf8(digits).c_str(), nullptr, 10);
        if (v >= INT32_MIN && v <= INT32_MAX && digits.size() <= 11) {
            key.value = Value::i4(static_cast<LONG>(v));
            key.type = CIM_SINT32;
        } else {
            key.value = Value::text(digits);
            key.type = CIM_SINT64;
        }
        return true;
    }

    std::u16string_view t_;
    std::size_t i_ = 0;
};

// Hands a text out through a caller's buffer (see platform/wbem.h).
HRESULT hand_out(std::u16string_view s, ULONG* length, LPWSTR buffer) {
    if (!length) return WBEM_E_INVALID_PARAMETER;
    const ULONG needed = static_cast<ULONG>(s.size() + 1);
    if (!buffer) {
        *length = needed;
        return WBEM_S_NO_ERROR;
    }
    if (*length < needed) {
        *length = needed;
        return WBEM_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, s.data(), s.size() * sizeof(char16_t));
    buffer[s.size()] = 0;
    *length = needed;
    return WBEM_S_NO_ERROR;
}

using plat::com::ComPtr;

class KeyList final : public plat::com::Object<KeyList, IWbemPathKeyList> {
public:
    explicit KeyList(std::vector<PathKey> keys) : keys_(std::move(keys)) {}

    HRESULT GetCount(ULONG* count) override {
        if (!count) return WBEM_E_INVALID_PARAMETER;
        *count = static_cast<ULONG>(keys_.size());
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetKey2(ULONG index, ULONG, ULONG* name_length, LPWSTR name, VARIANT* value,
                    ULONG* type) override {
        if (index >= keys_.size()) return WBEM_E_INVALID_PARAMETER;
        const PathKey& k = keys_[index];
        if (name_length) {
            HRESULT hr = hand_out(k.name, name_length, name);
            if (FAILED(hr)) return hr;
        }
        if (value) {
            VariantInit(value);
            if (FAILED(VariantCopy(value, &k.value.get()))) return WBEM_E_OUT_OF_MEMORY;
        }
        if (type) *type = static_cast<ULONG>(k.type);
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetText(LONG, ULONG* length, LPWSTR text) override {
        return hand_out(keys_text(keys_), length, text);
    }

private:
    friend class plat::com::Object<KeyList, IWbemPathKeyList>;
    ~KeyList() override = default;
    std::vector<PathKey> keys_;
};

class Path final : public plat::com::Object<Path, IWbemPath> {
public:
    HRESULT SetText(ULONG mode, LPCWSTR text) override {
        path_ = ParsedPath{};
        set_ = false;
        if (!text || !(mode & (WBEMPATH_CREATE_ACCEPT_RELATIVE | WBEMPATH_CREATE_ACCEPT_ABSOLUTE |
                               WBEMPATH_CREATE_ACCEPT_ALL)))
            return WBEM_E_INVALID_PARAMETER;
        ParsedPath p;
        if (FAILED(parse_path(text, p))) return WBEM_E_INVALID_PARAMETER;
        const bool absolute = !p.server.empty() || !p.namespaces.empty();
        if (!(mode & WBEMPATH_CREATE_ACCEPT_ALL) &&
            !(mode &
              (absolute ? WBEMPATH_CREATE_ACCEPT_ABSOLUTE : WBEMPATH_CREATE_ACCEPT_RELATIVE)))
            return WBEM_E_INVALID_PARAMETER;
        path_ = std::move(p);
        set_ = true;
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetText(LONG flags, ULONG* length, LPWSTR text) override {
        std::u16string ns;
        for (std::size_t i = 0; i < path_.namespaces.size(); ++i)
            ns += (i ? u"\\" : u"") + path_.namespaces[i];
        std::u16string rel = path_.class_name;
        if (path_.singleton)
            rel += u"=@";
        else if (!path_.keys.empty())
            rel += (path_.keys.front().name.empty() ? u"=" : u".") + keys_text(path_.keys);
        std::u16string out;
        if (flags & WBEMPATH_GET_NAMESPACE_ONLY) {
            out = ns;
        } else if (flags & WBEMPATH_GET_RELATIVE_ONLY) {
            out = rel;
        } else {
            if ((flags & WBEMPATH_GET_SERVER_TOO) && !ns.empty())
                out = u"\\\\" + (path_.server.empty() ? u"." : path_.server) + u"\\";
            out += ns;
            if (!ns.empty() && !rel.empty()) out += u":";
            out += rel;
        }
        return hand_out(out, length, text);
    }

    HRESULT GetInfo(ULONG, ULONGLONG* info) override {
        if (!info) return WBEM_E_INVALID_PARAMETER;
        ULONGLONG bits = 0;
        if (!path_.server.empty()) {
            bits |= WBEMPATH_INFO_HAS_MACHINE_NAME | WBEMPATH_INFO_PATH_HAD_SERVER;
            if (path_.server == u".") bits |= WBEMPATH_INFO_ANON_LOCAL_MACHINE;
        }
        if (set_ && path_.class_name.empty()) bits |= WBEMPATH_INFO_SERVER_NAMESPACE_ONLY;
        if (!path_.class_name.empty()) {
            if (path_.singleton || !path_.keys.empty())
                bits |= WBEMPATH_INFO_IS_INST_REF;
            else
                bits |= WBEMPATH_INFO_IS_CLASS_REF;
        }
        if (path_.singleton) bits |= WBEMPATH_INFO_IS_SINGLETON;
        if (path_.keys.size() > 1) bits |= WBEMPATH_INFO_IS_COMPOUND;
        if (path_.keys.size() == 1 && path_.keys.front().name.empty())
            bits |= WBEMPATH_INFO_HAS_IMPLIED_KEY;
        *info = bits;
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetServer(ULONG* length, LPWSTR name) override {
        if (path_.server.empty()) return WBEM_E_NOT_AVAILABLE;
        return hand_out(path_.server, length, name);
    }
    HRESULT GetNamespaceCount(ULONG* count) override {
        if (!count) return WBEM_E_INVALID_PARAMETER;
        *count = static_cast<ULONG>(path_.namespaces.size());
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetNamespaceAt(ULONG index, ULONG* length, LPWSTR name) override {
        if (index >= path_.namespaces.size()) return WBEM_E_INVALID_PARAMETER;
        return hand_out(path_.namespaces[index], length, name);
    }
    HRESULT GetClassName(ULONG* length, LPWSTR name) override {
        if (path_.class_name.empty()) return WBEM_E_NOT_AVAILABLE;
        return hand_out(path_.class_name, length, name);
    }
    HRESULT GetKeyList(IWbemPathKeyList** list) override {
        if (!list) return WBEM_E_INVALID_PARAMETER;
        *list = nullptr;
        if (path_.class_name.empty()) return WBEM_E_NOT_AVAILABLE;
        *list = plat::com::make<KeyList>(path_.keys).detach();
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Path, IWbemPath>;
    ~Path() override = default;
    ParsedPath path_;
    bool set_ = false;
};

[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_WbemDefPath, [] {
        return ComPtr<IUnknown>(
            plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
                return plat::com::make<Path>()->QueryInterface(riid, ppv);
            }));
    });
    return true;
}();

}  // namespace

HRESULT parse_path(std::u16string_view text, ParsedPath& out) {
    out = ParsedPath{};
    PathReader reader(text);
    if (!reader.Run(out)) {
        out = ParsedPath{};
        return WBEM_E_INVALID_PARAMETER;
    }
    return WBEM_S_NO_ERROR;
}

bool is_local_server(std::u16string_view server) {
    if (server.empty() || server == u".") return true;
    WCHAR self[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(self, &n) && plat::iequals16(server, std::u16string_view(self, n));
}

HRESULT path_in_scope(const ParsedPath& path, std::u16string_view ns) {
    if (!is_local_server(path.server)) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    if (path.namespaces.empty()) return S_OK;
    std::u16string named;
    for (std::size_t i = 0; i < path.namespaces.size(); ++i)
        named += (i ? u"\\" : u"") + path.namespaces[i];
    return plat::iequals16(named, namespace_key(ns)) ? S_OK : WBEM_E_INVALID_NAMESPACE;
}

std::u16string keys_text(const std::vector<PathKey>& keys) {
    std::u16string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const PathKey& k = keys[i];
        if (i) out += u",";
        if (!k.name.empty()) out += k.name + u"=";
        const VARIANT& v = k.value.get();
        if (v.vt == VT_I4) {
            out += plat::to_utf16(std::to_string(v.lVal));
        } else if (k.type == CIM_SINT64) {
            out += plat::bstr_view(v.bstrVal);
        } else {
            out += u"\"";
            for (char16_t c : plat::bstr_view(v.bstrVal)) {
                if (c == u'"' || c == u'\\') out += u'\\';
                out += c;
            }
            out += u"\"";
        }
    }
    return out;
}

}  // namespace plat::wmi
