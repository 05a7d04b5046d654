// Modules: the program and the libraries loaded with LoadLibrary, over the dynamic loader.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace fs = std::filesystem;

namespace plat::io {
namespace {

struct Module {
    void* dl = nullptr;       // the loader's handle
    link_map* map = nullptr;  // the loader's record of the library
    fs::path path;            // absolute
    long refs = 0;
};

class Modules {
public:
    static Modules& instance() {
        static auto* m = new Modules;  // never destroyed: libraries may be freed at exit
        return *m;
    }

    HMODULE program() const { return program_; }

    // Registers one more load of dl and returns its module handle.
    HMODULE add(void* dl) {
        std::lock_guard lock(mutex_);
        if (auto it = by_dl_.find(dl); it != by_dl_.end()) {
            ++modules_.at(it->second).refs;
            return to_handle(it->second);
        }
        Module m;
        m.dl = dl;
        ::dlinfo(dl, RTLD_DI_LINKMAP, &m.map);
        m.path = absolute_path(m.map && m.map->l_name ? m.map->l_name : "");
        m.refs = 1;
        auto key = next_;
        next_ += kStep;
        by_dl_.emplace(dl, key);
        modules_.emplace(key, std::move(m));
        return to_handle(key);
    }

    // Drops one load; the loader handle to close when it was the last, else null.
    // Fails (false) for an unknown handle.
    bool release(HMODULE h, void*& to_close) {
        to_close = nullptr;
        std::lock_guard lock(mutex_);
        auto it = modules_.find(key_of(h));
        if (it == modules_.end()) return false;
        if (h == program_) return true;
        if (--it->second.refs == 0) {
            to_close = it->second.dl;
            by_dl_.erase(it->second.dl);
            modules_.erase(it);
        }
        return true;
    }

    // A copy of the module record of h (null h: the program), or false.
    bool find(HMODULE h, Module& out) {
        std::lock_guard lock(mutex_);
        auto it = modules_.find(key_of(h ? h : program_));
        if (it == modules_.end()) return false;
        out = it->second;
        return true;
    }

    // The module whose loader record is map, or null when it has no handle yet.
    HMODULE by_map(const link_map* map) {
        std::lock_guard lock(mutex_);
        for (auto& [key, m] : modules_)
            if (m.map == map) return to_handle(key);
        return nullptr;
    }

    // One more reference to h (the program keeps its one); false for an unknown handle.
    bool hold(HMODULE h) {
        std::lock_guard lock(mutex_);
        auto it = modules_.find(key_of(h));
        if (it == modules_.end()) return false;
        if (h != program_) ++it->second.refs;
        return true;
    }

    // The loaded module whose path (or, for a bare name, file name) matches.
    HMODULE lookup(const fs::path& wanted, bool bare) {
        std::lock_guard lock(mutex_);
        for (auto& [key, m] : modules_) {
            bool same =
                bare ? same_name(to_utf16(wanted.native()), to_utf16(m.path.filename().native()))
                     : m.path == wanted;
            if (same) return to_handle(key);
        }
        return nullptr;
    }

private:
    static constexpr std::uintptr_t kStep = 0x10000;

    Modules() {
        // The program: never unloaded.
        void* self = ::dlopen(nullptr, RTLD_NOW);
        Module m;
        m.dl = self;
        ::dlinfo(self, RTLD_DI_LINKMAP, &m.map);
        std::error_code ec;
        m.path = fs::read_symlink("/proc/self/exe", ec);
        m.refs = 1;
        program_ = to_handle(next_);
        modules_.emplace(next_, std::move(m));
        next_ += kStep;
    }

    static fs::path absolute_path(const char* p) {
        std::error_code ec;
        fs::path path = fs::absolute(fs::path(p), ec);
        return path.lexically_normal();
    }
    static HMODULE to_handle(std::uintptr_t key) { return reinterpret_cast<HMODULE>(key); }
    static std::uintptr_t key_of(HMODULE h) { return reinterpret_cast<std::uintptr_t>(h); }

    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Module> modules_;
    std::unordered_map<void*, std::uintptr_t> by_dl_;
    // Module handles look like image bases and are never given to another library.
    std::uintptr_t next_ = 0x10000000;
    HMODULE program_ = nullptr;
};

bool has_sep(std::u16string_view s) {
    return s.find_first_of(u"\\/") != std::u16string_view::npos;
}

// The file name to load for a caller's name: ".dll" -> ".so", no extension -> ".so",
// a trailing dot (the platform's "no extension") dropped.
std::u16string native_name(std::u16string_view name) {
    std::u16string s = plat::library_file_name(name);
    auto last = s.find_last_of(u"\\/");
    auto file = last == std::u16string::npos ? std::u16string_view(s)
                                             : std::u16string_view(s).substr(last + 1);
    if (!file.empty() && file.back() == u'.') {
        s.pop_back();
    } else if (file.find(u'.') == std::u16string_view::npos) {
        s += u".so";
    }
    return s;
}

fs::path program_folder() {
    Module m;
    Modules::instance().find(nullptr, m);
    return m.path.parent_path();
}

template <class Ch>
DWORD module_file_name(HMODULE h, Ch* buf, DWORD n) {
    Module m;
    if (!Modules::instance().find(h, m)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::basic_string<Ch> text;
    if constexpr (sizeof(Ch) == 2) {
        text = plat::to_win_path(m.path);
    } else {
        text = plat::to_win_path_utf8(m.path);
    }
    if (n == 0 || !buf) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() < n) return copy_out<Ch>(text, buf, n);
    // Cut to the buffer, terminated, as the platform does.
    std::memcpy(buf, text.data(), (n - 1) * sizeof(Ch));
    buf[n - 1] = Ch{};
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
}

}  // namespace
}  // namespace plat::io

using namespace plat::io;

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    constexpr DWORD kKnown = LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (!lpLibFileName || hFile || (dwFlags & ~kKnown)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string_view given(lpLibFileName);
    if (given.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::u16string name = native_name(given);
    fs::path target;
    if (has_sep(name)) {
        auto p = resolve(name);
        if (!p) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        target = *p;
    } else {
        fs::path beside = program_folder() / plat::to_fs_path(name);
        struct statx st;
        target = stat_path(beside, st) ? beside : plat::to_fs_path(name);
    }
    // Constructors of the library run here; they may load libraries themselves, so no
    // lock is held.
    void* dl = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        ::dlerror();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return Modules::instance().add(dl);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    return LoadLibraryExW(Wide(lpLibFileName), nullptr, 0);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Module m;
    if (!Modules::instance().find(hModule, m)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // No ordinals here: a "name" below 0x10000 is one.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ::dlerror();
    void* sym = ::dlsym(m.dl, lpProcName);
    if (!sym) {
        ::dlerror();
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Only the module's own exports count, not those of the libraries it depends on.
    Dl_info info;
    link_map* owner = nullptr;
    if (::dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
        owner != m.map) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    void* to_close = nullptr;
    if (!hLibModule || !Modules::instance().release(hLibModule, to_close))
        return fail(ERROR_MOD_NOT_FOUND);
    if (to_close) ::dlclose(to_close);  // destructors may call back in: no lock held
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return Modules::instance().program();
    std::u16string name = native_name(lpModuleName);
    HMODULE h = nullptr;
    if (has_sep(name)) {
        if (auto p = resolve(name)) {
            std::error_code ec;
            h = Modules::instance().lookup(fs::absolute(*p, ec).lexically_normal(), false);
        }
    } else {
        h = Modules::instance().lookup(plat::to_fs_path(name), true);
    }
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    constexpr DWORD kKnown =
        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!phModule) return fail(ERROR_INVALID_PARAMETER);
    *phModule = nullptr;
    if (dwFlags & ~kKnown) return fail(ERROR_INVALID_PARAMETER);
    Modules& modules = Modules::instance();
    HMODULE h = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info;
        link_map* map = nullptr;
        if (::dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
            !map)
            return fail(ERROR_MOD_NOT_FOUND);
        h = modules.by_map(map);
        if (!h) {
            // Mapped by the loader, not by LoadLibrary: the handle keeps one reference of
            // its own, as the loader does, and is never unloaded through it.
            void* dl = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
            if (!dl) {
                ::dlerror();
                return fail(ERROR_MOD_NOT_FOUND);
            }
            h = modules.add(dl);
        }
    } else {
        h = GetModuleHandleW(lpModuleName);
        if (!h) return FALSE;
    }
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !modules.hold(h))
        return fail(ERROR_MOD_NOT_FOUND);
    *phModule = h;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return module_file_name(hModule, lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    return module_file_name(hModule, lpFilename, nSize);
}
