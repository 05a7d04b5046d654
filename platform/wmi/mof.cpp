// The reader of MOF-like text (see platform/wmi.h), the CIM types and their values.
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {

Value Value::text(std::u16string_view s) {
    Value v;
    v.v_.vt = VT_BSTR;
    v.v_.bstrVal = plat::alloc_bstr(s);
    if (!v.v_.bstrVal) v.v_.vt = VT_EMPTY;
    return v;
}

Value Value::i4(LONG n) {
    Value v;
    v.v_.vt = VT_I4;
    v.v_.lVal = n;
    return v;
}

Value Value::null() {
    Value v;
    v.v_.vt = VT_NULL;
    return v;
}

int ClassDef::find(std::u16string_view property) const {
    for (std::size_t i = 0; i < properties.size(); ++i)
        if (plat::iequals16(properties[i].name, property)) return static_cast<int>(i);
    return -1;
}

const MethodDef* ClassDef::find_method(std::u16string_view method) const {
    for (const MethodDef& m : methods)
        if (plat::iequals16(m.name, method)) return &m;
    return nullptr;
}

// ---- Types ---------------------------------------------------------------------------

namespace {

struct TypeRow {
    CIMTYPE type;
    const char16_t* name;
    VARTYPE vt;
};
constexpr TypeRow kTypes[] = {
    {CIM_STRING, u"string", VT_BSTR},     {CIM_BOOLEAN, u"boolean", VT_BOOL},
    {CIM_SINT8, u"sint8", VT_I2},         {CIM_UINT8, u"uint8", VT_UI1},
    {CIM_SINT16, u"sint16", VT_I2},       {CIM_UINT16, u"uint16", VT_I4},
    {CIM_SINT32, u"sint32", VT_I4},       {CIM_UINT32, u"uint32", VT_I4},
    {CIM_SINT64, u"sint64", VT_BSTR},     {CIM_UINT64, u"uint64", VT_BSTR},
    {CIM_REAL32, u"real32", VT_R4},       {CIM_REAL64, u"real64", VT_R8},
    {CIM_DATETIME, u"datetime", VT_BSTR}, {CIM_CHAR16, u"char16", VT_I2},
};

const TypeRow* row_of(CIMTYPE type) {
    for (const TypeRow& r : kTypes)
        if (r.type == type) return &r;
    return nullptr;
}

bool decimal(std::u16string_view s) {
    if (!s.empty() && (s[0] == u'-' || s[0] == u'+')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char16_t c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// The integer of decimal text, or nothing when it does not fit 64 bits.
std::optional<long long> to_integer(std::u16string_view s) {
    if (!decimal(s) || s.size() > 21) return std::nullopt;
    bool negative = s[0] == u'-';
    if (s[0] == u'-' || s[0] == u'+') s.remove_prefix(1);
    unsigned long long v = 0;
    for (char16_t c : s) {
        const unsigned d = c - u'0';
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) {
        if (v > 9223372036854775808ull) return std::nullopt;
        return static_cast<long long>(0 - v);
    }
    if (v > 9223372036854775807ull) return std::nullopt;
    return static_cast<long long>(v);
}

std::optional<unsigned long long> to_unsigned(std::u16string_view s) {
    if (!decimal(s) || s[0] == u'-' || s.size() > 21) return std::nullopt;
    if (s[0] == u'+') s.remove_prefix(1);
    unsigned long long v = 0;
    for (char16_t c : s) {
        const unsigned d = c - u'0';
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool in_range(CIMTYPE type, long long v) {
    switch (type) {
        case CIM_SINT8:
            return v >= -128 && v <= 127;
        case CIM_UINT8:
            return v >= 0 && v <= 255;
        case CIM_SINT16:
            return v >= -32768 && v <= 32767;
        case CIM_UINT16:
            return v >= 0 && v <= 65535;
        case CIM_CHAR16:
            return v >= 0 && v <= 65535;
        case CIM_SINT32:
            return v >= INT32_MIN && v <= INT32_MAX;
        case CIM_UINT32:
            return v >= 0 && v <= UINT32_MAX;
        default:
            return false;
    }
}

}  // namespace

VARTYPE vartype_of(CIMTYPE type) {
    const TypeRow* r = row_of(type);
    return r ? r->vt : static_cast<VARTYPE>(VT_EMPTY);
}

const char16_t* cim_name(CIMTYPE type) {
    const TypeRow* r = row_of(type);
    return r ? r->name : u"object";
}

std::optional<CIMTYPE> cim_from_name(std::u16string_view name) {
    for (const TypeRow& r : kTypes)
        if (plat::iequals16(r.name, name)) return r.type;
    return std::nullopt;
}

HRESULT check_value(CIMTYPE type, const VARIANT& v) {
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return S_OK;
    if (v.vt != vartype_of(type)) return WBEM_E_TYPE_MISMATCH;
    switch (type) {
        case CIM_SINT8:
            return in_range(type, v.iVal) ? S_OK : WBEM_E_TYPE_MISMATCH;
        case CIM_UINT16:
            return in_range(type, v.lVal) ? S_OK : WBEM_E_TYPE_MISMATCH;
        case CIM_SINT64:
            return to_integer(plat::bstr_view(v.bstrVal)) ? S_OK : WBEM_E_TYPE_MISMATCH;
        case CIM_UINT64:
            return to_unsigned(plat::bstr_view(v.bstrVal)) ? S_OK : WBEM_E_TYPE_MISMATCH;
        default:
            return S_OK;
    }
}

std::u16string mof_text(CIMTYPE type, const VARIANT& v) {
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return u"NULL";
    switch (type) {
        case CIM_STRING:
        case CIM_DATETIME: {
            std::u16string out = u"\"";
            for (char16_t c : plat::bstr_view(v.bstrVal)) {
                switch (c) {
                    case u'"':
                        out += u"\\\"";
                        break;
                    case u'\\':
                        out += u"\\\\";
                        break;
                    case u'\n':
                        out += u"\\n";
                        break;
                    case u'\t':
                        out += u"\\t";
                        break;
                    case u'\r':
                        out += u"\\r";
                        break;
                    default:
                        if (c < 0x20) {
                            char buf[8];
                            std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
                            out += plat::to_utf16(buf);
                        } else {
                            out += c;
                        }
                }
            }
            return out + u"\"";
        }
        case CIM_BOOLEAN:
            return v.boolVal ? u"TRUE" : u"FALSE";
        case CIM_SINT64:
        case CIM_UINT64:
            return std::u16string(plat::bstr_view(v.bstrVal));
        case CIM_UINT32:
            return plat::to_utf16(std::to_string(static_cast<ULONG>(v.lVal)));
        case CIM_UINT8:
            return plat::to_utf16(std::to_string(v.bVal));
        case CIM_SINT8:
        case CIM_SINT16:
        case CIM_CHAR16:
            return plat::to_utf16(std::to_string(v.iVal));
        case CIM_REAL32:
        case CIM_REAL64: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", type == CIM_REAL32 ? v.fltVal : v.dblVal);
            return plat::to_utf16(buf);
        }
        default:
            return plat::to_utf16(std::to_string(v.lVal));
    }
}

HRESULT value_of(CIMTYPE type, const MofValue& in, Value& out) {
    using Kind = MofValue::Kind;
    out = Value::null();
    VARIANT& v = out.get();
    if (in.kind == Kind::null) return S_OK;
    switch (type) {
        case CIM_STRING:
        case CIM_DATETIME:
            if (in.kind != Kind::string) return WBEM_E_TYPE_MISMATCH;
            out = Value::text(in.text);
            return S_OK;
        case CIM_BOOLEAN:
            if (in.kind != Kind::boolean) return WBEM_E_TYPE_MISMATCH;
            v.vt = VT_BOOL;
            v.boolVal = in.boolean ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case CIM_REAL32:
        case CIM_REAL64: {
            double d = 0;
            if (in.kind == Kind::real) {
                d = in.real;
            } else if (auto i = to_integer(in.text); in.kind == Kind::integer && i) {
                d = static_cast<double>(*i);
            } else {
                return WBEM_E_TYPE_MISMATCH;
            }
            v.vt = vartype_of(type);
            if (type == CIM_REAL32)
                v.fltVal = static_cast<float>(d);
            else
                v.dblVal = d;
            return S_OK;
        }
        case CIM_SINT64:
            if (in.kind != Kind::integer || !to_integer(in.text)) return WBEM_E_TYPE_MISMATCH;
            out = Value::text(in.text[0] == u'+' ? in.text.substr(1) : in.text);
            return S_OK;
        case CIM_UINT64:
            if (in.kind != Kind::integer) return WBEM_E_TYPE_MISMATCH;
            if (auto u = to_unsigned(in.text)) {
                out = Value::text(plat::to_utf16(std::to_string(*u)));
                return S_OK;
            }
            return WBEM_E_TYPE_MISMATCH;
        default: {
            if (in.kind != Kind::integer) return WBEM_E_TYPE_MISMATCH;
            auto i = to_integer(in.text);
            if (!i || !in_range(type, *i)) return WBEM_E_TYPE_MISMATCH;
            v.vt = vartype_of(type);
            if (v.vt == VT_UI1)
                v.bVal = static_cast<BYTE>(*i);
            else if (v.vt == VT_I2)
                v.iVal = static_cast<SHORT>(*i);
            else
                v.lVal = static_cast<LONG>(static_cast<std::uint32_t>(*i));
            return S_OK;
        }
    }
}

std::u16string namespace_key(std::u16string_view ns) {
    std::u16string s(ns);
    for (char16_t& c : s)
        if (c == u'/') c = u'\\';
    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        const auto end = s.find(u'\\', 2);
        s = end == std::u16string::npos ? std::u16string() : s.substr(end + 1);
    }
    while (!s.empty() && s.back() == u'\\') s.pop_back();
    return s;
}

// ---- The reader --------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxString = 65536;

struct Token {
    enum class Kind { end, name, string, integer, real, punct } kind = Kind::end;
    std::u16string text;
    double real = 0;
    int line = 1;
};

class Reader {
public:
    Reader(std::u16string_view text, std::u16string_view ns, std::string& error)
        : text_(text), ns_(namespace_key(ns)), error_(error) {}

    bool Run(MofText& out) {
        if (!Next()) return false;
        while (tok_.kind != Token::Kind::end) {
            if (IsPunct(u"#")) {
                if (!Pragma()) return false;
                continue;
            }
            std::vector<MofQualifier> qualifiers;
            if (IsPunct(u"[") && !Qualifiers(qualifiers)) return false;
            if (IsName(u"class")) {
                if (!Class(std::move(qualifiers), out)) return false;
            } else if (IsName(u"instance")) {
                if (!Instance(out)) return false;
            } else {
                return Fail("a class or an instance declaration expected");
            }
        }
        return true;
    }

private:
    // ---- tokens ----
    bool Fail(const std::string& what) {
        error_ = "line " + std::to_string(tok_.line) + ": " + what;
        return false;
    }

    bool SkipBlanks() {
        for (;;) {
            while (pos_ < text_.size() &&
                   (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\r' ||
                    text_[pos_] == u'\n' || text_[pos_] == 0xFEFF)) {
                if (text_[pos_] == u'\n') ++line_;
                ++pos_;
            }
            if (text_.substr(pos_, 2) == u"//") {
                while (pos_ < text_.size() && text_[pos_] != u'\n') ++pos_;
            } else if (text_.substr(pos_, 2) == u"/*") {
                const auto end = text_.find(u"*/", pos_ + 2);
                if (end == std::u16string_view::npos) {
                    tok_.line = line_;
                    return Fail("comment not closed");
                }
                for (std::size_t i = pos_; i < end; ++i)
                    if (text_[i] == u'\n') ++line_;
                pos_ = end + 2;
            } else {
                return true;
            }
        }
    }

    static bool NameStart(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    }
    static bool NamePart(char16_t c) { return NameStart(c) || (c >= u'0' && c <= u'9'); }

    bool Next() {
        if (!SkipBlanks()) return false;
        tok_ = Token{};
        tok_.line = line_;
        if (pos_ >= text_.size()) return true;
        const char16_t c = text_[pos_];
        if (NameStart(c)) {
            const std::size_t start = pos_;
            while (pos_ < text_.size() && NamePart(text_[pos_])) ++pos_;
            if (pos_ - start > kMaxName) return Fail("name too long");
            tok_.kind = Token::Kind::name;
            tok_.text = text_.substr(start, pos_ - start);
            return true;
        }
        if (c == u'"') return String();
        if ((c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u'.') return Number();
        tok_.kind = Token::Kind::punct;
        tok_.text = c;
        ++pos_;
        return true;
    }

    bool String() {
        tok_.kind = Token::Kind::string;
        // Adjacent literals join into one.
        while (pos_ < text_.size() && text_[pos_] == u'"') {
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size() || text_[pos_] == u'\n') return Fail("string not closed");
                char16_t c = text_[pos_++];
                if (c == u'"') break;
                if (c == u'\\') {
                    if (pos_ >= text_.size()) return Fail("string not closed");
                    const char16_t e = text_[pos_++];
                    switch (e) {
                        case u'n':
                            c = u'\n';
                            break;
                        case u't':
                            c = u'\t';
                            break;
                        case u'r':
                            c = u'\r';
                            break;
                        case u'b':
                            c = u'\b';
                            break;
                        case u'f':
                            c = u'\f';
                            break;
                        case u'"':
                            c = u'"';
                            break;
                        case u'\'':
                            c = u'\'';
                            break;
                        case u'\\':
                            c = u'\\';
                            break;
                        case u'x':
                        case u'X': {
                            unsigned v = 0;
                            int n = 0;
                            while (n < 4 && pos_ < text_.size()) {
                                const char16_t h = text_[pos_];
                                int d = (h >= u'0' && h <= u'9')   ? h - u'0'
                                        : (h >= u'a' && h <= u'f') ? h - u'a' + 10
                                        : (h >= u'A' && h <= u'F') ? h - u'A' + 10
                                                                   : -1;
                                if (d < 0) break;
                                v = v * 16 + static_cast<unsigned>(d);
                                ++pos_;
                                ++n;
                            }
                            if (n == 0) return Fail("\\x without digits");
                            c = static_cast<char16_t>(v);
                            break;
                        }
                        default:
                            return Fail("unknown escape in a string");
                    }
                }
                tok_.text += c;
                if (tok_.text.size() > kMaxString) return Fail("string too long");
            }
            const std::size_t save = pos_;
            const int save_line = line_;
            if (!SkipBlanks()) return false;
            if (pos_ >= text_.size() || text_[pos_] != u'"') {
                pos_ = save;
                line_ = save_line;
                break;
            }
        }
        return true;
    }

    bool Number() {
        const std::size_t start = pos_;
        if (text_[pos_] == u'-' || text_[pos_] == u'+') ++pos_;
        bool real = false;
        while (pos_ < text_.size() &&
               ((text_[pos_] >= u'0' && text_[pos_] <= u'9') || text_[pos_] == u'.' ||
                text_[pos_] == u'e' || text_[pos_] == u'E' ||
                ((text_[pos_] == u'-' || text_[pos_] == u'+') &&
                 (text_[pos_ - 1] == u'e' || text_[pos_ - 1] == u'E')))) {
            if (text_[pos_] == u'.' || text_[pos_] == u'e' || text_[pos_] == u'E') real = true;
            ++pos_;
        }
        tok_.text = text_.substr(start, pos_ - start);
        if (tok_.text.size() > 64) return Fail("number too long");
        if (!real) {
            if (!decimal(tok_.text)) return Fail("not a number");
            tok_.kind = Token::Kind::integer;
            return true;
        }
        const std::string narrow = plat::to_utf8(tok_.text);
        char* end = nullptr;
        tok_.real = std::strtod(narrow.c_str(), &end);
        if (!end || *end || !std::isfinite(tok_.real)) return Fail("not a number");
        tok_.kind = Token::Kind::real;
        return true;
    }

    bool IsPunct(std::u16string_view p) const {
        return tok_.kind == Token::Kind::punct && tok_.text == p;
    }
    bool IsName(std::u16string_view n) const {
        return tok_.kind == Token::Kind::name && plat::iequals16(tok_.text, n);
    }
    bool Expect(std::u16string_view p) {
        if (!IsPunct(p)) return Fail("'" + plat::to_utf8(p) + "' expected");
        return Next();
    }
    bool TakeName(std::u16string& out, const char* what) {
        if (tok_.kind != Token::Kind::name) return Fail(std::string(what) + " expected");
        out = tok_.text;
        return Next();
    }

    // ---- declarations ----
    bool Pragma() {
        if (!Next()) return false;
        if (!IsName(u"pragma")) return Fail("'pragma' expected");
        if (!Next()) return false;
        std::u16string name;
        if (!TakeName(name, "a pragma name") || !Expect(u"(")) return false;
        if (tok_.kind != Token::Kind::string) return Fail("a string expected");
        std::u16string value = tok_.text;
        if (!Next() || !Expect(u")")) return false;
        if (!plat::iequals16(name, u"namespace")) return Fail("unknown pragma");
        ns_ = namespace_key(value);
        if (ns_.empty()) return Fail("empty namespace");
        return true;
    }

    bool Literal(MofValue& v) {
        using Kind = MofValue::Kind;
        switch (tok_.kind) {
            case Token::Kind::string:
                v.kind = Kind::string;
                v.text = tok_.text;
                break;
            case Token::Kind::integer:
                v.kind = Kind::integer;
                v.text = tok_.text;
                break;
            case Token::Kind::real:
                v.kind = Kind::real;
                v.real = tok_.real;
                break;
            case Token::Kind::name:
                if (IsName(u"true") || IsName(u"false")) {
                    v.kind = Kind::boolean;
                    v.boolean = IsName(u"true");
                } else if (IsName(u"null")) {
                    v.kind = Kind::null;
                } else {
                    return Fail("a value expected");
                }
                break;
            default:
                return Fail("a value expected");
        }
        return Next();
    }

    bool Qualifiers(std::vector<MofQualifier>& out) {
        if (!Expect(u"[")) return false;
        for (;;) {
            MofQualifier q;
            if (!TakeName(q.name, "a qualifier")) return false;
            if (IsPunct(u"(")) {
                if (!Next()) return false;
                MofValue v;
                if (!Literal(v) || !Expect(u")")) return false;
                q.value = v;
            }
            out.push_back(std::move(q));
            if (IsPunct(u"]")) return Next();
            if (!Expect(u",")) return false;
        }
    }

    bool Class(std::vector<MofQualifier> qualifiers, MofText& out) {
        MofClass c;
        c.line = tok_.line;
        c.ns = ns_;
        c.qualifiers = std::move(qualifiers);
        if (!Next() || !TakeName(c.name, "a class name")) return false;
        if (IsPunct(u":")) {
            if (!Next() || !TakeName(c.superclass, "a superclass name")) return false;
        }
        if (!Expect(u"{")) return false;
        while (!IsPunct(u"}")) {
            if (tok_.kind == Token::Kind::end) return Fail("'}' expected");
            MofFeature f;
            f.line = tok_.line;
            if (IsPunct(u"[") && !Qualifiers(f.qualifiers)) return false;
            if (!TakeName(f.type, "a type") || !TakeName(f.name, "a name")) return false;
            if (IsPunct(u"(")) {
                f.method = true;
                if (!Next()) return false;
                while (!IsPunct(u")")) {
                    MofParam p;
                    if (IsPunct(u"[") && !Qualifiers(p.qualifiers)) return false;
                    if (!TakeName(p.type, "a parameter type") ||
                        !TakeName(p.name, "a parameter name"))
                        return false;
                    f.params.push_back(std::move(p));
                    if (IsPunct(u")")) break;
                    if (!Expect(u",")) return false;
                }
                if (!Next()) return false;
            } else if (IsPunct(u"=")) {
                if (!Next()) return false;
                MofValue v;
                if (!Literal(v)) return false;
                f.initial = v;
            }
            if (!Expect(u";")) return false;
            c.features.push_back(std::move(f));
            if (c.features.size() > 4096) return Fail("too many properties");
        }
        if (!Next() || !Expect(u";")) return false;
        out.classes.push_back(std::move(c));
        return true;
    }

    bool Instance(MofText& out) {
        MofInstance inst;
        inst.line = tok_.line;
        inst.ns = ns_;
        if (!Next()) return false;
        if (!IsName(u"of")) return Fail("'of' expected");
        if (!Next() || !TakeName(inst.class_name, "a class name") || !Expect(u"{")) return false;
        while (!IsPunct(u"}")) {
            std::pair<std::u16string, MofValue> v;
            if (!TakeName(v.first, "a property name") || !Expect(u"=") || !Literal(v.second) ||
                !Expect(u";"))
                return false;
            inst.values.push_back(std::move(v));
            if (inst.values.size() > 4096) return Fail("too many values");
        }
        if (!Next() || !Expect(u";")) return false;
        out.instances.push_back(std::move(inst));
        return true;
    }

    std::u16string_view text_;
    std::u16string ns_;
    std::string& error_;
    std::size_t pos_ = 0;
    int line_ = 1;
    Token tok_;
};

}  // namespace

HRESULT parse_mof(std::u16string_view text, std::u16string_view default_namespace, MofText& out,
                  std::string& error) {
    out = MofText{};
    Reader reader(text, default_namespace, error);
    return reader.Run(out) ? S_OK : WBEM_E_INVALID_SYNTAX;
}

}  // namespace plat::wmi
