// The object-path parser class: what it accepts, what it reports of a path, its keys and
// the text it gives back.
#include <vector>

#include "wmi_test_support.h"

namespace {

using namespace wmi_test;

// A key as the parser should report it. The value is kept as text so that one field serves
// strings, 32-bit and 64-bit numbers.
struct Key {
    std::u16string name;
    std::u16string value;  // a string, or the decimal text of a number
    ULONG type;
};

// One path and what is expected of it. info is compared as a whole, so a surplus flag fails as
// well as a missing one; relative is the text given back without server and namespace.
struct PathCase {
    const char16_t* text;
    const char16_t* class_name;  // null: refused
    ULONGLONG info;
    std::vector<Key> keys;
    const char16_t* relative;
};

// Makes parsers and wraps their two-call way of returning text, so that the tests can compare
// plain strings.
class Path : public ComThread {
protected:
    ComPtr<IWbemPath> New() {
        ComPtr<IWbemPath> p;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemDefPath, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemPath,
                                   p.put_void()),
                  S_OK);
        return p;
    }
    static std::u16string Get(IWbemPath* p, HRESULT (IWbemPath::*getter)(ULONG*, LPWSTR)) {
        ULONG n = 0;
        if ((p->*getter)(&n, nullptr) != WBEM_S_NO_ERROR) return u"<none>";
        std::u16string s(n, u'\0');
        EXPECT_EQ((p->*getter)(&n, s.data()), WBEM_S_NO_ERROR);
        // The length counts the closing NUL: for "host" n is 5, and the string is cut to 4.
        s.resize(n - 1);
        return s;
    }
    // Works as Get does, but GetText also takes flags and so does not fit the member pointer
    // there.
    static std::u16string TextOf(IWbemPath* p, LONG flags) {
        ULONG n = 0;
        p->GetText(flags, &n, nullptr);
        std::u16string s(n, u'\0');
        EXPECT_EQ(p->GetText(flags, &n, s.data()), WBEM_S_NO_ERROR);
        s.resize(n - 1);
        return s;
    }
};

constexpr ULONGLONG kServer = WBEMPATH_INFO_HAS_MACHINE_NAME | WBEMPATH_INFO_PATH_HAD_SERVER |
                              WBEMPATH_INFO_ANON_LOCAL_MACHINE;

// Separators within quotes belong to the value, so "x:y.z=w" stays one key. The type of a number
// follows its size: -7 is a sint32, while 12345678901 exceeds 2147483647 and becomes a sint64.
TEST_F(Path, ReadsWhatAPathSays) {
    const PathCase cases[] = {
        {u"Tessel_BarcodeScanner.PartNumber=\"M\",SerialNumber=\"S 1\"",
         u"Tessel_BarcodeScanner",
         WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND,
         {{u"PartNumber", u"M", CIM_STRING}, {u"SerialNumber", u"S 1", CIM_STRING}},
         u"Tessel_BarcodeScanner.PartNumber=\"M\",SerialNumber=\"S 1\""},
        {u"\\\\.\\root\\cimv2:tessel_barcodescanner.PartNumber=\"a\\\"b\\\\c\"",
         u"tessel_barcodescanner",
         kServer | WBEMPATH_INFO_IS_INST_REF,
         {{u"PartNumber", u"a\"b\\c", CIM_STRING}},
         u"tessel_barcodescanner.PartNumber=\"a\\\"b\\\\c\""},
        {u"//server/root/cimv2:Scanner",
         u"Scanner",
         WBEMPATH_INFO_HAS_MACHINE_NAME | WBEMPATH_INFO_PATH_HAD_SERVER |
             WBEMPATH_INFO_IS_CLASS_REF,
         {},
         u"Scanner"},
        {u"root\\cimv2:Scanner.Id=-7",
         u"Scanner",
         WBEMPATH_INFO_IS_INST_REF,
         {{u"Id", u"-7", CIM_SINT32}},
         u"Scanner.Id=-7"},
        {u"Scanner.Id=12345678901",
         u"Scanner",
         WBEMPATH_INFO_IS_INST_REF,
         {{u"Id", u"12345678901", CIM_SINT64}},
         u"Scanner.Id=12345678901"},
        {u"Scanner=\"only\"",
         u"Scanner",
         WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_HAS_IMPLIED_KEY,
         {{u"", u"only", CIM_STRING}},
         u"Scanner=\"only\""},
        {u"Config=@",
         u"Config",
         WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_SINGLETON,
         {},
         u"Config=@"},
        {u"Scanner.PartNumber=\"x:y.z=w\"",
         u"Scanner",
         WBEMPATH_INFO_IS_INST_REF,
         {{u"PartNumber", u"x:y.z=w", CIM_STRING}},
         u"Scanner.PartNumber=\"x:y.z=w\""},
        {u"", nullptr, 0, {}, nullptr},
        {u"Scanner.", nullptr, 0, {}, nullptr},
        {u"Scanner.PartNumber", nullptr, 0, {}, nullptr},
        {u"Scanner.PartNumber=\"open", nullptr, 0, {}, nullptr},
        {u"Scanner.PartNumber=M", nullptr, 0, {}, nullptr},
        {u"Scanner.A=\"1\" ", nullptr, 0, {}, nullptr},
        {u"Scanner.A=\"1\",", nullptr, 0, {}, nullptr},
        {u"1Scanner", nullptr, 0, {}, nullptr},
        {u"root\\cimv2", nullptr, 0, {}, nullptr},
        {u"\\\\server", nullptr, 0, {}, nullptr},
        {u":Scanner", nullptr, 0, {}, nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(plat::to_utf8(c.text));
        // A new parser for each path, so that nothing read from the case before can show up in
        // this one.
        auto p = New();
        const HRESULT hr = p->SetText(WBEMPATH_CREATE_ACCEPT_ALL, c.text);
        if (!c.class_name) {
            EXPECT_EQ(hr, WBEM_E_INVALID_PARAMETER);
            // Starts at 1, so that the 0 below must have been written by GetInfo: a refused text
            // leaves no flags behind.
            ULONGLONG info = 1;
            p->GetInfo(0, &info);
            EXPECT_EQ(info, 0u);
            continue;
        }
        ASSERT_EQ(hr, WBEM_S_NO_ERROR);
        // The class name comes back as it was written; tessel_barcodescanner stays in lower case.
        EXPECT_EQ(Get(p.get(), &IWbemPath::GetClassName), c.class_name);
        ULONGLONG info = 0;
        ASSERT_EQ(p->GetInfo(0, &info), WBEM_S_NO_ERROR);
        EXPECT_EQ(info, c.info);
        ComPtr<IWbemPathKeyList> keys;
        ASSERT_EQ(p->GetKeyList(keys.put()), WBEM_S_NO_ERROR);
        // Starts at 99, so that a count left unwritten cannot pass. A path without keys still
        // hands out a list, with 0 in it.
        ULONG count = 99;
        keys->GetCount(&count);
        ASSERT_EQ(count, c.keys.size());
        for (ULONG i = 0; i < count; ++i) {
            WCHAR name[64];
            // length goes in as the room in the buffer and comes back as the characters used.
            ULONG length = 64, type = 0;
            Var value;
            ASSERT_EQ(keys->GetKey2(i, 0, &length, name, &value, &type), WBEM_S_NO_ERROR);
            EXPECT_EQ(std::u16string(name), c.keys[i].name);
            // The NUL is counted, so the implied key of Scanner="only", which has no name, reports
            // a length of 1.
            EXPECT_EQ(length, c.keys[i].name.size() + 1);
            EXPECT_EQ(type, c.keys[i].type);
            // A sint32 arrives as VT_I4 and is turned into decimal text for the comparison; a
            // sint64 arrives as text already, as strings do.
            if (value.v.vt == VT_I4)
                EXPECT_EQ(plat::to_utf16(std::to_string(value.v.lVal)), c.keys[i].value);
            else
                EXPECT_EQ(value.text(), c.keys[i].value);
        }
        // Server and namespace are dropped, and quotes and backslashes in values are escaped
        // again, so the text could be parsed once more.
        EXPECT_EQ(TextOf(p.get(), WBEMPATH_GET_RELATIVE_ONLY), c.relative);
    }
}

TEST_F(Path, ModesTextsAndBuffers) {
    auto p = New();
    // The relative mode refuses a path with a server, the absolute mode one without a namespace,
    // and 0 names no mode at all.
    EXPECT_EQ(p->SetText(WBEMPATH_CREATE_ACCEPT_RELATIVE, u"\\\\.\\root\\cimv2:A"),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(p->SetText(WBEMPATH_CREATE_ACCEPT_ABSOLUTE, u"A.K=1"), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(p->SetText(0, u"A"), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(p->SetText(WBEMPATH_CREATE_ACCEPT_ALL, nullptr), WBEM_E_INVALID_PARAMETER);
    // The same parser that has just refused four texts must accept a good one.
    ASSERT_EQ(p->SetText(WBEMPATH_CREATE_ACCEPT_ABSOLUTE, u"\\\\host\\root\\cimv2:A.K=1"),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(Get(p.get(), &IWbemPath::GetServer), u"host");
    ULONG count = 0;
    p->GetNamespaceCount(&count);
    // root and cimv2 count separately. They are numbered from 0, so index 1 is cimv2 and index 2
    // is past the end.
    EXPECT_EQ(count, 2u);
    ULONG n = 16;
    WCHAR ns[16];
    ASSERT_EQ(p->GetNamespaceAt(1, &n, ns), WBEM_S_NO_ERROR);
    EXPECT_EQ(std::u16string(ns), u"cimv2");
    EXPECT_EQ(p->GetNamespaceAt(2, &n, ns), WBEM_E_INVALID_PARAMETER);
    // Flags of 0 leave the server out but keep the namespace.
    EXPECT_EQ(TextOf(p.get(), 0), u"root\\cimv2:A.K=1");
    EXPECT_EQ(TextOf(p.get(), WBEMPATH_GET_SERVER_TOO), u"\\\\host\\root\\cimv2:A.K=1");
    EXPECT_EQ(TextOf(p.get(), WBEMPATH_GET_NAMESPACE_ONLY), u"root\\cimv2");
    // A buffer one character short: the length needed, nothing written.
    WCHAR small[2] = {u'x', u'x'};
    n = 1;
    EXPECT_EQ(p->GetClassName(&n, small), WBEM_E_BUFFER_TOO_SMALL);
    // "A" and its NUL make two characters, one more than was offered.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(small[0], u'x');
    ComPtr<IWbemPathKeyList> keys;
    p->GetKeyList(keys.put());
    n = 0;
    keys->GetText(0, &n, nullptr);
    std::u16string text(n, u'\0');
    keys->GetText(0, &n, text.data());
    // text still includes the closing NUL in its size; comparing through c_str() stops there.
    EXPECT_EQ(text.c_str(), std::u16string(u"K=1"));
    // A path of a namespace alone.
    ASSERT_EQ(p->SetText(WBEMPATH_CREATE_ACCEPT_ALL, u"\\\\.\\root\\cimv2"), WBEM_S_NO_ERROR);
    ULONGLONG info = 0;
    p->GetInfo(0, &info);
    EXPECT_EQ(info, kServer | WBEMPATH_INFO_SERVER_NAMESPACE_ONLY);
    EXPECT_EQ(Get(p.get(), &IWbemPath::GetClassName), u"<none>");
    // Without a class there is no key list at all, whereas a path that names only a class gives an
    // empty one.
    EXPECT_EQ(p->GetKeyList(keys.put()), WBEM_E_NOT_AVAILABLE);
    // Through the class object, as a provider makes its parsers.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.put_void()),
              S_OK);
    ComPtr<IWbemPath> made;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemPath, made.put_void()), S_OK);
    EXPECT_EQ(made->SetText(WBEMPATH_CREATE_ACCEPT_ALL, u"A"), WBEM_S_NO_ERROR);
}

}  // namespace
