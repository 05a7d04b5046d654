// vxreg: reads and writes the registry from the command line.
//
//   vxreg query  <KEY> [/v NAME | /ve] [/s]
//   vxreg add    <KEY> [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   vxreg delete <KEY> [/v NAME | /ve | /va] [/f]
//
// KEY is ROOT\Subkey with ROOT one of HKLM, HKCU, HKCR, HKU or their long names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tool_common.h"

using plat::to_utf16;
using plat::to_utf8;
using vxtool::is_option;

namespace {

// Carries out one registry operation per run: main picks query, add or delete, and that operation
// parses its options into an Options, opens or creates the key, does the work and closes the
// handle. Argument errors end in syntax_error, and registry errors pass through fail_with, so the
// exit code tells the two apart. Values travel as raw bytes: encode builds them from text for add,
// and format_data turns them back into text for query. Questions are asked before an existing
// value is overwritten or anything is deleted, unless /f is given.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kWrongArgument = 2;

// Carries its own "ERROR: " because fail_with prints it as it stands, while it puts that prefix
// before the other texts.
const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

// One root key under both of its spellings. The long one is used for output, whichever the user
// typed.
struct Root {
    const char* short_name;
    const char* long_name;
    HKEY key;
};

// The entry with a null key ends the list. parse_key stops on it, so new roots go before it.
const Root* roots() {
    static const Root list[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", "HKEY_USERS", HKEY_USERS},
        {nullptr, nullptr, nullptr},
    };
    return list;
}

// A key named on the command line.
struct KeyName {
    HKEY root = nullptr;
    std::string display;  // long root name + subkey, as printed
    std::u16string sub;   // below the root
};

// Splits at the first backslash and looks the root up in any case. "hklm\Software\" gives the
// display name "HKEY_LOCAL_MACHINE\Software" and the subkey "Software". A root alone is accepted
// with an empty subkey, which add and delete refuse later. For an unknown root the result is false
// and out is left as it was.
bool parse_key(const std::string& text, KeyName& out) {
    // Without a backslash, find gives npos and substr takes the whole text as the root.
    std::string root = text.substr(0, text.find('\\'));
    std::string sub = root.size() < text.size() ? text.substr(root.size() + 1) : std::string();
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    for (const Root* r = roots(); r->key; ++r) {
        if (vxtool::iequals(root, r->short_name) || vxtool::iequals(root, r->long_name)) {
            out.root = r->key;
            out.display = std::string(r->long_name) + (sub.empty() ? "" : "\\" + sub);
            out.sub = to_utf16(sub);
            return true;
        }
    }
    return false;
}

// Serves both directions: print_value shows these names, and type_from_name compares the user's
// word with them. A changed spelling here therefore also changes what /t accepts.
const char* type_name(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN:
            return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK:
            return "REG_LINK";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case 8:
            return "REG_RESOURCE_LIST";
        case 9:
            return "REG_FULL_RESOURCE_DESCRIPTOR";
        case 10:
            return "REG_RESOURCE_REQUIREMENTS_LIST";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_UNKNOWN";
    }
}

// Goes through the types that /t accepts, a smaller set than type_name can print: REG_LINK, for
// one, can be shown but not written. The match ignores case.
std::optional<DWORD> type_from_name(const std::string& name) {
    for (DWORD t :
         {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_MULTI_SZ, REG_NONE}) {
        if (vxtool::iequals(name, type_name(t))) return t;
    }
    return std::nullopt;
}

// Joins byte pairs, low byte first, into UTF-16 units: 41 00 becomes U+0041. With an odd size the
// last byte has no partner and is dropped, so the loop never reads past the end.
std::u16string units(const std::vector<BYTE>& data) {
    std::u16string u(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return u;
}

// Two digits per byte with no separator, the same form that encode reads for REG_BINARY: 1F 0A
// gives "1F0A".
std::string hex_bytes(const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : data) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Makes the printable form of a value. Stored data need not fit its type, so a number of the wrong
// size leaves the switch and is shown as hexadecimal bytes, as are the types without a case.
std::string format_data(DWORD type, const std::vector<BYTE>& data) {
    char buf[32];
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            auto u = units(data);
            // Cuts at the first null unit. Data stored without a terminator is printed whole,
            // since find then gives npos.
            return to_utf8(u.substr(0, u.find(u'\0')));
        }
        case REG_MULTI_SZ: {
            auto u = units(data);
            while (!u.empty() && u.back() == u'\0') u.pop_back();
            // The closing nulls are gone by now, so the nulls that remain separate strings. The
            // units a, 0, b, 0, 0 print as a\0b, which /d takes back for the same value.
            std::string out;
            std::size_t start = 0;
            for (;;) {
                auto end = u.find(u'\0', start);
                out += to_utf8(u.substr(start, end == u.npos ? u.npos : end - start));
                if (end == u.npos) break;
                // Writes a backslash and a zero as two visible characters, the separator that
                // encode looks for.
                out += "\\0";
                start = end + 1;
            }
            return out;
        }
        case REG_DWORD:
            if (data.size() != 4) break;
            // The top byte is made unsigned before the shift, because a byte of 0x80 or more moved
            // up 24 bits does not fit a signed int. The bytes 2A 01 00 00 print as 0x12a.
            std::snprintf(buf, sizeof buf, "0x%x",
                          data[0] | (data[1] << 8) | (data[2] << 16) | (unsigned(data[3]) << 24));
            return buf;
        case REG_QWORD: {
            if (data.size() != 8) break;
            unsigned long long q = 0;
            // Starts from the last byte, because the stored order is low byte first.
            for (int i = 7; i >= 0; --i) q = (q << 8) | data[i];
            std::snprintf(buf, sizeof buf, "0x%llx", q);
            return buf;
        }
        default:
            break;
    }
    return hex_bytes(data);
}

void print_value(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : to_utf8(name).c_str(),
                type_name(type), format_data(type, data).c_str());
}

// Asks for the size, then for the data. Another process can enlarge the value between the two
// calls, so ERROR_MORE_DATA starts the pair again with a fresh size. Other errors go back to the
// caller, and data is meaningful only on ERROR_SUCCESS.
LONG read_value(HKEY key, const std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    LONG rc;
    do {
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        data.resize(size);
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    } while (rc == ERROR_MORE_DATA);  // grew in between
    // The value may also have shrunk since the size was asked; this drops the unused tail.
    data.resize(size);
    return rc;
}

// Collects the names before the caller acts on them. Any error ends the list, the normal end of
// the enumeration included, so a failure part way gives a shorter list and no message.
std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    char16_t name[MAX_KEY_NAME_CHARS + 1];
    for (DWORD i = 0;; ++i) {
        // The call takes the room including the terminator and gives back the length without it,
        // so cch must be set again on each turn. Otherwise a short name would leave too little
        // room for a longer one after it.
        DWORD cch = MAX_KEY_NAME_CHARS + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    return names;
}

// Works like subkeys, for values. The default value comes out as an empty name, which print_value
// shows as "(Default)".
std::vector<std::u16string> value_names(HKEY key) {
    std::vector<std::u16string> names;
    std::vector<char16_t> name(MAX_VALUE_NAME_CHARS + 1);
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name.data(), cch);
    }
    return names;
}

// Expects a failed rc: it returns kFailure whatever the code is, so callers test for ERROR_SUCCESS
// first.
int fail_with(LONG rc) {
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "%s\n", kNotFound);
    } else {
        std::fprintf(stderr, "ERROR: %s\n", vxtool::error_text(static_cast<DWORD>(rc)));
    }
    return kFailure;
}

// Declared ahead because syntax_error prints the usage, whose text stands at the end.
int usage(std::FILE* out);

// What is wrong, then the usage: exit code 2.
int syntax_error(const std::string& what) {
    std::fprintf(stderr, "ERROR: Invalid syntax: %s.\n\n", what.c_str());
    usage(stderr);
    return kWrongArgument;
}

// Options common to the three operations.
struct Options {
    KeyName key;
    // No value and an empty name differ: the first means the key itself, the second its default
    // value. Test the optional before looking at the name.
    std::optional<std::u16string> value;  // /v NAME, or "" for /ve
    bool all_values = false;              // /va
    bool recurse = false;                 // /s
    bool force = false;                   // /f
    std::optional<std::string> type;      // /t
    std::optional<std::string> data;      // /d
};

// Parses args after the operation; allowed names the accepted options.
// What is wrong with the arguments; empty when nothing is.
std::string parse_options(const std::vector<std::string>& args, const std::string& allowed,
                          Options& o) {
    // Both checks come before parse_key, so "query /s" is told that the key is missing before /s,
    // not that /s is a bad key name.
    if (args.empty()) return "a key name is missing";
    if (vxtool::looks_like_option(args[0])) return "a key name is missing before " + args[0];
    if (!parse_key(args[0], o.key))
        return "\"" + args[0] +
               "\" is no key name (ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, "
               "HKCR, HKU)";
    // The spaces around the name keep "v" from being found inside "ve". For the same reason the
    // list in allowed must begin and end with a space.
    auto allows = [&](const char* opt) {
        return allowed.find(std::string(" ") + opt + " ") != std::string::npos;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_next = i + 1 < args.size();
        // A value option takes the next word unseen, even one that starts with "/", so "/d /f"
        // stores the text "/f". The tests on o.value refuse a second /v or /ve.
        if (is_option(a, "v") && allows("v") && has_next && !o.value) {
            o.value = to_utf16(args[++i]);
        } else if (is_option(a, "ve") && allows("ve") && !o.value) {
            o.value = std::u16string();
        } else if (is_option(a, "va") && allows("va") && !o.value) {
            o.all_values = true;
        } else if (is_option(a, "s") && allows("s")) {
            o.recurse = true;
        } else if (is_option(a, "f") && allows("f")) {
            o.force = true;
        } else if (is_option(a, "t") && allows("t") && has_next && !o.type) {
            o.type = args[++i];
        } else if (is_option(a, "d") && allows("d") && has_next && !o.data) {
            o.data = args[++i];
        } else {
            // Reached when no branch above took the word. It finds out why, in this order: not
            // allowed for the operation, lacking its value, or in conflict with an earlier option.
            // A new option must be added to this list as well, or its misuse is reported as an
            // unknown option.
            for (const char* name : {"v", "ve", "va", "s", "f", "t", "d"}) {
                if (!is_option(a, name)) continue;
                if (!allows(name)) return a + " is no option of this operation";
                const std::string_view n = name;
                const bool valued = n == "v" || n == "t" || n == "d";
                if (valued && !has_next) return a + " needs a value";
                return a + " is given twice, or with an option it excludes";
            }
            return vxtool::looks_like_option(a) ? "unknown option " + a
                                                : "unexpected argument \"" + a + "\"";
        }
    }
    // Catches "/va /v X", where /va came first and was accepted. The opposite order is already
    // refused in the loop, because o.value is set by then.
    return o.all_values && o.value ? "/va excludes /v and /ve" : "";
}

// ---- query -----------------------------------------------------------------

int query_key(HKEY key, const std::string& display, const Options& o, int& matches) {
    // With a value name, a key is printed only if it holds that value. Without one, every key
    // visited is printed with its values.
    if (o.value) {
        DWORD type = 0;
        std::vector<BYTE> data;
        LONG rc = read_value(key, *o.value, type, data);
        if (rc == ERROR_SUCCESS) {
            std::printf("\n%s\n", display.c_str());
            print_value(*o.value, type, data);
            ++matches;
        } else if (rc == ERROR_FILE_NOT_FOUND && o.value->empty() && !o.recurse) {
            // A default value that is not set still counts as an answer when one key is asked for.
            // In a recursive search it does not, or every key would be a match.
            std::printf("\n%s\n    (Default)    REG_SZ    (value not set)\n", display.c_str());
            ++matches;
        } else if (rc != ERROR_FILE_NOT_FOUND) {
            // A missing value is no error here; run_query judges that from matches. Any other
            // failure ends the whole query.
            return rc;
        }
    } else {
        std::printf("\n%s\n", display.c_str());
        for (const auto& name : value_names(key)) {
            DWORD type = 0;
            std::vector<BYTE> data;
            // A value that can no longer be read, for instance because it was deleted after the
            // names were collected, is left out.
            if (read_value(key, name, type, data) == ERROR_SUCCESS) print_value(name, type, data);
        }
        ++matches;
    }
    auto children = subkeys(key);
    if (!o.recurse) {
        // Without /s the subkeys are listed by name but not opened, and a query for one value does
        // not list them at all.
        if (!o.value && !children.empty()) {
            std::printf("\n");
            for (const auto& c : children)
                std::printf("%s\\%s\n", display.c_str(), to_utf8(c).c_str());
        }
        return ERROR_SUCCESS;
    }
    for (const auto& c : children) {
        HKEY child = nullptr;
        // A subkey that cannot be opened is skipped with its whole branch, so one refused key does
        // not stop the search.
        if (RegOpenKeyExW(key, c.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        LONG rc = query_key(child, display + "\\" + to_utf8(c), o, matches);
        // Closed before rc is looked at, so an error deep in the tree leaves no handle open on the
        // way up.
        RegCloseKey(child);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

int run_query(const std::vector<std::string>& args) {
    Options o;
    if (const std::string wrong = parse_options(args, " v ve s ", o); !wrong.empty())
        return syntax_error(wrong);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(o.key.root, o.key.sub.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    int matches = 0;
    rc = query_key(key, o.key.display, o, matches);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    // With /v or /ve, finding nothing is a failure with exit code 1. query_key itself reports
    // success in that case.
    if (o.value && matches == 0) return fail_with(ERROR_FILE_NOT_FOUND);
    if (o.recurse && o.value) std::printf("End of search: %d match(es) found.\n", matches);
    return kSuccess;
}

// ---- add -------------------------------------------------------------------

bool parse_number(const std::string& text, unsigned long long max, unsigned long long& out) {
    // An empty text must be refused here: strtoull reads no digits from it and leaves end on the
    // terminator, which would pass the test below as 0.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16.
    out = std::strtoull(text.c_str(), &end, 0);
    // end must have reached the terminator, so "12x" fails. The limit is what keeps 4294967296 out
    // of a REG_DWORD.
    return errno == 0 && end && *end == '\0' && out <= max;
}

// Appends the bytes for a value of this type to out, and returns false when the text does not fit
// the type. After false, out may hold part of the bytes and must not be stored.
bool encode(DWORD type, const std::string& text, std::vector<BYTE>& out) {
    auto put_units = [&](const std::u16string& u) {
        for (char16_t c : u) {
            out.push_back(static_cast<BYTE>(c & 0xFF));
            out.push_back(static_cast<BYTE>(c >> 8));
        }
    };
    unsigned long long n = 0;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            put_units(to_utf16(text));
            // The terminator belongs to the stored data, so "AB" becomes six bytes: 41 00 42 00 00
            // 00.
            put_units(std::u16string(1, u'\0'));
            return true;
        case REG_MULTI_SZ: {
            std::size_t start = 0;
            for (;;) {
                // Looks for a typed backslash and zero, two characters, which is why the next
                // string starts at end + 2. "a\0b" gives the units a, 0, b, 0, and the null after
                // the loop closes the list.
                auto end = text.find("\\0", start);
                put_units(to_utf16(text.substr(start, end == text.npos ? text.npos : end - start)));
                put_units(std::u16string(1, u'\0'));
                if (end == text.npos) break;
                start = end + 2;
            }
            put_units(std::u16string(1, u'\0'));
            return true;
        }
        case REG_DWORD:
            // An empty text stands for 0, so "/t REG_DWORD" without /d stores four zero bytes.
            if (!parse_number(text.empty() ? "0" : text, 0xFFFFFFFFull, n)) return false;
            // Low byte first, the order in which format_data reads it: 298 is 0x12A and becomes 2A
            // 01 00 00.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(n >> (8 * i)));
            return true;
        case REG_QWORD:
            if (!parse_number(text.empty() ? "0" : text, ~0ull, n)) return false;
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(n >> (8 * i)));
            return true;
        default: {
            // REG_BINARY and REG_NONE come here. "1F0a" gives the bytes 1F and 0A, "1F0" is
            // refused, and an empty text gives a value without data.
            if (text.size() % 2) return false;
            for (std::size_t i = 0; i < text.size(); i += 2) {
                auto byte = text.substr(i, 2);
                // Both characters are checked before stoul, which would throw on "zz" and read
                // "1z" as 1.
                if (!std::isxdigit(static_cast<unsigned char>(byte[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(byte[1]))) {
                    return false;
                }
                out.push_back(static_cast<BYTE>(std::stoul(byte, nullptr, 16)));
            }
            return true;
        }
    }
}

int run_add(const std::vector<std::string>& args) {
    Options o;
    if (const std::string wrong = parse_options(args, " v ve t d f ", o); !wrong.empty())
        return syntax_error(wrong);
    // An empty subkey means that just the root was named; parse_key allows this because query can
    // use it.
    if (o.key.sub.empty()) return syntax_error("ADD needs a subkey under the root key");
    DWORD type = REG_SZ;
    if (o.type) {
        auto t = type_from_name(*o.type);
        if (!t) {
            std::fprintf(stderr, "ERROR: Invalid type %s.\nType \"VXREG ADD /?\" for usage.\n",
                         o.type->c_str());
            return kFailure;
        }
        type = *t;
    }
    std::vector<BYTE> data;
    // The data is checked before the key is created, so a bad number leaves no new key behind.
    if (!encode(type, o.data.value_or(""), data)) {
        std::fprintf(stderr, "ERROR: Invalid data for %s.\n", type_name(type));
        return kFailure;
    }
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(o.key.root, o.key.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    // With none of the three options, add just creates the key. With /t or /d but no name, the
    // default value is written.
    if (o.value || o.data || o.type) {
        std::u16string name = o.value.value_or(u"");
        DWORD size = 0;
        // The question comes up only if the value exists. It follows the creation of the key, but
        // a no leaves nothing new behind: a key that already holds the value was there before.
        if (!o.force &&
            RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size) ==
                ERROR_SUCCESS &&
            !vxtool::confirm("Value " + (name.empty() ? std::string("(Default)") : to_utf8(name)) +
                             " exists, overwrite(Yes/No)? ")) {
            RegCloseKey(key);
            std::printf("The operation was cancelled by the user.\n");
            return kFailure;
        }
        rc = RegSetValueExW(key, name.c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    std::printf("The operation completed successfully.\n");
    return kSuccess;
}

// ---- delete ----------------------------------------------------------------

int run_delete(const std::vector<std::string>& args) {
    Options o;
    if (const std::string wrong = parse_options(args, " v ve va f ", o); !wrong.empty())
        return syntax_error(wrong);
    // Guards the tree deletion below, which would otherwise get an empty path and act on the root
    // key itself.
    if (o.key.sub.empty()) return syntax_error("DELETE needs a subkey under the root key");
    std::string question;
    if (o.value) {
        question = "Delete the registry value " +
                   (o.value->empty() ? std::string("(Default)") : to_utf8(*o.value)) +
                   " (Yes/No)? ";
    } else if (o.all_values) {
        question = "Delete all values under the registry key " + o.key.display + " (Yes/No)? ";
    } else {
        question = "Permanently delete the registry key " + o.key.display + " (Yes/No)? ";
    }
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(o.key.root, o.key.sub.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    // Looks for the value before asking, so a missing one is reported at once and the user is not
    // asked about something that is not there.
    if (o.value) {
        DWORD size = 0;
        rc = RegQueryValueExW(key, o.value->c_str(), nullptr, nullptr, nullptr, &size);
    }
    if (rc == ERROR_SUCCESS && !o.force && !vxtool::confirm(question)) {
        RegCloseKey(key);
        std::printf("The operation was cancelled by the user.\n");
        return kFailure;
    }
    if (rc == ERROR_SUCCESS) {
        if (o.value) {
            rc = RegDeleteValueW(key, o.value->c_str());
        } else if (o.all_values) {
            // value_names takes the full list first. Deleting during the enumeration would shift
            // the indexes and skip values. The first failure stops the loop, and values deleted
            // before it stay deleted. A key without values leaves rc at success.
            for (const auto& name : value_names(key)) {
                rc = RegDeleteValueW(key, name.c_str());
                if (rc != ERROR_SUCCESS) break;
            }
        } else {
            // Goes by root and path, not by the open handle, so the named key disappears together
            // with its values and subkeys. The handle served to show that the key exists and can
            // be opened, and is closed afterwards.
            rc = RegDeleteTreeW(o.key.root, o.key.sub.c_str());
        }
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail_with(rc);
    std::printf("The operation completed successfully.\n");
    return kSuccess;
}

// ---- usage -----------------------------------------------------------------

int usage(std::FILE* out) {
    // Writes to the stream the caller chooses: stdout for a request for help, stderr after an
    // error. syntax_error ignores the result and returns its own code.
    std::fprintf(
        out,
        "VXREG Operation [Parameter List]\n"
        "\n"
        "  Operation  [ QUERY | ADD | DELETE ]\n"
        "\n"
        "  VXREG QUERY  KeyName [/v ValueName | /ve] [/s]\n"
        "  VXREG ADD    KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]\n"
        "  VXREG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
        "\n"
        "  KeyName    ROOTKEY\\SubKey\n"
        "             ROOTKEY  [ HKLM | HKCU | HKCR | HKU ]\n"
        "  /v         a value under the key\n"
        "  /ve        the default (unnamed) value of the key\n"
        "  /va        every value under the key\n"
        "  /s         query every subkey as well\n"
        "  /t         REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
        "             REG_BINARY\n"
        "  /d         the data: text; strings of REG_MULTI_SZ separated by \\0; a decimal\n"
        "             or 0x-prefixed number; hexadecimal bytes for REG_BINARY\n"
        "  /f         do not ask before overwriting or deleting\n"
        "  /?, -h, --help  this text\n");
    return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Takes "/?", "-?", "/h" and "-h" in either case, but "--help" only in lower case, since
    // is_option allows one leading character.
    const auto asks_help = [](const std::string& a) {
        return is_option(a, "?") || is_option(a, "h") || a == "--help";
    };
    if (args.empty()) return syntax_error("an operation is missing (QUERY, ADD or DELETE)");
    if (asks_help(args[0])) return usage(stdout);
    std::string op = args[0];
    args.erase(args.begin());
    // Help after an operation must be its sole argument, as in "query /?". The test comes before
    // the dispatch because parse_options would report a missing key name. The operation word is
    // not checked yet, so an unknown one followed by "/?" also gets the usage and exit code 0.
    if (args.size() == 1 && asks_help(args[0])) return usage(stdout);
    if (vxtool::iequals(op, "query")) return run_query(args);
    if (vxtool::iequals(op, "add")) return run_add(args);
    if (vxtool::iequals(op, "delete")) return run_delete(args);
    return syntax_error("unknown operation " + op + " (QUERY, ADD or DELETE)");
}
