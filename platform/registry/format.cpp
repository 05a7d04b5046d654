// The text form of a hive, meant to be read by people:
//
//   VXREG 1
//   generation 42
//   nextid 17
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Korvo]
//   ;@ id=5 v=40 n=12 time=2024-05-01T10:00:00.0000000Z
//   @="default value"
//   "Text"="UTF-16 string with its terminator"
//   "Path"=expand:"%HOME%\\bin"
//   "List"=multi:"one","two"
//   "Count"=dword:00000010
//   "Big"=qword:0000000100000000
//   "Blob"=hex:01,02,ff
//   "Other"=hex(7):61,00,00,00
//
// Every key has a section, parents before children, children sorted by name. The ";@"
// line keeps the key's identity and change stamps. Quoted text escapes \\ \" \n \r \t
// and \uXXXX (other control characters and unpaired surrogates). Data that do not fit
// a readable form exactly (a string without its terminator, a DWORD of 3 bytes) are
// written as hex(type) bytes, so every value reads back byte for byte.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

using namespace std::string_literals;

#include "platform/text.h"
#include "store.h"

namespace plat::reg {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the asked number of lowercase digits, highest first and padded with zeros, so
// 0x10 with 8 digits gives 00000010. Bits above that width are dropped, so the caller must pass a
// width that covers the value.
void append_hex(std::string& out, std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void append_number(std::string& out, std::uint64_t v) {
    // The largest 64-bit number has 20 digits, so it fits. to_chars writes no terminator, which is
    // why the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Plain characters are copied in runs, not one by one. For a"b the quote at index 1 flushes a,
// writes the escape and moves run to 2; the flush after the loop then writes b. Parser::quoted()
// undoes this.
void append_quoted(std::string& out, std::u16string_view s) {
    out += '"';
    std::size_t run = 0;  // start of the characters written as they are
    auto escape = [&](std::size_t i, const char* text) {
        out += plat::to_utf8(s.substr(run, i - run));
        out += text;
        run = i + 1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (is_high_surrogate(c) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
            ++i;
        } else if (c == u'\\') {
            escape(i, "\\\\");
        } else if (c == u'"') {
            escape(i, "\\\"");
        } else if (c == u'\n') {
            escape(i, "\\n");
        } else if (c == u'\r') {
            escape(i, "\\r");
        } else if (c == u'\t') {
            escape(i, "\\t");
        } else if (c < 0x20 || c == 0x7F || is_high_surrogate(c) || is_low_surrogate(c)) {
            // Backslash, u, four digits and the terminator take 7 bytes; a char16_t never needs
            // more than four hex digits.
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            escape(i, code);
        }
    }
    out += plat::to_utf8(s.substr(run));
    out += '"';
}

// Joins byte pairs low byte first, so 61 00 becomes the letter a. An odd last byte would be
// dropped, so append_data() checks for an even size before calling.
std::u16string units_of(const std::vector<BYTE>& data) {
    std::u16string u(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return u;
}

void append_bytes(std::string& out, const std::vector<BYTE>& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += ',';
        append_hex(out, data[i], 2);
    }
}

// Picks a readable form when Parser::data() can rebuild the same bytes from it. A value that fails
// the checks for its type falls through to the hex forms at the end, which take any type and any
// length, including no bytes at all.
void append_data(std::string& out, const Value& v) {
    const auto& d = v.data;
    const bool whole_units = d.size() % 2 == 0;
    // The minimum of two bytes guarantees one unit, without which u.back() below would be
    // undefined.
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && whole_units && d.size() >= 2) {
        auto u = units_of(d);
        if (u.back() == 0) {
            if (v.type == REG_EXPAND_SZ) out += "expand:";
            append_quoted(out, std::u16string_view(u).substr(0, u.size() - 1));
            return;
        }
    }
    if (v.type == REG_MULTI_SZ && whole_units && d.size() >= 4) {
        auto u = units_of(d);
        // The last two units end the last string and the list. For a\0b\0\0, five units, the body
        // is the first three and splits into a and b.
        if (u[u.size() - 1] == 0 && u[u.size() - 2] == 0) {
            // "a\0b\0\0": the strings joined by NUL, each non-empty.
            std::u16string_view body(u.data(), u.size() - 2);
            std::vector<std::u16string_view> parts;
            std::size_t start = 0;
            for (;;) {
                auto end = body.find(u'\0', start);
                parts.push_back(body.substr(start, end - start));
                if (end == body.npos) break;
                start = end + 1;
            }
            // An empty part sends the whole value to the hex form. Data of just two NULs has an
            // empty body, which splits into one empty part, and is written as hex(7):00,00,00,00.
            if (std::none_of(parts.begin(), parts.end(), [](auto p) { return p.empty(); })) {
                out += "multi:";
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (i) out += ',';
                    append_quoted(out, parts[i]);
                }
                return;
            }
        }
    }
    if (v.type == REG_DWORD && d.size() == 4) {
        out += "dword:";
        // The top byte is widened to unsigned before the shift. As a plain int, 0x80 shifted by 24
        // would turn negative and spread its sign into the 64-bit argument. Bytes 10 00 00 00
        // print as 00000010.
        append_hex(out, d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t(d[3]) << 24), 8);
        return;
    }
    if (v.type == REG_QWORD && d.size() == 8) {
        std::uint64_t q = 0;
        // Starts at the last byte, the most significant one, so each shift makes room for the next
        // lower byte.
        for (int i = 7; i >= 0; --i) q = (q << 8) | d[i];
        out += "qword:";
        append_hex(out, q, 16);
        return;
    }
    if (v.type == REG_BINARY) {
        out += "hex:";
    } else {
        // The type number is kept in hex, so types with no readable form here survive too.
        // Parser::data() accepts up to eight digits, enough for any 32-bit type.
        out += "hex(";
        char buf[12];
        std::snprintf(buf, sizeof buf, "%x", v.type);
        out += buf;
        out += "):";
    }
    append_bytes(out, d);
}

// Takes 100 ns ticks since 1601 and subtracts the ticks up to 1970 to get Unix time. Earlier times
// are clamped to 1970-01-01T00:00:00.0000000Z, which also keeps both the quotient and the
// remainder from going negative.
std::string format_time(std::int64_t filetime) {
    std::int64_t t = filetime - 116444736000000000LL;
    if (t < 0) t = 0;
    time_t secs = static_cast<time_t>(t / 10000000);
    long frac = static_cast<long>(t % 10000000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[96];
    // The fraction is a count of ticks, so it needs its leading zeros: 5 ticks print as .0000005,
    // and the parser reads those seven digits back as 5.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

// Writes the key before its children and takes both values and children in their stored order. One
// path buffer serves the whole recursion, so each call must leave it as it found it.
void write_key(std::string& out, const Node& n, std::u16string& path) {
    out += "\n[";
    out += plat::to_utf8(path);
    out += "]\n;@ id=";
    append_number(out, n.id);
    out += " v=";
    append_number(out, n.value_stamp);
    out += " n=";
    append_number(out, n.name_stamp);
    out += " time=";
    out += format_time(n.write_time);
    out += '\n';
    for (const auto& v : n.values) {
        if (v.name.empty()) {
            out += '@';
        } else {
            append_quoted(out, v.name);
        }
        out += '=';
        append_data(out, v);
        out += '\n';
    }
    for (const auto& c : n.children) {
        const auto size = path.size();
        path += u'\\';
        path += c.node->name;
        write_key(out, *c.node, path);
        // Cuts off the child's name again; otherwise the next sibling would be written as a key
        // below this one.
        path.resize(size);
    }
}

}  // namespace

// The root's section carries root_name itself, so parse() must be given a matching name to accept
// the result. The image must have a root, as it is dereferenced unchecked. The two remark lines
// start with a semicolon and a space, so the parser skips them.
std::string serialize(const Image& image, std::u16string_view root_name) {
    std::string out =
        "VXREG 1\n"
        "; Registry hive. Change it with vxreg; the ;@ line of each key holds its identity\n"
        "; and change stamps.\n"
        "generation ";
    append_number(out, image.generation);
    out += "\nnextid ";
    append_number(out, image.next_id);
    out += '\n';
    std::u16string path(root_name);
    write_key(out, *image.root, path);
    return out;
}

// ---- Parsing ---------------------------------------------------------------

namespace {

// Casting const away is defined because section() and run() create every node as a non-const Node.
// Use it on nodes of the tree being built, not on nodes that come from an existing image.
Node* mut(const NodePtr& p) {
    return const_cast<Node*>(p.get());
}  // nodes made here

// Reads the text line by line: section() selects or creates a key, then meta() and value() fill in
// the key that current_ points at. One Parser serves one text, since run() does not reset the line
// count, current_ or the highest id. It holds views, so the text and the root name must outlive
// it.
class Parser {
public:
    Parser(std::string_view text, std::u16string_view root_name)
        : text_(text), root_name_(root_name) {}

    bool run(Image& out, std::string& error);

private:
    // Returns false so that a caller can report and leave in one statement. The message carries
    // the line that run() is on.
    bool fail(std::string msg) {
        error_ = "line " + std::to_string(line_no_) + ": " + msg;
        return false;
    }
    bool header(std::string_view line);
    bool section(std::string_view line);
    bool meta(std::string_view line);
    bool value(std::string_view line);
    bool quoted(std::string_view& s, std::u16string& out);
    bool data(std::string_view s, Value& v);
    static bool hex_number(std::string_view s, std::uint64_t& v, std::size_t max_digits);
    static bool number(std::string_view s, std::uint64_t& v);

    std::string_view text_;
    std::u16string_view root_name_;
    std::size_t line_no_ = 0;
    std::string error_;
    std::shared_ptr<Node> root_;
    // Points into the tree owned by root_ and is null until the first section has been read.
    Node* current_ = nullptr;
    std::uint64_t generation_ = 0;
    std::uint64_t next_id_ = 0;
    // Highest id met in the stamp lines, so that run() can hand out new ids above it.
    std::uint64_t max_id_ = 0;
};

void trim(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
}

bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// The whole text has to be digits: 12x stops early and is refused through r.ptr, while a number
// too large for 64 bits is refused through r.ec.
bool Parser::number(std::string_view s, std::uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Fewer digits than the maximum are fine, so dword:10 means 16. The maximum is what lets callers
// cast the result to a BYTE or DWORD without losing bits.
bool Parser::hex_number(std::string_view s, std::uint64_t& v, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool Parser::run(Image& out, std::string& error) {
    root_ = std::make_shared<Node>();
    std::size_t pos = 0;
    bool in_header = true;
    // The end position itself is allowed, so a last line without a line break is handled like the
    // others; pos then moves past the end and stops the loop.
    while (pos <= text_.size()) {
        auto end = text_.find('\n', pos);
        if (end == text_.npos) end = text_.size();
        std::string_view line = text_.substr(pos, end - pos);
        pos = end + 1;
        ++line_no_;
        // Accepts text saved with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = line;
        trim(t);
        if (t.empty()) continue;
        bool ok = true;
        // Must be tested before the plain semicolon, or the stamps would be skipped as remarks.
        if (t.substr(0, 2) == ";@") {
            ok = current_ ? meta(t.substr(2)) : fail("key stamps outside a key");
        } else if (t.front() == ';') {
            continue;
        } else if (t.front() == '[') {
            in_header = false;
            ok = section(line);
        } else if (in_header) {
            ok = header(t);
        } else {
            ok = value(t);
        }
        if (!ok) {
            error = error_;
            return false;
        }
    }
    // Keys without an identity (written by hand) get one, the same in every process.
    std::uint64_t next = std::max(next_id_, max_id_ + 1);
    // With nextid 17 and a highest id of 20, the first new id is 21. Id 0 counts as having none.
    // Ids are given to parents before children, in sorted order, so they depend on the text alone.
    // Tree stamps are derived on the way back up, once the children have theirs.
    auto assign = [&](auto&& self, Node& n) -> void {
        if (n.id == 0) n.id = next++;
        for (auto& c : n.children) self(self, *mut(c.node));
        n.derive_tree_stamps();
    };
    assign(assign, *root_);
    // The caller's image is first touched here, so a failed parse leaves it as it was.
    out.generation = generation_;
    out.next_id = next;
    out.root = root_;
    return true;
}

bool Parser::header(std::string_view line) {
    std::uint64_t v = 0;
    if (consume(line, "VXREG ")) {
        if (!number(line, v) || v != 1) return fail("unknown format version");
        return true;
    }
    if (consume(line, "generation ")) {
        if (!number(line, generation_)) return fail("bad generation");
        return true;
    }
    if (consume(line, "nextid ")) {
        if (!number(line, next_id_)) return fail("bad nextid");
        return true;
    }
    return fail("unexpected text before the first key");
}

// Walks the path from the root and creates missing keys on the way, so a hand-written file may
// name a child without a section for its parent. Naming a key a second time reopens it. The last
// bracket closes the name, so a name may contain brackets.
bool Parser::section(std::string_view line) {
    auto open = line.find('[');
    auto close = line.rfind(']');
    if (close == line.npos || close <= open) return fail("key name without ']'");
    std::u16string path = plat::to_utf16(line.substr(open + 1, close - open - 1));
    // The character after the root name must be a backslash. With a root ending in SOFTWARE, a
    // path ending in SOFTWARE2 has the same prefix but belongs elsewhere.
    if (path.size() < root_name_.size() ||
        !same_name(std::u16string_view(path).substr(0, root_name_.size()), root_name_) ||
        (path.size() > root_name_.size() && path[root_name_.size()] != u'\\')) {
        return fail("key outside this hive");
    }
    Node* cur = root_.get();
    std::size_t start = root_name_.size() + 1;
    while (start <= path.size() && path.size() > root_name_.size()) {
        auto end = path.find(u'\\', start);
        if (end == path.npos) end = path.size();
        std::u16string_view name(path.data() + start, end - start);
        // Catches doubled backslashes and one at the very end of the path.
        if (name.empty()) return fail("empty key name");
        auto key = folded(name);
        // Children stay sorted by folded name whatever the order in the file. This search relies
        // on that order, and write_key() writes children in it.
        auto it =
            std::lower_bound(cur->children.begin(), cur->children.end(), key,
                             [](const Child& c, const std::u16string& k) { return c.key < k; });
        if (it == cur->children.end() || it->key != key) {
            auto node = std::make_shared<Node>();
            node->name = std::u16string(name);
            it = cur->children.insert(it, Child{key, node});
        }
        cur = mut(it->node);
        start = end + 1;
    }
    current_ = cur;
    return true;
}

// Reads name=number items separated by spaces, in any order. Items left out keep the node's
// present values, and a number under an unknown name is checked and then ignored.
bool Parser::meta(std::string_view line) {
    while (true) {
        trim(line);
        if (line.empty()) return true;
        auto end = line.find(' ');
        std::string_view item = line.substr(0, end);
        line = end == line.npos ? std::string_view() : line.substr(end);
        auto eq = item.find('=');
        if (eq == item.npos) return fail("bad key stamp");
        auto name = item.substr(0, eq);
        auto val = item.substr(eq + 1);
        std::uint64_t v = 0;
        if (name == "time") {
            int y, mo, d, h, mi, sec;
            long frac = 0;
            if (std::sscanf(std::string(val).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%7ldZ", &y, &mo, &d,
                            &h, &mi, &sec, &frac) != 7) {
                return fail("bad key time");
            }
            struct tm tm {};
            tm.tm_year = y - 1900;
            tm.tm_mon = mo - 1;
            tm.tm_mday = d;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = sec;
            // timegm reads the fields as UTC, matching gmtime_r in format_time(). Seconds become
            // ticks, then the fraction and the distance from 1601 to 1970 are added.
            current_->write_time =
                static_cast<std::int64_t>(timegm(&tm)) * 10000000 + frac + 116444736000000000LL;
            continue;
        }
        if (!number(val, v)) return fail("bad key stamp");
        if (name == "id") {
            current_->id = v;
            max_id_ = std::max(max_id_, v);
        } else if (name == "v") {
            current_->value_stamp = v;
        } else if (name == "n") {
            current_->name_stamp = v;
        }
    }
}

// On success s is left just after the closing quote, so the caller can go on with what follows.
// The text is appended to out, not assigned, so a caller that reuses its string must clear it
// first.
bool Parser::quoted(std::string_view& s, std::u16string& out) {
    if (!consume(s, "\"")) return fail("expected '\"'");
    std::size_t run = 0;
    auto flush = [&](std::size_t i) { out += plat::to_utf16(s.substr(run, i - run)); };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            flush(i);
            s.remove_prefix(i + 1);
            return true;
        }
        if (c != '\\') continue;
        // Writes out the plain text before the backslash; run is set again once the escape has
        // been read.
        flush(i);
        if (i + 1 >= s.size()) break;
        char e = s[++i];
        switch (e) {
            case '\\':
                out += u'\\';
                break;
            case '"':
                out += u'"';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'u': {
                std::uint64_t v = 0;
                if (i + 4 >= s.size() || !hex_number(s.substr(i + 1, 4), v, 4)) {
                    return fail("bad \\u escape");
                }
                // Takes a single UTF-16 unit, so unpaired surrogates and NULs written by
                // append_quoted() come back unchanged.
                out += static_cast<char16_t>(v);
                i += 4;
                break;
            }
            default:
                return fail("unknown escape");
        }
        // Here i is on the last character of the escape, so the next run starts right after it.
        run = i + 1;
    }
    return fail("unterminated string");
}

// The default value has an empty name, whether it is written as @ or as an empty pair of quotes.
bool Parser::value(std::string_view line) {
    if (!current_) return fail("value outside a key");
    Value v;
    if (line.front() == '@') {
        line.remove_prefix(1);
    } else if (!quoted(line, v.name)) {
        return false;
    }
    trim(line);
    if (!consume(line, "=")) return fail("expected '='");
    trim(line);
    if (!data(line, v)) return false;
    // A repeated name replaces the earlier value in its old position, so the last line wins. New
    // names go to the end, which keeps the order of the file.
    auto slot = std::find_if(current_->values.begin(), current_->values.end(),
                             [&](const Value& x) { return same_name(x.name, v.name); });
    if (slot != current_->values.end()) {
        *slot = std::move(v);
    } else {
        current_->values.push_back(std::move(v));
    }
    return true;
}

// The prefix decides the type, and a bare quote means REG_SZ. Bytes are appended to v.data, so v
// must arrive with no data.
bool Parser::data(std::string_view s, Value& v) {
    // Low byte first, the reverse of units_of().
    auto put_units = [&](const std::u16string& u) {
        for (char16_t c : u) {
            v.data.push_back(static_cast<BYTE>(c & 0xFF));
            v.data.push_back(static_cast<BYTE>(c >> 8));
        }
    };
    auto at_end = [&]() {
        trim(s);
        return s.empty() || fail("unexpected text after the value");
    };
    std::u16string text;
    auto one_string = [&](DWORD type) {
        v.type = type;
        if (!quoted(s, text)) return false;
        put_units(text);
        // The s suffix keeps the NUL as a string of length one; a plain literal would convert to
        // an empty string and add no terminator.
        put_units(u"\0"s);
        return at_end();
    };
    if (!s.empty() && s.front() == '"') return one_string(REG_SZ);
    if (consume(s, "expand:")) return one_string(REG_EXPAND_SZ);
    if (consume(s, "multi:")) {
        v.type = REG_MULTI_SZ;
        trim(s);
        while (!s.empty()) {
            text.clear();
            if (!quoted(s, text)) return false;
            put_units(text);
            put_units(u"\0"s);
            trim(s);
            if (!s.empty() && !consume(s, ",")) return fail("expected ','");
            trim(s);
        }
        // Ends the list after the terminator of the last string: "one","two" gives one\0two\0\0.
        // With no strings at all, this single NUL is the whole value.
        put_units(u"\0"s);
        return true;
    }
    std::uint64_t n = 0;
    if (consume(s, "dword:")) {
        trim(s);
        if (!hex_number(s, n, 8)) return fail("bad dword");
        v.type = REG_DWORD;
        for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<BYTE>(n >> (8 * i)));
        return true;
    }
    if (consume(s, "qword:")) {
        trim(s);
        if (!hex_number(s, n, 16)) return fail("bad qword");
        v.type = REG_QWORD;
        for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<BYTE>(n >> (8 * i)));
        return true;
    }
    if (consume(s, "hex:")) {
        v.type = REG_BINARY;
    } else if (consume(s, "hex(")) {
        auto close = s.find("):");
        // The type is limited to eight digits so that it fits a DWORD.
        if (close == s.npos || !hex_number(s.substr(0, close), n, 8)) {
            return fail("bad value type");
        }
        v.type = static_cast<DWORD>(n);
        s.remove_prefix(close + 2);
    } else {
        return fail("unknown value form");
    }
    trim(s);
    // With nothing after the prefix the loop is skipped and the value has no bytes, which is how
    // append_data() writes empty data.
    while (!s.empty()) {
        auto comma = s.find(',');
        auto byte = s.substr(0, comma);
        trim(byte);
        if (!hex_number(byte, n, 2)) return fail("bad byte");
        v.data.push_back(static_cast<BYTE>(n));
        if (comma == s.npos) break;
        s.remove_prefix(comma + 1);
        trim(s);
        // Tells a trailing comma from a normal end: 01,02 leaves at the break above, while 01,02,
        // gets here with nothing left.
        if (s.empty()) return fail("missing byte after ','");
    }
    return true;
}

}  // namespace

// On failure, error holds the line number and the reason; on success it is left untouched.
bool parse(std::string_view text, std::u16string_view root_name, Image& out, std::string& error) {
    Parser p(text, root_name);
    return p.run(out, error);
}

}  // namespace plat::reg
