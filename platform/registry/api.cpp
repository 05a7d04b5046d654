// The registry functions over the store: key handles, the merged class view and the
// checks and error codes callers rely on.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "notify.h"
#include "platform/base.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "store.h"

namespace plat::reg {
namespace {

const Path kClassesPath{u"SOFTWARE", u"CLASSES"};
const std::vector<std::u16string> kMachineClassesNames{u"SOFTWARE", u"Classes"};
const std::vector<std::u16string> kUserClassesNames{u"Software", u"Classes"};

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The object behind an open HKEY.
class RegKey : public plat::KernelObject {
public:
    enum class Kind {
        plain,    // a key of one hive
        classes,  // a key of HKEY_CLASSES_ROOT: the user and machine halves
        users,    // HKEY_USERS itself, whose subkeys are the user hives
    };
    Kind kind = Kind::plain;
    Hive* hive = nullptr;               // plain
    Path path;                          // plain: from the hive root; classes: below Classes
    std::vector<std::u16string> names;  // classes: the spelling of path
    std::uint64_t id = 0;               // plain: identity; 0 for a hive root
    std::uint64_t user_id = 0;          // classes: identities of the halves found at open
    std::uint64_t machine_id = 0;
    REGSAM access = KEY_ALL_ACCESS;

    void on_last_handle_closed() override { cancel_watches(this); }
};

// The hive of this process's user (HKEY_CURRENT_USER).
Hive& own_hive() {
    static Hive& h = user_hive(::geteuid());
    return h;
}

std::shared_ptr<RegKey> make_root(RegKey::Kind kind, Hive* hive = nullptr) {
    auto k = std::make_shared<RegKey>();
    k->kind = kind;
    k->hive = hive;
    return k;
}

// A predefined key, made on first use and never destroyed: handles may be used until
// the process ends.
template <class Make>
std::shared_ptr<RegKey> lasting(Make make) {
    static auto* k = new std::shared_ptr<RegKey>(make());
    return *k;
}

bool is_predefined(HKEY h) {
    return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE ||
           h == HKEY_USERS;
}

std::shared_ptr<RegKey> predefined(HKEY h) {
    using Kind = RegKey::Kind;
    if (h == HKEY_LOCAL_MACHINE)
        return lasting([] { return make_root(Kind::plain, &machine_hive()); });
    if (h == HKEY_CURRENT_USER) return lasting([] { return make_root(Kind::plain, &own_hive()); });
    if (h == HKEY_CLASSES_ROOT) return lasting([] { return make_root(Kind::classes); });
    if (h == HKEY_USERS) return lasting([] { return make_root(Kind::users); });
    return nullptr;
}

std::shared_ptr<RegKey> resolve(HKEY h) {
    if (!h) return nullptr;
    if (auto k = predefined(h)) return k;
    return plat::object_as<RegKey>(h);
}

// ---- Paths -----------------------------------------------------------------

struct SubPath {
    Path keys;
    std::vector<std::u16string> names;
};

LONG split(LPCWSTR s, SubPath& out) {
    if (!s || !*s) return ERROR_SUCCESS;
    std::u16string_view v(s);
    if (v.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (v.back() == u'\\') v.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        auto end = v.find(u'\\', start);
        auto name = v.substr(start, end == v.npos ? v.npos : end - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        if (name.size() > MAX_KEY_NAME_CHARS) return ERROR_INVALID_PARAMETER;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char16_t c = name[i];
            if (c < 0x20 || c == 0x7F) return ERROR_INVALID_PARAMETER;
            if (is_high_surrogate(c) && i + 1 < name.size() && is_low_surrogate(name[i + 1])) {
                ++i;
            } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
                return ERROR_INVALID_PARAMETER;
            }
        }
        out.names.emplace_back(name);
        out.keys.push_back(folded(name));
        if (end == v.npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

template <class T>
std::vector<T> joined(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Path classes_path(const Path& rel) {
    return joined(kClassesPath, rel);
}

// A user hive named by a key of HKEY_USERS: its uid, when that user has a hive.
bool user_of(std::u16string_view name, unsigned& uid) {
    if (name.empty() || name.size() > 10) return false;
    std::uint64_t v = 0;
    for (char16_t c : name) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    if (v > 0xFFFFFFFFull) return false;
    uid = static_cast<unsigned>(v);
    auto ids = user_hive_ids();
    return std::binary_search(ids.begin(), ids.end(), uid);
}

std::u16string decimal(unsigned v) {
    auto s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

REGSAM map_access(REGSAM sam) {
    sam &= ~KEY_WOW64_RES;
    if (sam & GENERIC_READ) sam |= KEY_READ;
    if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) sam |= KEY_ALL_ACCESS;
    return sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// ---- Reading ---------------------------------------------------------------

// The two halves of a class key, as the hives hold them now.
struct Halves {
    std::shared_ptr<const Image> user_image, machine_image;
    NodePtr user, machine;
};

LONG classes_halves(const Path& rel, Halves& h) {
    if (LONG rc = own_hive().snapshot(h.user_image); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = machine_hive().snapshot(h.machine_image); rc != ERROR_SUCCESS) return rc;
    auto path = classes_path(rel);
    h.user = find(h.user_image->root, path);
    h.machine = find(h.machine_image->root, path);
    return ERROR_SUCCESS;
}

// What a key handle shows: one node, the two halves of a class key (user first), or
// the list of user hives.
struct View {
    std::shared_ptr<const Image> keep[2];
    const Node* node[2] = {nullptr, nullptr};
    bool users = false;
};

LONG open_view(const RegKey& k, View& v) {
    switch (k.kind) {
        case RegKey::Kind::plain: {
            if (LONG rc = k.hive->snapshot(v.keep[0]); rc != ERROR_SUCCESS) return rc;
            NodePtr n = find(v.keep[0]->root, k.path);
            if (!n || (k.id && n->id != k.id)) return ERROR_KEY_DELETED;
            v.node[0] = n.get();
            return ERROR_SUCCESS;
        }
        case RegKey::Kind::classes: {
            Halves h;
            if (LONG rc = classes_halves(k.path, h); rc != ERROR_SUCCESS) return rc;
            v.keep[0] = h.user_image;
            v.keep[1] = h.machine_image;
            if (h.user && (!k.user_id || h.user->id == k.user_id)) v.node[0] = h.user.get();
            if (h.machine && (!k.machine_id || h.machine->id == k.machine_id)) {
                v.node[1] = h.machine.get();
            }
            if (!v.node[0] && !v.node[1] && (k.user_id || k.machine_id)) return ERROR_KEY_DELETED;
            return ERROR_SUCCESS;
        }
        case RegKey::Kind::users:
            v.users = true;
            return ERROR_SUCCESS;
    }
    return ERROR_INVALID_HANDLE;
}

// The key behind h when its handle grants one of rights.
LONG open_key(HKEY h, REGSAM rights, std::shared_ptr<RegKey>& k) {
    k = resolve(h);
    if (!k) return ERROR_INVALID_HANDLE;
    return (k->access & rights) ? LONG(ERROR_SUCCESS) : LONG(ERROR_ACCESS_DENIED);
}

// A view of the key behind h when its handle grants one of rights.
LONG open_view(HKEY h, REGSAM rights, View& v) {
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(h, rights, k); rc != ERROR_SUCCESS) return rc;
    return open_view(*k, v);
}

const Value* view_value(const View& v, std::u16string_view name) {
    for (const Node* n : v.node) {
        if (!n) continue;
        if (const Value* val = n->find_value(name)) return val;
    }
    return nullptr;
}

// Values of the view in order: the user half's, then the machine half's not hidden.
template <class F>
void each_value(const View& v, F&& f) {
    for (int i = 0; i < 2; ++i) {
        if (!v.node[i]) continue;
        for (const auto& val : v.node[i]->values) {
            if (i == 1 && v.node[0] && v.node[0]->find_value(val.name)) continue;
            if (!f(val)) return;
        }
    }
}

const Value* view_value_at(const View& v, DWORD index) {
    if (v.node[0] && !v.node[1]) {
        return index < v.node[0]->values.size() ? &v.node[0]->values[index] : nullptr;
    }
    const Value* found = nullptr;
    DWORD i = 0;
    each_value(v, [&](const Value& val) {
        if (i++ != index) return true;
        found = &val;
        return false;
    });
    return found;
}

// Subkeys of the view in order of their folded names, each once (user spelling first).
template <class F>
void each_child(const View& v, F&& f) {
    if (v.users) {
        for (unsigned uid : user_hive_ids()) {
            if (!f(decimal(uid), std::int64_t{0})) return;
        }
        return;
    }
    static const std::vector<Child> none;
    const auto& a = v.node[0] ? v.node[0]->children : none;
    const auto& b = v.node[1] ? v.node[1]->children : none;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const Child* c;
        if (j >= b.size() || (i < a.size() && a[i].key <= b[j].key)) {
            if (j < b.size() && a[i].key == b[j].key) ++j;
            c = &a[i++];
        } else {
            c = &b[j++];
        }
        if (!f(std::u16string_view(c->node->name), c->node->write_time)) return;
    }
}

bool view_child_at(const View& v, DWORD index, std::u16string& name, std::int64_t& time) {
    if (!v.users && !(v.node[0] && v.node[1])) {
        const Node* only = v.node[0] ? v.node[0] : v.node[1];
        if (!only || index >= only->children.size()) return false;
        name = only->children[index].node->name;
        time = only->children[index].node->write_time;
        return true;
    }
    bool found = false;
    DWORD i = 0;
    each_child(v, [&](std::u16string_view n, std::int64_t t) {
        if (i++ != index) return true;
        name = n;
        time = t;
        found = true;
        return false;
    });
    return found;
}

void put_filetime(PFILETIME ft, std::int64_t ticks) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
}

// Copies data to a caller's buffer with the platform's size rules.
LONG copy_out(const BYTE* src, std::size_t size, LPBYTE data, LPDWORD cb) {
    if (data) {
        if (*cb < size) {
            *cb = static_cast<DWORD>(size);
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, src, size);
    }
    if (cb) *cb = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

// Runs f on the named value of a key opened with query access.
template <class F>
LONG with_value(HKEY hKey, std::u16string_view name, F&& f) {
    View v;
    if (LONG rc = open_view(hKey, KEY_QUERY_VALUE, v); rc != ERROR_SUCCESS) return rc;
    const Value* val = view_value(v, name);
    if (!val) return ERROR_FILE_NOT_FOUND;
    return f(*val);
}

bool is_string_type(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::string string_data_as_utf8(const std::vector<BYTE>& data) {
    std::u16string u(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return plat::to_utf8(u);
}

// ---- Writing ---------------------------------------------------------------

// The key a change starts from. With names, the key and its parents are created when
// missing; with an id, the key must still be the one with that identity.
struct Anchor {
    Hive* hive = nullptr;
    Path path;
    const std::vector<std::u16string>* names = nullptr;
    std::uint64_t id = 0;
};

template <class F>
LONG change(const Anchor& a, F&& f) {
    LONG rc = a.hive->commit([&](Edit& e) -> LONG {
        Node* n = a.names ? e.open(a.path, a.names) : e.open(a.path);
        if (!n || (a.id && n->id != a.id)) return ERROR_KEY_DELETED;
        return f(e, n);
    });
    if (rc == ERROR_SUCCESS) hive_changed(a.hive);
    return rc;
}

// The key whose values a change through k affects.
LONG value_anchor(const RegKey& k, Anchor& a, std::vector<std::u16string>& names) {
    switch (k.kind) {
        case RegKey::Kind::plain:
            a = Anchor{k.hive, k.path, nullptr, k.id};
            return ERROR_SUCCESS;
        case RegKey::Kind::classes: {
            Halves h;
            if (LONG rc = classes_halves(k.path, h); rc != ERROR_SUCCESS) return rc;
            if (h.user && (!k.user_id || h.user->id == k.user_id)) {
                a = Anchor{&own_hive(), classes_path(k.path), nullptr, h.user->id};
            } else if (h.machine && (!k.machine_id || h.machine->id == k.machine_id)) {
                a = Anchor{&machine_hive(), classes_path(k.path), nullptr, h.machine->id};
            } else if (!k.user_id && !k.machine_id) {
                // HKEY_CLASSES_ROOT before any class was registered.
                names = joined(kMachineClassesNames, k.names);
                a = Anchor{&machine_hive(), classes_path(k.path), &names, 0};
            } else {
                return ERROR_KEY_DELETED;
            }
            return ERROR_SUCCESS;
        }
        case RegKey::Kind::users:
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_INVALID_HANDLE;
}

// Removes the key at full (from the hive root of a) after a's key was found.
LONG remove_key(const Anchor& a, const Path& full, bool tree) {
    if (full.empty()) return ERROR_ACCESS_DENIED;  // a hive root
    return change(a, [&](Edit& e, Node*) -> LONG {
        Node* parent = e.open(Path(full.begin(), full.end() - 1));
        if (!parent) return ERROR_FILE_NOT_FOUND;
        const Child* c = parent->find_child(full.back());
        if (!c) return ERROR_FILE_NOT_FOUND;
        if (!tree && !c->node->children.empty()) return ERROR_ACCESS_DENIED;
        e.remove_child(parent, full.back());
        return ERROR_SUCCESS;
    });
}

// Deletes k\sp (k itself when sp is empty), with its subtree when tree is set.
LONG delete_key(const RegKey& k, const SubPath& sp, bool tree) {
    switch (k.kind) {
        case RegKey::Kind::plain:
            return remove_key(Anchor{k.hive, k.path, nullptr, k.id}, joined(k.path, sp.keys), tree);
        case RegKey::Kind::classes: {
            View v;
            if (LONG rc = open_view(k, v); rc != ERROR_SUCCESS) return rc;
            auto rel = joined(k.path, sp.keys);
            if (rel.empty()) return ERROR_ACCESS_DENIED;
            Halves h;
            if (LONG rc = classes_halves(rel, h); rc != ERROR_SUCCESS) return rc;
            Hive* target = h.user ? &own_hive() : h.machine ? &machine_hive() : nullptr;
            if (!target) return ERROR_FILE_NOT_FOUND;
            return remove_key(Anchor{target, {}, nullptr, 0}, classes_path(rel), tree);
        }
        case RegKey::Kind::users: {
            unsigned uid = 0;
            if (sp.keys.size() < 2) return ERROR_ACCESS_DENIED;
            if (!user_of(sp.names[0], uid)) return ERROR_FILE_NOT_FOUND;
            return remove_key(Anchor{&user_hive(uid), {}, nullptr, 0},
                              Path(sp.keys.begin() + 1, sp.keys.end()), tree);
        }
    }
    return ERROR_INVALID_HANDLE;
}

bool writable(const RegKey& k) {
    switch (k.kind) {
        case RegKey::Kind::plain:
            return k.hive->writable();
        case RegKey::Kind::classes:
            return machine_hive().writable() || own_hive().writable();
        case RegKey::Kind::users:
            return true;
    }
    return false;
}

HKEY publish(std::shared_ptr<RegKey> k) {
    return static_cast<HKEY>(plat::make_handle(std::move(k)));
}

// Opens k\sp; ERROR_FILE_NOT_FOUND when it does not exist.
LONG open_key(const RegKey& k, HKEY h, const SubPath& sp, REGSAM sam, PHKEY out) {
    if (sp.keys.empty() && is_predefined(h)) {
        *out = h;
        return ERROR_SUCCESS;
    }
    auto nk = std::make_shared<RegKey>();
    switch (k.kind) {
        case RegKey::Kind::plain: {
            std::shared_ptr<const Image> image;
            if (LONG rc = k.hive->snapshot(image); rc != ERROR_SUCCESS) return rc;
            NodePtr base = find(image->root, k.path);
            if (!base || (k.id && base->id != k.id)) return ERROR_KEY_DELETED;
            NodePtr n = find(base, sp.keys);
            if (!n) return ERROR_FILE_NOT_FOUND;
            nk->hive = k.hive;
            nk->path = joined(k.path, sp.keys);
            nk->id = nk->path.empty() ? 0 : n->id;
            break;
        }
        case RegKey::Kind::classes: {
            View v;
            if (LONG rc = open_view(k, v); rc != ERROR_SUCCESS) return rc;
            nk->kind = RegKey::Kind::classes;
            nk->path = joined(k.path, sp.keys);
            nk->names = joined(k.names, sp.names);
            Halves halves;
            if (LONG rc = classes_halves(nk->path, halves); rc != ERROR_SUCCESS) return rc;
            if (!halves.user && !halves.machine) return ERROR_FILE_NOT_FOUND;
            nk->user_id = halves.user ? halves.user->id : 0;
            nk->machine_id = halves.machine ? halves.machine->id : 0;
            break;
        }
        case RegKey::Kind::users: {
            if (sp.keys.empty()) {
                nk->kind = RegKey::Kind::users;
                break;
            }
            unsigned uid = 0;
            if (!user_of(sp.names[0], uid)) return ERROR_FILE_NOT_FOUND;
            Hive& hive = user_hive(uid);
            std::shared_ptr<const Image> image;
            if (LONG rc = hive.snapshot(image); rc != ERROR_SUCCESS) return rc;
            Path rest(sp.keys.begin() + 1, sp.keys.end());
            NodePtr n = find(image->root, rest);
            if (!n) return ERROR_FILE_NOT_FOUND;
            nk->hive = &hive;
            nk->id = rest.empty() ? 0 : n->id;
            nk->path = std::move(rest);
            break;
        }
    }
    nk->access = map_access(sam);
    if ((nk->access & kWriteRights) && !writable(*nk)) return ERROR_ACCESS_DENIED;
    *out = publish(std::move(nk));
    return ERROR_SUCCESS;
}

// Creates k\sp, which did not exist a moment ago.
LONG create_key(const RegKey& k, const SubPath& sp, REGSAM sam, PHKEY out, bool& created) {
    auto nk = std::make_shared<RegKey>();
    switch (k.kind) {
        case RegKey::Kind::plain: {
            std::uint64_t id = 0;
            LONG rc = change(Anchor{k.hive, k.path, nullptr, k.id}, [&](Edit& e, Node* base) {
                id = e.open_below(base, sp.keys, &sp.names, &created)->id;
                return LONG(ERROR_SUCCESS);
            });
            if (rc != ERROR_SUCCESS) return rc;
            nk->hive = k.hive;
            nk->path = joined(k.path, sp.keys);
            nk->id = id;
            break;
        }
        case RegKey::Kind::classes: {
            nk->kind = RegKey::Kind::classes;
            nk->path = joined(k.path, sp.keys);
            nk->names = joined(k.names, sp.names);
            Halves h;
            if (LONG rc = classes_halves(nk->path, h); rc != ERROR_SUCCESS) return rc;
            // The new key goes where the longest part of its path exists already: to the
            // machine classes unless that part exists only per-user.
            auto depth = [&](const std::shared_ptr<const Image>& image) {
                NodePtr n = find(image->root, kClassesPath);
                int d = n ? 0 : -1;
                for (std::size_t i = 0; n && i < nk->path.size(); ++i) {
                    const Child* c = n->find_child(nk->path[i]);
                    n = c ? c->node : nullptr;
                    if (n) ++d;
                }
                return d;
            };
            bool to_user = depth(h.user_image) > depth(h.machine_image);
            Hive& hive = to_user ? own_hive() : machine_hive();
            auto names = joined(to_user ? kUserClassesNames : kMachineClassesNames, nk->names);
            auto path = classes_path(nk->path);
            std::uint64_t id = 0;
            LONG rc = change(Anchor{&hive, {}, nullptr, 0}, [&](Edit& e, Node* root) {
                id = e.open_below(root, path, &names, &created)->id;
                return LONG(ERROR_SUCCESS);
            });
            if (rc != ERROR_SUCCESS) return rc;
            (to_user ? nk->user_id : nk->machine_id) = id;
            if (to_user && h.machine) nk->machine_id = h.machine->id;
            if (!to_user && h.user) nk->user_id = h.user->id;
            break;
        }
        case RegKey::Kind::users: {
            unsigned uid = 0;
            if (sp.keys.empty() || !user_of(sp.names[0], uid)) return ERROR_ACCESS_DENIED;
            Hive& hive = user_hive(uid);
            Path rest(sp.keys.begin() + 1, sp.keys.end());
            std::vector<std::u16string> names(sp.names.begin() + 1, sp.names.end());
            std::uint64_t id = 0;
            LONG rc = change(Anchor{&hive, {}, nullptr, 0}, [&](Edit& e, Node* root) {
                id = e.open_below(root, rest, &names, &created)->id;
                return LONG(ERROR_SUCCESS);
            });
            if (rc != ERROR_SUCCESS) return rc;
            nk->hive = &hive;
            nk->id = rest.empty() ? 0 : id;
            nk->path = std::move(rest);
            break;
        }
    }
    nk->access = map_access(sam);
    *out = publish(std::move(nk));
    return ERROR_SUCCESS;
}

// REG_EXPAND_SZ text with %NAME% replaced by the environment variable NAME; unknown
// names stay as written.
std::u16string expand(std::u16string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto open = s.find(u'%', i);
        if (open == s.npos) break;
        auto close = s.find(u'%', open + 1);
        if (close == s.npos) break;
        out.append(s.substr(i, open - i));
        auto name = plat::to_utf8(s.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += plat::to_utf16(value);
            i = close + 1;
        } else {
            out.append(s.substr(open, close - open));
            i = close;
        }
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

DWORD restriction_bit(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;
    }
}

// RegEnumKeyEx in UTF-16 (Ch = char16_t) or UTF-8 (Ch = char): the name of the
// subkey at index; keys have no class.
template <class Ch>
LONG enum_key(HKEY hKey, DWORD index, Ch* name, LPDWORD cch, LPDWORD reserved, Ch* cls,
              LPDWORD cch_cls, PFILETIME write_time) {
    if (!name || !cch || reserved) return ERROR_INVALID_PARAMETER;
    View v;
    if (LONG rc = open_view(hKey, KEY_ENUMERATE_SUB_KEYS, v); rc != ERROR_SUCCESS) return rc;
    std::u16string found;
    std::int64_t time = 0;
    if (!view_child_at(v, index, found, time)) return ERROR_NO_MORE_ITEMS;
    std::basic_string<Ch> text;
    if constexpr (std::is_same_v<Ch, char>) {
        text = plat::to_utf8(found);
    } else {
        text = std::move(found);
    }
    if (text.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = Ch{};
    *cch = static_cast<DWORD>(text.size());
    if (cls && cch_cls && *cch_cls) cls[0] = Ch{};
    if (cch_cls) *cch_cls = 0;
    put_filetime(write_time, time);
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace plat::reg

using namespace plat::reg;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (ulOptions & ~REG_OPTION_OPEN_LINK) return ERROR_INVALID_PARAMETER;
    auto k = resolve(hKey);
    if (!k) return ERROR_INVALID_HANDLE;
    SubPath sp;
    if (LONG rc = split(lpSubKey, sp); rc != ERROR_SUCCESS) return rc;
    return open_key(*k, hKey, sp, samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (dwOptions & (REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK)) return ERROR_NOT_SUPPORTED;
    if (dwOptions & ~(REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) {
        return ERROR_INVALID_PARAMETER;
    }
    auto k = resolve(hKey);
    if (!k) return ERROR_INVALID_HANDLE;
    SubPath sp;
    if (LONG rc = split(lpSubKey, sp); rc != ERROR_SUCCESS) return rc;
    LONG rc = open_key(*k, hKey, sp, samDesired, phkResult);
    if (rc == ERROR_SUCCESS && lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    if (!(k->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    bool created = false;
    rc = create_key(*k, sp, samDesired, phkResult, created);
    if (rc == ERROR_SUCCESS && lpdwDisposition) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return rc;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (is_predefined(hKey)) return ERROR_SUCCESS;
    if (!plat::object_as<RegKey>(hKey)) return ERROR_INVALID_HANDLE;
    plat::close_handle(hKey);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name = lpValueName ? lpValueName : u"";
    return with_value(hKey, name, [&](const Value& v) {
        if (lpType) *lpType = v.type;
        return copy_out(v.data.data(), v.data.size(), lpData, lpcbData);
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::u16string name = lpValueName ? plat::to_utf16(lpValueName) : std::u16string();
    return with_value(hKey, name, [&](const Value& v) {
        if (lpType) *lpType = v.type;
        if (!is_string_type(v.type))
            return copy_out(v.data.data(), v.data.size(), lpData, lpcbData);
        std::string text = string_data_as_utf8(v.data);
        return copy_out(reinterpret_cast<const BYTE*>(text.data()), text.size(), lpData, lpcbData);
    });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData) {
    const DWORD wanted = dwFlags & RRF_RT_ANY;
    if (!wanted || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
    if ((wanted & RRF_RT_REG_EXPAND_SZ) && wanted != RRF_RT_ANY && !(dwFlags & RRF_NOEXPAND)) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = pcbData ? *pcbData : 0;
    auto fail = [&](LONG rc) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && capacity) std::memset(pvData, 0, capacity);
        return rc;
    };
    HKEY key = hkey;
    HKEY opened = nullptr;
    if (lpSubKey && *lpSubKey) {
        if (LONG rc = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &opened);
            rc != ERROR_SUCCESS) {
            return fail(rc);
        }
        key = opened;
    }
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    LONG rc = with_value(key, lpValue ? lpValue : u"", [&](const Value& v) {
        type = v.type;
        data = v.data;
        return LONG(ERROR_SUCCESS);
    });
    if (opened) RegCloseKey(opened);
    if (rc != ERROR_SUCCESS) return fail(rc);

    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        std::u16string text(data.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        text.resize(std::min(text.find(u'\0'), text.size()));
        text = expand(text);
        data.assign(reinterpret_cast<const BYTE*>(text.data()),
                    reinterpret_cast<const BYTE*>(text.data()) + 2 * text.size());
        type = REG_SZ;
    }
    const DWORD bit = restriction_bit(type);
    if (wanted != RRF_RT_ANY && !(bit & wanted)) return fail(ERROR_UNSUPPORTED_TYPE);
    if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8) ||
        (type == REG_BINARY && wanted == RRF_RT_DWORD && data.size() != 4) ||
        (type == REG_BINARY && wanted == RRF_RT_QWORD && data.size() != 8)) {
        return fail(ERROR_DATATYPE_MISMATCH);
    }
    if (is_string_type(type)) {
        // Strings come back terminated, multi-strings with their final empty string.
        if (data.size() % 2) data.pop_back();
        auto unit_at = [&](std::size_t from_end) {
            std::size_t i = data.size() - 2 * from_end;
            return data[i] | (data[i + 1] << 8);
        };
        if (data.size() < 2 || unit_at(1) != 0) data.insert(data.end(), {0, 0});
        if (type == REG_MULTI_SZ && (data.size() < 4 || unit_at(2) != 0)) {
            data.insert(data.end(), {0, 0});
        }
    }
    if (pdwType) *pdwType = type;
    rc = copy_out(data.data(), data.size(), static_cast<LPBYTE>(pvData), pcbData);
    return rc == ERROR_SUCCESS ? rc : fail(rc);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(hKey, KEY_SET_VALUE, k); rc != ERROR_SUCCESS) return rc;
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::u16string_view name = lpValueName ? lpValueName : u"";
    if (name.size() > MAX_VALUE_NAME_CHARS) return ERROR_INVALID_PARAMETER;
    Anchor a;
    std::vector<std::u16string> names;
    if (LONG rc = value_anchor(*k, a, names); rc != ERROR_SUCCESS) return rc;
    return change(a, [&](Edit& e, Node* n) {
        e.set_value(n, name, dwType, lpData, cbData);
        return LONG(ERROR_SUCCESS);
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(hKey, KEY_SET_VALUE, k); rc != ERROR_SUCCESS) return rc;
    std::u16string_view name = lpValueName ? lpValueName : u"";
    Anchor a;
    std::vector<std::u16string> names;
    if (LONG rc = value_anchor(*k, a, names); rc != ERROR_SUCCESS) return rc;
    if (a.names) return ERROR_FILE_NOT_FOUND;  // HKEY_CLASSES_ROOT before any class
    return change(a, [&](Edit& e, Node* n) {
        return e.delete_value(n, name) ? LONG(ERROR_SUCCESS) : LONG(ERROR_FILE_NOT_FOUND);
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(hKey, kWriteRights, k); rc != ERROR_SUCCESS) return rc;
    SubPath sp;
    if (LONG rc = split(lpSubKey, sp); rc != ERROR_SUCCESS) return rc;
    return delete_key(*k, sp, false);
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
    return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(hKey, kWriteRights, k); rc != ERROR_SUCCESS) return rc;
    if (lpSubKey) {
        SubPath sp;
        if (LONG rc = split(lpSubKey, sp); rc != ERROR_SUCCESS) return rc;
        return delete_key(*k, sp, true);
    }
    Anchor a;
    std::vector<std::u16string> names;
    if (LONG rc = value_anchor(*k, a, names); rc != ERROR_SUCCESS) return rc;
    if (a.names) return ERROR_SUCCESS;  // HKEY_CLASSES_ROOT before any class
    return change(a, [&](Edit& e, Node* n) {
        e.clear(n);
        return LONG(ERROR_SUCCESS);
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
    return enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                    lpftLastWriteTime);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                    lpftLastWriteTime);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) {
        return ERROR_INVALID_PARAMETER;
    }
    View v;
    if (LONG rc = open_view(hKey, KEY_QUERY_VALUE, v); rc != ERROR_SUCCESS) return rc;
    const Value* val = view_value_at(v, dwIndex);
    if (!val) return ERROR_NO_MORE_ITEMS;
    if (val->name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    std::copy(val->name.begin(), val->name.end(), lpValueName);
    lpValueName[val->name.size()] = u'\0';
    *lpcchValueName = static_cast<DWORD>(val->name.size());
    if (lpType) *lpType = val->type;
    return copy_out(val->data.data(), val->data.size(), lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    View v;
    if (LONG rc = open_view(hKey, KEY_QUERY_VALUE, v); rc != ERROR_SUCCESS) return rc;
    if (lpClass && lpcchClass) {
        if (*lpcchClass == 0) return ERROR_MORE_DATA;
        lpClass[0] = u'\0';
    }
    if (lpcchClass) *lpcchClass = 0;
    DWORD subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0;
    std::int64_t time = 0;
    each_child(v, [&](std::u16string_view name, std::int64_t) {
        ++subkeys;
        max_subkey = std::max(max_subkey, static_cast<DWORD>(name.size()));
        return true;
    });
    each_value(v, [&](const Value& val) {
        ++values;
        max_name = std::max(max_name, static_cast<DWORD>(val.name.size()));
        max_data = std::max(max_data, static_cast<DWORD>(val.data.size()));
        return true;
    });
    for (const Node* n : v.node) {
        if (n) time = std::max(time, n->write_time);
    }
    if (lpcSubKeys) *lpcSubKeys = subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_subkey;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    put_filetime(lpftLastWriteTime, time);
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
    auto k = resolve(hKey);
    if (!k) return ERROR_INVALID_HANDLE;
    switch (k->kind) {
        case RegKey::Kind::plain:
            return k->hive->flush();
        case RegKey::Kind::classes:
            if (LONG rc = own_hive().flush(); rc != ERROR_SUCCESS) return rc;
            return machine_hive().flush();
        case RegKey::Kind::users:
            return ERROR_SUCCESS;
    }
    return ERROR_INVALID_HANDLE;
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
    std::shared_ptr<RegKey> k;
    if (LONG rc = open_key(hKey, KEY_NOTIFY, k); rc != ERROR_SUCCESS) return rc;
    if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) ||
        !(dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (fAsynchronous && !hEvent) return ERROR_INVALID_PARAMETER;
    View v;
    if (LONG rc = open_view(*k, v); rc != ERROR_SUCCESS) return rc;
    std::vector<WatchTarget> targets;
    switch (k->kind) {
        case RegKey::Kind::plain:
            targets.push_back(WatchTarget{k->hive, k->path, v.node[0]->id});
            break;
        case RegKey::Kind::classes:
            if (v.node[0]) {
                targets.push_back(WatchTarget{&own_hive(), classes_path(k->path), v.node[0]->id});
            }
            if (v.node[1]) {
                targets.push_back(
                    WatchTarget{&machine_hive(), classes_path(k->path), v.node[1]->id});
            }
            break;
        case RegKey::Kind::users:
            break;
    }
    return arm_watch(k.get(), targets, bWatchSubtree != FALSE, dwNotifyFilter,
                     fAsynchronous ? hEvent : nullptr);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    if (!lpSubKey) return RegOpenKeyExW(hKey, nullptr, ulOptions, samDesired, phkResult);
    std::u16string sub = plat::to_utf16(lpSubKey);
    return RegOpenKeyExW(hKey, sub.c_str(), ulOptions, samDesired, phkResult);
}

namespace plat {

std::optional<DWORD> reg_query_dword(HKEY key, LPCWSTR name) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v) {
        return std::nullopt;
    }
    return v;
}

std::vector<std::u16string> reg_query_strings(HKEY key, LPCWSTR name) {
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (!reg::is_string_type(type)) return {};
    std::u16string text(size / 2 + 1, u'\0');
    size = static_cast<DWORD>(text.size() * 2);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    text.resize(size / 2);
    std::vector<std::u16string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(u'\0', start);
        if (end == start) break;
        out.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (type != REG_MULTI_SZ || end == text.npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace plat
