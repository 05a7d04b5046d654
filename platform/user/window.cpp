// Window classes and windows: creation, destruction, properties, enumeration.
#include <algorithm>
#include <cstring>

#include "user_internal.h"

namespace plat::user {

namespace {

// Keeps the process's window classes and windows in two tables and runs each window through
// creation, property access and destruction. Registration stores a class under its folded name;
// creation resolves that class, enters a new window in the table under a fresh handle, and only
// then calls its procedure. Destruction moves the window's state forward, sends the closing
// messages down the tree and finally takes the window out of the table. Lookups return shared
// pointers, so a Window object outlives its table entry while a caller still uses it. Table locks
// are dropped before a procedure or callback runs, because those may call back into these same
// functions.
std::u16string fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) {
        // Only ASCII letters are folded, so "Edit" and "EDIT" share a key while names differing in
        // the case of an accented letter stay distinct.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

std::u16string from_wide(LPCWSTR s) {
    return s ? std::u16string(s) : std::u16string();
}

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string from_utf8(const char* s) {
    // Each lead byte gives the first bits and the number of continuation bytes, and each of those
    // adds six bits. For example C3 A9 starts with 0x03 and one extra byte, and (0x03 << 6) | 0x29
    // gives U+00E9. A null pointer gives an empty string.
    std::u16string out;
    if (!s) return out;
    auto p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        char32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            out.push_back(u'\uFFFD');
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i, ++p) {
            // The byte that breaks a sequence is not consumed, so the outer loop decodes it
            // afresh. The terminating zero is no continuation byte either, so a truncated sequence
            // cannot carry p past the end of the string.
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Smallest code point that needs each sequence length, indexed by the count of
        // continuation bytes. It rejects overlong forms: C0 80 decodes to 0, which is below 0x80,
        // and becomes a single U+FFFD.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
        } else if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600,
            // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// ---- Class table ------------------------------------------------------------------

struct ClassTable {
    // Guards all the other members; class_key expects its caller to hold it.
    std::mutex mutex;
    std::vector<std::shared_ptr<WindowClass>> classes;
    // Keyed by folded name and shared by classes of that name in different modules. Unregistering
    // a class leaves its entry, so registering the name again yields the same atom.
    std::unordered_map<std::u16string, ATOM> atoms;  // one atom per name, as in an atom table
    ATOM next_atom = 0xC000;
};

ClassTable& class_table() {
    // Allocated once and never freed, so the table stays usable while static objects are being
    // destroyed at exit.
    static auto* t = new ClassTable;
    return *t;
}

// The name key of a class name given as a string or as an atom; empty when unknown.
std::u16string class_key(ClassTable& t, LPCWSTR name) {
    // A pointer value that fits in 16 bits is an atom, not an address, and must not be
    // dereferenced. A null name also takes the atom path and finds nothing, since atoms start at
    // 0xC000.
    if (!IS_INTRESOURCE(name)) return fold(name);
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [key, a] : t.atoms) {
        if (a == atom) return key;
    }
    return {};
}

// The class CreateWindowEx uses: the module's own class of that name, else a global
// class of that name, else the only class of that name.
std::shared_ptr<WindowClass> resolve_class(LPCWSTR name, HINSTANCE instance) {
    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    std::u16string key = class_key(t, name);
    // An empty key can match no class, because register_class refuses empty names.
    if (key.empty()) return nullptr;
    std::shared_ptr<WindowClass> global, any;
    int count = 0;
    for (auto& c : t.classes) {
        if (c->folded != key) continue;
        // A class of the same module wins at once, even when a global class of that name was seen
        // earlier in the list.
        if (c->instance == instance) return c;
        if (c->style & CS_GLOBALCLASS) global = c;
        any = c;
        ++count;
    }
    if (global) return global;
    // With no own and no global class, the name must be unambiguous: if two other modules each
    // registered it privately, count is 2 and the lookup fails instead of picking one.
    return count == 1 ? any : nullptr;
}

ATOM register_class(const WNDCLASSEXW& wc, std::u16string name) {
    // Extra sizes from 0 to 0x10000 bytes inclusive are accepted. The class size ends up in a
    // resize in create_window, so a negative value must not get through.
    if (name.empty() || !wc.lpfnWndProc || wc.cbClsExtra < 0 || wc.cbWndExtra < 0 ||
        wc.cbWndExtra > 0x10000 || wc.cbClsExtra > 0x10000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    // The key is folded before the next statement moves the name away.
    c->folded = fold(name);
    c->name = std::move(name);
    c->style = wc.style;
    c->proc = wc.lpfnWndProc;
    c->cbClsExtra = wc.cbClsExtra;
    c->cbWndExtra = wc.cbWndExtra;
    c->instance = wc.hInstance;
    c->icon = wc.hIcon;
    c->iconSm = wc.hIconSm;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;

    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    const bool global = c->style & CS_GLOBALCLASS;
    for (auto& o : t.classes) {
        if (o->folded != c->folded) continue;
        // The same name may be registered once per module, and at most one of those classes may be
        // global. This is why resolve_class can take whichever global match it meets.
        if (o->instance == c->instance || (global && (o->style & CS_GLOBALCLASS))) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    // try_emplace keeps the atom a name already has; next_atom is used up only when the name is
    // new.
    auto [it, added] = t.atoms.try_emplace(c->folded, t.next_atom);
    if (added) {
        // The value 0xFFFF marks exhaustion and is never handed out. The entry just added is
        // removed again so that no name stays mapped to it.
        if (t.next_atom == 0xFFFF) {
            t.atoms.erase(it);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        ++t.next_atom;
    }
    c->atom = it->second;
    t.classes.push_back(c);
    return c->atom;
}

// ---- Window table ----------------------------------------------------------------

// Removes a dead window from the table and from its parent's list; drops its queued
// posted messages and its timers. Caller holds no lock.
void finalize(const std::shared_ptr<Window>& w) {
    // Marked dead before the table lock is taken, so find_window already refuses the window during
    // the short time its entry is still in the map.
    w->state.store(WindowState::Dead, std::memory_order_release);
    {
        auto& t = window_table();
        std::unique_lock lock(t.mutex);
        t.map.erase(key_of(w->hwnd));
        if (w->parent) {
            // The parent is looked up by handle because it may have left the table before its
            // child.
            if (auto it = t.map.find(key_of(w->parent)); it != t.map.end()) {
                auto& c = it->second->children;
                c.erase(std::remove(c.begin(), c.end(), w->hwnd), c.end());
            }
        }
    }
    // Balances the increment in create_window; UnregisterClassW refuses a class while this count
    // is above zero.
    w->cls->windows.fetch_sub(1);
    Queue& q = *w->owner;
    std::lock_guard lock(q.mutex);
    HWND h = w->hwnd;
    q.posted.remove_if([h](const MSG& m) { return m.hwnd == h; });
    std::erase_if(q.timers, [h](const Timer& t) { return t.hwnd == h; });
}

// Lists a window's descendants depth first, each before its own children and siblings in creation
// order: with children B and C, and D under B, the result is B, D, C. The caller holds the table's
// mutex for the whole walk, as the recursion does not lock.
void collect_descendants(WindowTable& t, const Window& w, std::vector<HWND>& out) {
    for (HWND h : w.children) {
        auto it = t.map.find(key_of(h));
        if (it == t.map.end()) continue;
        out.push_back(h);
        collect_descendants(t, *it->second, out);
    }
}

// Creates a window owned by the calling thread and sends it WM_NCCREATE and then WM_CREATE.
// Returns null when a check fails, when the procedure refuses either message, or when the window
// is destroyed while it is being created.
HWND create_window(DWORD exStyle, LPCWSTR classArg, std::u16string name, DWORD style, int x, int y,
                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                   LPVOID param) {
    if (!classArg) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto cls = resolve_class(classArg, instance);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // WS_CHILD decides what the parent argument means: with it the handle becomes the parent,
    // without it the owner of a top-level window. HWND_MESSAGE is a marker and not a window, so it
    // must be tested before any lookup.
    const bool child = style & WS_CHILD;
    const bool message_only = parent == HWND_MESSAGE;
    std::shared_ptr<Window> parent_window;
    if (message_only) {
        // no parent
    } else if (parent) {
        parent_window = window_of(parent);
        if (!parent_window) return nullptr;
    } else if (child) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }

    auto w = std::make_shared<Window>();
    w->owner = current_queue_ptr();
    w->cls = cls;
    w->message_only = message_only;
    w->name = std::move(name);
    w->proc.store(cls->proc);
    w->instance.store(instance);
    w->style.store(static_cast<LONG>(style));
    w->exstyle.store(static_cast<LONG>(exStyle));
    w->extra.resize(static_cast<std::size_t>(cls->cbWndExtra));
    if (parent_window) {
        if (child) {
            w->parent = parent;
            // For a child window the menu argument carries its id, which GWLP_ID reads back.
            w->id.store(reinterpret_cast<LONG_PTR>(menu));
        } else {
            w->owner_window.store(parent);
        }
    }
    {
        auto& t = window_table();
        std::unique_lock lock(t.mutex);
        // The parent was looked up without this lock and may have died since, so it is checked
        // again under the lock that also guards its list of children.
        if (parent_window && !parent_window->live()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // Handles go 0x10010, 0x10012 and so on, and are not reused, so a stale handle cannot come
        // to name a newer window. The entry goes in before the first message because the procedure
        // may pass its handle to functions that look it up.
        w->hwnd = reinterpret_cast<HWND>(t.next);
        t.next += 2;
        t.map.emplace(key_of(w->hwnd), w);
        if (w->parent) parent_window->children.push_back(w->hwnd);
    }
    cls->windows.fetch_add(1);

    CREATESTRUCTW cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cy = height;
    cs.cx = width;
    cs.y = y;
    cs.x = x;
    cs.style = static_cast<LONG>(style);
    cs.lpszName = w->name.c_str();
    cs.lpszClass = classArg;
    cs.dwExStyle = exStyle;

    // A zero result refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, since
    // WM_CREATE was never sent.
    if (!call_window(*w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        w->state.store(WindowState::Destroying);
        call_window(*w, WM_NCDESTROY, 0, 0);
        finalize(w);
        return nullptr;
    }
    // An exchange and not a plain store, so that a window which has already moved on to Destroying
    // or Dead is not brought back to Alive.
    WindowState expected = WindowState::Creating;
    if (!w->state.compare_exchange_strong(expected, WindowState::Alive)) {
        return nullptr;  // destroyed during WM_NCCREATE
    }
    // Only -1 refuses here, so the default result of 0 accepts. The refused window goes through
    // the full destruction, unless the procedure has already finished that itself.
    if (call_window(*w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        if (w->live()) destroy_window_tree(w);
        return nullptr;
    }
    // The procedure may accept WM_CREATE and still have destroyed the window, in which case the
    // caller gets null and not a dead handle.
    return w->live() ? w->hwnd : nullptr;
}

// Compares queues, using the lookup that does not create one: a thread without a queue yields null
// and so owns no window.
bool owned_by_caller(const Window& w) {
    return w.owner.get() == current_queue_if_any();
}

}  // namespace

WindowTable& window_table() {
    static auto* t = new WindowTable;  // never destroyed: windows may die during exit
    return *t;
}

std::shared_ptr<Window> find_window(HWND h) {
    // The returned pointer keeps the object alive but not the window: another thread may destroy
    // it right after the lock is released, so callers must cope with a window that has become
    // dead.
    if (!h) return nullptr;
    auto& t = window_table();
    std::shared_lock lock(t.mutex);
    auto it = t.map.find(key_of(h));
    if (it == t.map.end() || !it->second->live()) return nullptr;
    return it->second;
}

std::shared_ptr<Window> window_of(HWND h) {
    auto w = find_window(h);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// The caller must hold a shared pointer to w for the duration, since the procedure may destroy the
// window and drop the table's reference.
LRESULT call_window(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    const MessageSpan span(w.hwnd, msg, w.cls ? &w.cls->name : nullptr);
    // Read once per call, so a procedure that replaces itself through SetWindowLongPtrW finishes
    // this message and the new one gets the next.
    WNDPROC p = w.proc.load(std::memory_order_acquire);
    return p ? p(w.hwnd, msg, wParam, lParam) : DefWindowProcW(w.hwnd, msg, wParam, lParam);
}

// Messages run from the top down and back up: for a parent P with child C the order is WM_DESTROY
// to P, WM_DESTROY to C, WM_NCDESTROY to C, WM_NCDESTROY to P.
void destroy_window_tree(const std::shared_ptr<Window>& w) {
    WindowState s = w->state.load();
    // Only the call that moves the state to Destroying goes on. A nested DestroyWindow from inside
    // WM_DESTROY returns here, so neither message is sent twice. A failed exchange reloads s for
    // the next check.
    do {
        if (s == WindowState::Destroying || s == WindowState::Dead) return;
    } while (!w->state.compare_exchange_weak(s, WindowState::Destroying));

    call_window(*w, WM_DESTROY, 0, 0);
    // The children are copied after WM_DESTROY, so the list reflects what that handler did.
    // Looping over the live list under the lock would not work, because finalize takes the same
    // mutex exclusively and erases from that list.
    std::vector<std::shared_ptr<Window>> children;
    {
        auto& t = window_table();
        std::shared_lock lock(t.mutex);
        for (HWND h : w->children) {
            if (auto it = t.map.find(key_of(h)); it != t.map.end()) children.push_back(it->second);
        }
    }
    for (auto& c : children) {
        if (c->owner == w->owner) {
            destroy_window_tree(c);
        } else {
            // A child of another thread is destroyed by its owner; wait for that.
            auto m = std::make_shared<SentMessage>();
            m->kind = SentMessage::Kind::Destroy;
            m->hwnd = c->hwnd;
            // SMTO_NORMAL keeps this thread serving messages sent to it while it waits, so a
            // child's procedure that sends a message to this thread does not leave both waiting
            // for each other.
            send_and_wait(*c->owner, std::move(m), SMTO_NORMAL, INFINITE, false);
        }
    }
    call_window(*w, WM_NCDESTROY, 0, 0);
    finalize(w);
}

// Runs no window procedure: the owner thread has ended, so its windows disappear without
// WM_DESTROY or WM_NCDESTROY.
void destroy_thread_windows(Queue& q) {
    std::vector<std::shared_ptr<Window>> dead;
    std::vector<std::shared_ptr<Window>> others;
    {
        auto& t = window_table();
        std::unique_lock lock(t.mutex);
        // Collected first and erased afterwards, because erasing inside this loop would invalidate
        // its iterator.
        for (auto& [key, w] : t.map) {
            if (w->owner.get() == &q) dead.push_back(w);
        }
        for (auto& w : dead) {
            w->state.store(WindowState::Dead, std::memory_order_release);
            t.map.erase(key_of(w->hwnd));
        }
        // Needs a second pass: once all of this queue's windows are out of the map, any parent or
        // child still found there belongs to another thread.
        for (auto& w : dead) {
            if (w->parent) {
                if (auto it = t.map.find(key_of(w->parent)); it != t.map.end()) {
                    auto& c = it->second->children;
                    c.erase(std::remove(c.begin(), c.end(), w->hwnd), c.end());
                }
            }
            for (HWND h : w->children) {
                if (auto it = t.map.find(key_of(h)); it != t.map.end())
                    others.push_back(it->second);
            }
        }
    }
    for (auto& w : dead) w->cls->windows.fetch_sub(1);
    // Children on other threads go with their parent, destroyed by their own threads.
    for (auto& c : others) {
        auto m = std::make_shared<SentMessage>();
        m->kind = SentMessage::Kind::Destroy;
        m->hwnd = c->hwnd;
        // Queued without waiting for a result; the sender field stays null, which means that
        // nobody waits.
        c->owner->enqueue_sent(std::move(m));
    }
}

// Registers a class from any of the callers' records. An extended record must give its
// size; the name must be a string (an atom names no class yet).
template <class Record>
ATOM register_record(const Record* wc) {
    // True for the record types with a small icon, which are also the ones that carry cbSize.
    // Fields missing from the plain record are touched only under if constexpr, so one template
    // serves both.
    constexpr bool extended = requires {
        wc->hIconSm;
    };
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if constexpr (extended) {
        if (wc->cbSize != sizeof(Record)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // All records are copied into one wide form. Its class name stays null because the converted
    // name is passed separately.
    WNDCLASSEXW w{};
    w.cbSize = sizeof(w);
    w.style = wc->style;
    w.lpfnWndProc = wc->lpfnWndProc;
    w.cbClsExtra = wc->cbClsExtra;
    w.cbWndExtra = wc->cbWndExtra;
    w.hInstance = wc->hInstance;
    w.hIcon = wc->hIcon;
    w.hCursor = wc->hCursor;
    w.hbrBackground = wc->hbrBackground;
    if constexpr (extended) w.hIconSm = wc->hIconSm;
    // A narrow class name is read as UTF-8, so the same name registered through either form gets
    // the same key.
    if constexpr (std::is_same_v<decltype(wc->lpszClassName), LPCSTR>) {
        return register_class(w, from_utf8(wc->lpszClassName));
    } else {
        return register_class(w, from_wide(wc->lpszClassName));
    }
}

}  // namespace plat::user

using namespace plat::user;
using plat::fail;

// ---- Classes ---------------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    return register_record(wc);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
    return register_record(wc);
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
    return register_record(wc);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (!className) return fail(ERROR_CLASS_DOES_NOT_EXIST);
    auto& t = class_table();
    std::lock_guard lock(t.mutex);
    std::u16string key = class_key(t, className);
    // The instance must match exactly, so a global class can be removed only with the instance
    // that registered it.
    auto it = std::find_if(t.classes.begin(), t.classes.end(), [&](const auto& c) {
        return !key.empty() && c->folded == key && c->instance == instance;
    });
    if (it == t.classes.end()) return fail(ERROR_CLASS_DOES_NOT_EXIST);
    if ((*it)->windows.load() > 0) return fail(ERROR_CLASS_HAS_WINDOWS);
    // Drops the table's reference only; a Window holds its own shared pointer to its class.
    t.classes.erase(it);
    return TRUE;
}

// ---- Windows ---------------------------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    return create_window(exStyle, className, from_wide(windowName), style, x, y, width, height,
                         parent, menu, instance, param);
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    // Declared outside the branch because classArg points into it, and the window procedure can
    // still read it through lpszClass during creation.
    std::u16string cls;
    LPCWSTR classArg = reinterpret_cast<LPCWSTR>(className);  // an atom passes as it is
    if (className && !IS_INTRESOURCE(className)) {
        cls = from_utf8(className);
        classArg = cls.c_str();
    }
    return create_window(exStyle, classArg, from_utf8(windowName), style, x, y, width, height,
                         parent, menu, instance, param);
}

BOOL DestroyWindow(HWND hwnd) {
    auto w = window_of(hwnd);
    if (!w) return FALSE;
    // Only the thread that created a window may destroy it, which keeps its destruction messages
    // on that thread.
    if (!owned_by_caller(*w)) return fail(ERROR_ACCESS_DENIED);
    destroy_window_tree(w);
    return TRUE;
}

// The answers matter to create_window: WM_NCCREATE must give nonzero or creation is cancelled,
// while the 0 given for WM_CREATE lets it proceed.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    switch (msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        default:
            return 0;
    }
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

namespace {

bool extra_slot(Window& w, int index) {
    // The whole value must fit. With 16 extra bytes and an 8-byte LONG_PTR, index 8 passes (16 <=
    // 16) and index 12 fails (20 > 16). The sign is tested first because a negative index would
    // turn into a huge size_t.
    return index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size();
}

}  // namespace

// The named indices are negative and so cannot collide with offsets into the extra bytes, which
// start at 0. A result of 0 may be a stored value or a failure; only a failure sets the last error
// here.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    auto w = window_of(hwnd);
    if (!w) return 0;
    switch (index) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc.load());
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance.load());
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner_window.load());
        case GWLP_ID:
            return w->id.load();
        case GWL_STYLE:
            return w->style.load();
        case GWL_EXSTYLE:
            return w->exstyle.load();
        case GWLP_USERDATA:
            return w->userdata.load();
        default:
            break;
    }
    if (!extra_slot(*w, index)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR v;
    std::lock_guard lock(w->extra_mutex);
    // Copied bytewise because offsets need not be aligned for a LONG_PTR.
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    auto w = window_of(hwnd);
    if (!w) return 0;
    switch (index) {
        case GWLP_WNDPROC:
            if (!value) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            // The exchange returns the old procedure in the same atomic step, so a caller that
            // subclasses the window can chain to exactly the one it replaced.
            return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(
                w->instance.exchange(reinterpret_cast<HINSTANCE>(value)));
        case GWLP_HWNDPARENT:
            // A child's parent is not changed here; the call just returns the present one.
            if (w->parent) return reinterpret_cast<LONG_PTR>(w->parent);  // use SetParent
            return reinterpret_cast<LONG_PTR>(
                w->owner_window.exchange(reinterpret_cast<HWND>(value)));
        case GWLP_ID:
            return w->id.exchange(value);
        case GWL_STYLE:
            return w->style.exchange(static_cast<LONG>(value));
        case GWL_EXSTYLE:
            return w->exstyle.exchange(static_cast<LONG>(value));
        case GWLP_USERDATA:
            return w->userdata.exchange(value);
        default:
            break;
    }
    if (!extra_slot(*w, index)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR old;
    // The old value is read and the new one written under one lock, so concurrent setters each get
    // the value they replaced and readers see no half-written slot.
    std::lock_guard lock(w->extra_mutex);
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
}

BOOL IsWindow(HWND hwnd) {
    return find_window(hwnd) ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
    auto w = window_of(hwnd);
    if (!w) return nullptr;
    // A child reports its parent and a popup its owner. A top-level window without WS_POPUP gives
    // null even when it has an owner, although GWLP_HWNDPARENT would return that owner.
    if (w->style.load() & WS_CHILD) return w->parent;
    if (w->style.load() & static_cast<LONG>(WS_POPUP)) return w->owner_window.load();
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    auto w = window_of(hwnd);
    if (!w) return 0;
    // The table holds only windows created in this process, so the id is the caller's own. It is
    // not written when the handle is invalid.
    if (processId) *processId = GetCurrentProcessId();
    return w->owner->tid;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam) {
    if (!callback) return fail(ERROR_INVALID_PARAMETER);
    // Handles are gathered under the lock and the callbacks run after it is released, so a
    // callback may create or destroy windows. Windows created meanwhile are not visited.
    std::vector<HWND> list;
    {
        auto& t = window_table();
        std::shared_lock lock(t.mutex);
        if (parent) {
            auto it = t.map.find(key_of(parent));
            if (it == t.map.end() || !it->second->live()) return fail(ERROR_INVALID_WINDOW_HANDLE);
            collect_descendants(t, *it->second, list);
        } else {
            // A null parent means the top-level windows; children and message-only windows are
            // left out.
            for (auto& [key, w] : t.map) {
                if (!w->parent && !w->message_only && w->live()) list.push_back(w->hwnd);
            }
            std::sort(list.begin(), list.end());  // handles grow with creation
        }
    }
    for (HWND h : list) {
        if (!IsWindow(h)) continue;  // destroyed by an earlier callback
        if (!callback(h, lParam)) return FALSE;
    }
    return TRUE;
}

BOOL ShowWindow(HWND hwnd, int cmdShow) {
    auto w = window_of(hwnd);
    if (!w) return FALSE;
    constexpr LONG visible = static_cast<LONG>(WS_VISIBLE);
    // Every command but SW_HIDE just sets the visible bit. The atomic operation returns the style
    // before the change, so hiding a visible window clears the bit and returns TRUE.
    LONG before = cmdShow == SW_HIDE ? w->style.fetch_and(~visible) : w->style.fetch_or(visible);
    return (before & visible) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    // Nothing is painted; the call only checks the handle.
    if (!window_of(hwnd)) return FALSE;
    return TRUE;
}

// Only the system's own icon and cursor exist here; windows are never drawn.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    if (instance || !IS_INTRESOURCE(name) ||
        reinterpret_cast<ULONG_PTR>(name) != IDI_APPLICATION.id) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The handle is a number built from the id, not a pointer to an object. Cursors use a
    // different base, so the two kinds of handle do not overlap.
    return reinterpret_cast<HICON>(static_cast<ULONG_PTR>(0x10000 + IDI_APPLICATION.id));
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
    // The cast is harmless because LoadIconW accepts only an integer id and refuses a real string
    // without reading it.
    return LoadIconW(instance, reinterpret_cast<LPCWSTR>(name));
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (instance || !IS_INTRESOURCE(name) || reinterpret_cast<ULONG_PTR>(name) != IDC_ARROW.id) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(0x20000 + IDC_ARROW.id));
}

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
    return LoadCursorW(instance, reinterpret_cast<LPCWSTR>(name));
}
