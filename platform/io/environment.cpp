// Environment variables and the computer name.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal.h"

extern char** environ;

namespace plat::io {
namespace {

// Held from the search for a name through the getenv, setenv or unsetenv that uses it, so that no
// other holder changes the variable in between.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

// The name under which the variable is set: an exact match, else one that differs in
// case only (variable names ignore case on Windows). Caller holds env_mutex().
std::optional<std::string> find_name(const std::string& name) {
    // The exact name goes first: with both "Path" and "PATH" set, each finds itself. Otherwise the
    // first match in environ's order wins.
    if (std::getenv(name.c_str())) return name;
    std::u16string wanted = to_utf16(name);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view n = entry.substr(0, eq);
        if (same_name(to_utf16(n), wanted)) return std::string(n);
    }
    return std::nullopt;
}

std::optional<std::u16string> lookup(std::u16string_view name) {
    if (name.empty()) return std::nullopt;
    std::lock_guard lock(env_mutex());
    auto n = find_name(to_utf8(name));
    if (!n) return std::nullopt;
    // Converted to a string of its own under the lock, since a later setenv may invalidate what
    // getenv points to.
    return to_utf16(std::getenv(n->c_str()));
}

std::u16string computer_name() {
    char host[256] = {};
    // One byte less than the zeroed array, so the name ends in a zero even when it is cut short.
    if (::gethostname(host, sizeof host - 1) != 0) return u"LOCALHOST";
    std::string_view h(host);
    // Only the first label counts: "build.example.org" gives "BUILD".
    h = h.substr(0, h.find('.'));
    std::u16string name = to_utf16(h);
    for (auto& c : name) {
        if (c >= u'a' && c <= u'z') c -= 0x20;
    }
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    return name;
}

template <class Ch>
BOOL put_name(std::basic_string_view<Ch> name, Ch* buf, LPDWORD size) {
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    // On failure *size becomes the room needed with the terminator, 6 for "BUILD", so the caller
    // can try again.
    if (!buf || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return fail(ERROR_BUFFER_OVERFLOW);
    }
    *size = copy_out<Ch>(name, buf, *size);
    return TRUE;
}

}  // namespace
}  // namespace plat::io

using namespace plat::io;

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    auto value = lookup(wview(lpName));
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (value->empty()) SetLastError(NO_ERROR);  // tells an empty value from a failure
    return copy_out<char16_t>(*value, lpBuffer, nSize);
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    auto name = wview(lpName);
    // An '=' in the name would move the border between name and value in the environment entry.
    if (name.empty() || name.find(u'=') != std::u16string_view::npos)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(env_mutex());
    std::string n = to_utf8(name);
    // The spelling already set is reused: setting "PATH" while "Path" exists changes that one and
    // adds no second. A null value removes the variable; an empty one stays set.
    auto existing = find_name(n);
    if (!lpValue) {
        if (!existing) return fail(ERROR_ENVVAR_NOT_FOUND);
        ::unsetenv(existing->c_str());
        return TRUE;
    }
    if (::setenv(existing ? existing->c_str() : n.c_str(), to_utf8(lpValue).c_str(), 1) != 0)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view src(lpSrc);
    std::u16string out;
    out.reserve(src.size());
    for (std::size_t i = 0; i < src.size();) {
        if (src[i] == u'%') {
            auto close = src.find(u'%', i + 1);
            // "%%" encloses no name, so it is not looked up.
            if (close != std::u16string_view::npos && close > i + 1) {
                if (auto value = lookup(src.substr(i + 1, close - i - 1))) {
                    out += *value;
                    // Goes on after the closing '%' in the source, so percent signs inside a value
                    // are not expanded again.
                    i = close + 1;
                    continue;
                }
            }
            // Not a known variable: the '%' stays and may close nothing or open the next.
        }
        // In "a%b%HOME%" with no variable b, the first '%' is copied alone, and the second can
        // then open HOME.
        out += src[i++];
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // A buffer that is too small is left untouched; the result, greater than nSize, tells the
    // caller.
    if (lpDst && nSize >= needed) copy_out<char16_t>(out, lpDst, nSize);
    return needed;
}

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    std::u16string name = computer_name();
    return put_name<char16_t>(name, lpBuffer, nSize);
}

BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
    // Sizes here count UTF-8 bytes, which can exceed the number of UTF-16 units the name was cut
    // to.
    std::string name = to_utf8(computer_name());
    return put_name<char>(name, lpBuffer, nSize);
}
