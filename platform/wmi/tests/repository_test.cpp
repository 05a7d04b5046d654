// The repository: compiling class definitions, class objects and instances with their
// type checks, method signatures, text and the namespace a provider is handed.
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/base.h"
#include "wmi_test_support.h"

namespace {

using namespace wmi_test;

const char16_t* const kMof =
    u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\n"
    u"/* a scanner */\n"
    u"[dynamic, provider(\"TestProv\")]\n"
    u"class Base {\n"
    u"  [key] string PartNumber;\n"
    u"  [key] string SerialNumber;\n"
    u"  string Status = \"OK\";  // a default\n"
    u"};\n"
    u"class Scanner : Base {\n"
    u"  boolean LowPowerMode;\n"
    u"  uint8 RasterMode;\n"
    u"  sint8 Small;\n"
    u"  uint16 Medium;\n"
    u"  sint32 TotalDecodes;\n"
    u"  uint32 Big;\n"
    u"  sint64 Huge;\n"
    u"  real64 Ratio;\n"
    u"  [implemented] sint32 UpdateFirmware([in] string filePath);\n"
    u"  sint32 GetAttributes([in] string attNumberList, [out] string attValueList);\n"
    u"  sint32 RebootDevice();\n"
    u"};\n"
    u"class Discovery : __ExtrinsicEvent { string EventData; sint32 Status; };\n";

// Compiles kMof into a fresh repository for each test and offers the Scanner class with one empty
// instance of it.
class Repo : public ComThread {
protected:
    void SetUp() override {
        ComThread::SetUp();
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so the tests can use scanner
        // and instance without checking them.
        ASSERT_EQ(repo.compile(kMof, u"root\\cimv2", &error), WBEM_S_NO_ERROR) << error;
        ASSERT_EQ(repo.get_class(u"root\\cimv2", u"scanner", scanner.put()), WBEM_S_NO_ERROR);
        ASSERT_EQ(scanner->SpawnInstance(0, instance.put()), WBEM_S_NO_ERROR);
    }
    // Declared before the pointers, so it is destroyed after them: the class objects are released
    // while the repository still exists.
    plat::wmi::Repository repo;
    ComPtr<IWbemClassObject> scanner, instance;
};

// bits is the value that Typed puts into a variant of type vt. A type of 0 leaves the CIM type
// unstated; another value must agree with the property.
struct PutCase {
    const char16_t* property;
    VARTYPE vt;
    LONGLONG bits;
    CIMTYPE type;
    HRESULT expected;
};

// The variant must have the very type that carries the property's CIM type; nothing is converted,
// so even a 5 in VT_I2 is refused for a sint32.
TEST_F(Repo, PutChecksTheType) {
    // Some CIM types travel in a wider variant type and need a range check as well: 65536 fits
    // VT_I4 but no uint16, and 200 fits VT_I2 but no sint8. A uint32 uses all 32 bits of VT_I4, so
    // -1 is accepted and stands for 4294967295.
    const PutCase cases[] = {
        {u"LowPowerMode", VT_BOOL, VARIANT_TRUE, 0, WBEM_S_NO_ERROR},
        {u"LowPowerMode", VT_I4, 1, 0, WBEM_E_TYPE_MISMATCH},
        {u"RasterMode", VT_UI1, 200, 0, WBEM_S_NO_ERROR},
        {u"RasterMode", VT_I4, 200, 0, WBEM_E_TYPE_MISMATCH},
        {u"RasterMode", VT_UI1, 2, CIM_UINT8, WBEM_S_NO_ERROR},
        {u"RasterMode", VT_UI1, 2, CIM_SINT32, WBEM_E_TYPE_MISMATCH},
        {u"Small", VT_I2, -128, 0, WBEM_S_NO_ERROR},
        {u"Small", VT_I2, 200, 0, WBEM_E_TYPE_MISMATCH},
        {u"Medium", VT_I4, 65535, 0, WBEM_S_NO_ERROR},
        {u"Medium", VT_I4, 65536, 0, WBEM_E_TYPE_MISMATCH},
        {u"TotalDecodes", VT_I4, -5, 0, WBEM_S_NO_ERROR},
        {u"TotalDecodes", VT_I2, 5, 0, WBEM_E_TYPE_MISMATCH},
        {u"TotalDecodes", VT_NULL, 0, 0, WBEM_S_NO_ERROR},
        {u"Big", VT_I4, -1, 0, WBEM_S_NO_ERROR},
        {u"Ratio", VT_R8, 0, 0, WBEM_S_NO_ERROR},
        {u"PartNumber", VT_I4, 1, 0, WBEM_E_TYPE_MISMATCH},
        {u"NoSuchProperty", VT_I4, 1, 0, WBEM_E_NOT_FOUND},
        {u"__CLASS", VT_NULL, 0, 0, WBEM_E_READ_ONLY},
    };
    for (const PutCase& c : cases) {
        Var v = Typed(c.vt, c.bits);
        EXPECT_EQ(instance->Put(c.property, 0, &v, c.type), c.expected)
            << plat::to_utf8(c.property) << " vt " << c.vt;
    }
    Var s = Var::Str(u"M1");
    EXPECT_EQ(instance->Put(u"partnumber", 0, &s, 0), WBEM_S_NO_ERROR);
    // 64-bit numbers travel as decimal text, which has to be a number to its end. The smallest
    // sint64 must still be accepted.
    Var bad = Var::Str(u"12x");
    EXPECT_EQ(instance->Put(u"Huge", 0, &bad, 0), WBEM_E_TYPE_MISMATCH);
    Var huge = Var::Str(u"-9223372036854775808");
    EXPECT_EQ(instance->Put(u"Huge", 0, &huge, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(instance->Put(u"PartNumber", 0, nullptr, 0), WBEM_S_NO_ERROR);  // back to null
    // scanner is the class itself; values are put into instances.
    EXPECT_EQ(scanner->Put(u"PartNumber", 0, &s, 0), WBEM_E_ILLEGAL_OPERATION);
    // The flags are reserved: a Put with any is refused and changes nothing.
    EXPECT_EQ(instance->Put(u"PartNumber", 1, &s, 0), WBEM_E_INVALID_PARAMETER);
    // Null comes from the Put of a null pointer above. Had the refused call taken effect, this
    // would read M1.
    Var part;
    ASSERT_EQ(instance->Get(u"PartNumber", 0, &part, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(part.v.vt, VT_NULL);
}

// Checks values with their type and origin first, then the system properties that are worked out
// from the class and the keys.
TEST_F(Repo, GetGivesValuesTypesAndOrigins) {
    Var status;
    CIMTYPE type = 0;
    LONG flavor = -1;
    ASSERT_EQ(instance->Get(u"Status", 0, &status, &type, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(status.text(), u"OK");  // the class's default
    EXPECT_EQ(type, CIM_STRING);
    // Status is declared in Base, so for a Scanner it is inherited; RasterMode below is declared
    // in Scanner and counts as local.
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_PROPAGATED);
    Var raster;
    ASSERT_EQ(instance->Get(u"RasterMode", 0, &raster, &type, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(raster.v.vt, VT_NULL);
    EXPECT_EQ(type, CIM_UINT8);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_LOCAL);
    // The name is looked up even when no result is asked for.
    EXPECT_EQ(instance->Get(u"Missing", 0, nullptr, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(instance->Get(u"Status", 1, &status, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);

    Var genus, cls, super, rel;
    instance->Get(u"__GENUS", 0, &genus, nullptr, nullptr);
    instance->Get(u"__CLASS", 0, &cls, nullptr, nullptr);
    instance->Get(u"__SUPERCLASS", 0, &super, nullptr, nullptr);
    instance->Get(u"__RELPATH", 0, &rel, nullptr, nullptr);
    EXPECT_EQ(genus.v.lVal, WBEM_GENUS_INSTANCE);
    EXPECT_EQ(cls.text(), u"Scanner");
    EXPECT_EQ(super.text(), u"Base");
    EXPECT_EQ(rel.v.vt, VT_NULL);  // keys without values
    Var part = Var::Str(u"M\"1"), serial = Var::Str(u"S\\2");
    instance->Put(u"PartNumber", 0, &part, 0);
    instance->Put(u"SerialNumber", 0, &serial, 0);
    Var rel2, path;
    instance->Get(u"__RELPATH", 0, &rel2, nullptr, nullptr);
    instance->Get(u"__PATH", 0, &path, nullptr, nullptr);
    // Inherited keys appear in the order of declaration, with quotes and backslashes escaped: M"1
    // becomes M\"1 and S\2 becomes S\\2.
    EXPECT_EQ(rel2.text(), u"Scanner.PartNumber=\"M\\\"1\",SerialNumber=\"S\\\\2\"");
    EXPECT_EQ(path.text(), u"\\\\.\\root\\cimv2:" + rel2.text());
    Var classGenus;
    scanner->Get(u"__GENUS", 0, &classGenus, nullptr, nullptr);
    EXPECT_EQ(classGenus.v.lVal, WBEM_GENUS_CLASS);
    EXPECT_EQ(scanner->InheritsFrom(u"base"), WBEM_S_NO_ERROR);
    // A class does not count as inheriting from itself, and the answer is a success code, so
    // callers must compare the value and not just test for failure.
    EXPECT_EQ(scanner->InheritsFrom(u"Scanner"), WBEM_S_FALSE);
    ComPtr<IWbemClassObject> again;
    // Only a class can spawn; an instance refuses.
    EXPECT_EQ(instance->SpawnInstance(0, again.put()), WBEM_E_INVALID_OPERATION);
}

// Copies the names out of the array and releases what GetNames handed over. Other tests use it on
// parameter objects too.
std::vector<std::u16string> Names(IWbemClassObject* o, LONG flags) {
    SAFEARRAY* a = nullptr;
    EXPECT_EQ(o->GetNames(nullptr, flags, nullptr, &a), WBEM_S_NO_ERROR);
    std::vector<std::u16string> out;
    // Stays at -1 if no bound can be read, and an empty array has an upper bound of -1 too, so the
    // loop then runs zero times.
    LONG upper = -1;
    SafeArrayGetUBound(a, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        BSTR s = nullptr;
        SafeArrayGetElement(a, &i, &s);
        // SafeArrayGetElement returns a fresh copy of the string, which has to be copied into the
        // vector before it is freed.
        out.emplace_back(plat::bstr_view(s));
        SysFreeString(s);
    }
    SafeArrayDestroy(a);
    return out;
}

TEST_F(Repo, NamesByKind) {
    EXPECT_EQ(Names(instance.get(), WBEM_FLAG_KEYS_ONLY),
              (std::vector<std::u16string>{u"PartNumber", u"SerialNumber"}));
    // Three properties from Base and eight from Scanner make 11. With the 7 system properties that
    // gives the 18 of WBEM_FLAG_ALWAYS, so a property added to kMof changes two of these numbers.
    EXPECT_EQ(Names(instance.get(), WBEM_FLAG_NONSYSTEM_ONLY).size(), 11u);
    EXPECT_EQ(Names(instance.get(), WBEM_FLAG_SYSTEM_ONLY).size(), 7u);
    EXPECT_EQ(Names(instance.get(), WBEM_FLAG_ALWAYS).size(), 18u);
    SAFEARRAY* a = nullptr;
    // Choosing names by a qualifier is refused, even by one that the class uses.
    EXPECT_EQ(instance->GetNames(u"key", 0, nullptr, &a), WBEM_E_INVALID_PARAMETER);
}

// A signature comes as two class objects, one for the in and one for the out parameters. The
// return value is listed among the out parameters, after the declared ones.
TEST_F(Repo, MethodSignatures) {
    ComPtr<IWbemClassObject> in, out;
    ASSERT_EQ(scanner->GetMethod(u"GetAttributes", 0, in.put(), out.put()), WBEM_S_NO_ERROR);
    EXPECT_EQ(Names(in.get(), WBEM_FLAG_NONSYSTEM_ONLY),
              (std::vector<std::u16string>{u"attNumberList"}));
    EXPECT_EQ(Names(out.get(), WBEM_FLAG_NONSYSTEM_ONLY),
              (std::vector<std::u16string>{u"attValueList", u"ReturnValue"}));
    ComPtr<IWbemClassObject> result;
    // out describes the parameters as a class, so the results of a call go into an instance
    // spawned from it, with the same type checks as other instances.
    ASSERT_EQ(out->SpawnInstance(0, result.put()), WBEM_S_NO_ERROR);
    Var rv = Typed(VT_I4, 123);
    EXPECT_EQ(result->Put(u"ReturnValue", 0, &rv, 0), WBEM_S_NO_ERROR);
    Var wrong = Typed(VT_BOOL, 0);
    EXPECT_EQ(result->Put(u"ReturnValue", 0, &wrong, 0), WBEM_E_TYPE_MISMATCH);
    // attValueList was not set and is left out of the text; only properties with a value are
    // written.
    EXPECT_EQ(Text(result.get()), u"instance of __PARAMETERS\n{\n\tReturnValue = 123;\n};\n");

    // in held the parameters of GetAttributes until now, so the check below also fails if an old
    // object is still there.
    ASSERT_EQ(scanner->GetMethod(u"rebootdevice", 0, in.put(), out.put()), WBEM_S_NO_ERROR);
    EXPECT_FALSE(in);  // no in parameters
    EXPECT_EQ(Names(out.get(), WBEM_FLAG_NONSYSTEM_ONLY),
              (std::vector<std::u16string>{u"ReturnValue"}));
    EXPECT_EQ(scanner->GetMethod(u"Nothing", 0, in.put(), out.put()), WBEM_E_NOT_FOUND);
}

// A number key is written in a path as its property's type reads it: an unsigned key
// never as a negative number, a signed one never as a large unsigned one.
TEST_F(Repo, NumberKeysInThePathReadAsTheirPropertysType) {
    // Both keys take their value in a VT_I4, so only the declared type tells how the bits are to
    // be read: -1 is 4294967295 for the uint32 and -1 for the sint32.
    std::string error;
    ASSERT_EQ(repo.compile(u"class Keyed { [key] uint32 Id; [key] sint32 Delta; };", u"root\\cimv2",
                           &error),
              WBEM_S_NO_ERROR)
        << error;
    ComPtr<IWbemClassObject> keyed, one;
    ASSERT_EQ(repo.get_class(u"root\\cimv2", u"Keyed", keyed.put()), WBEM_S_NO_ERROR);
    struct Case {
        LONG id, delta;
        const char16_t* path;
    };
    // The smallest LONG is written as a difference because 2147483648 by itself does not fit an
    // int. The same bits must read as 2147483648 for Id and as -2147483648 for Delta.
    for (const Case& c :
         {Case{-1, -1, u"Keyed.Id=4294967295,Delta=-1"}, Case{7, 7, u"Keyed.Id=7,Delta=7"},
          Case{-2147483647 - 1, -2147483647 - 1, u"Keyed.Id=2147483648,Delta=-2147483648"}}) {
        ASSERT_EQ(keyed->SpawnInstance(0, one.put()), WBEM_S_NO_ERROR);
        Var id = Typed(VT_I4, c.id), delta = Typed(VT_I4, c.delta);
        ASSERT_EQ(one->Put(u"Id", 0, &id, 0), WBEM_S_NO_ERROR);
        ASSERT_EQ(one->Put(u"Delta", 0, &delta, 0), WBEM_S_NO_ERROR);
        Var rel;
        ASSERT_EQ(one->Get(u"__RELPATH", 0, &rel, nullptr, nullptr), WBEM_S_NO_ERROR);
        EXPECT_EQ(rel.text(), c.path) << c.id;
    }
}

// Writes an instance as text, reads it back and writes it again: both texts must agree, and so
// must the values behind them. Texts that do not fit the class are tried after that.
TEST_F(Repo, TextRoundTrip) {
    // Control characters (the separators of a structured label among them) go as escapes.
    const std::u16string part_number = u"M \"quoted\" \\ back\nline\r\t\x1e\x1d\x04";
    Var part = Var::Str(part_number), flag = Typed(VT_BOOL, VARIANT_TRUE);
    Var raster = Typed(VT_UI1, 255), big = Typed(VT_I4, -1), huge = Var::Str(u"-42");
    Var ratio = Typed(VT_R8, 0);
    // Typed takes whole numbers, so the fraction is set directly. 0.25 is exact in binary, which
    // keeps the expected text short and certain.
    ratio.v.dblVal = 0.25;
    instance->Put(u"PartNumber", 0, &part, 0);
    instance->Put(u"LowPowerMode", 0, &flag, 0);
    instance->Put(u"RasterMode", 0, &raster, 0);
    instance->Put(u"Big", 0, &big, 0);
    instance->Put(u"Huge", 0, &huge, 0);
    instance->Put(u"Ratio", 0, &ratio, 0);
    const std::u16string text = Text(instance.get());
    // Properties follow the order of the classes, Base first, and those without a value, such as
    // SerialNumber, are left out. Control characters without a short escape get four hexadecimal
    // digits, so \x1e becomes \x001E. Big was put as -1 and is written as the unsigned number.
    EXPECT_EQ(text,
              u"instance of Scanner\n{\n"
              u"\tPartNumber = \"M \\\"quoted\\\" \\\\ back\\nline\\r\\t\\x001E\\x001D\\x0004\";\n"
              u"\tStatus = \"OK\";\n\tLowPowerMode = TRUE;\n\tRasterMode = 255;\n"
              u"\tBig = 4294967295;\n\tHuge = -42;\n\tRatio = 0.25;\n};\n");
    ComPtr<IWbemClassObject> back;
    std::string error;
    ASSERT_EQ(plat::wmi::instance_from_text(scanner.get(), text, back.put(), &error),
              WBEM_S_NO_ERROR)
        << error;
    EXPECT_EQ(Text(back.get()), text);
    Var got;
    back->Get(u"Big", 0, &got, nullptr, nullptr);
    EXPECT_EQ(got.v.vt, VT_I4);
    // 4294967295 in the text must return to the same 32 bits, which a VT_I4 shows as -1.
    EXPECT_EQ(got.v.lVal, -1);
    Var number;
    back->Get(u"PartNumber", 0, &number, nullptr, nullptr);
    ASSERT_EQ(number.v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(plat::bstr_view(number.v.bstrVal)), part_number);

    // Used for four refused texts in a row: another class, a value out of range, an unknown
    // property and a missing brace. None of them may leave an object here.
    ComPtr<IWbemClassObject> none;
    EXPECT_EQ(
        plat::wmi::instance_from_text(scanner.get(), u"instance of Base { };", none.put(), &error),
        WBEM_E_INVALID_CLASS);
    EXPECT_EQ(
        plat::wmi::instance_from_text(
            scanner.get(), u"instance of Scanner {\n RasterMode = 256; };", none.put(), &error),
        WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(error, "line 1: the value of RasterMode is no uint8");
    EXPECT_EQ(plat::wmi::instance_from_text(scanner.get(), u"instance of Scanner { X = 1; };",
                                            none.put(), &error),
              WBEM_E_NOT_FOUND);
    EXPECT_EQ(
        plat::wmi::instance_from_text(scanner.get(), u"instance of Scanner {", none.put(), &error),
        WBEM_E_INVALID_SYNTAX);
    EXPECT_FALSE(none);

    // A class writes its own members.
    ComPtr<IWbemClassObject> base;
    repo.get_class(u"root\\cimv2", u"Base", base.put());
    // The text is compared to the last character, including the space after the closing bracket of
    // the qualifiers.
    EXPECT_EQ(Text(base.get()),
              u"[dynamic, provider(\"TestProv\")] \nclass Base\n{\n\t[key] string PartNumber;\n"
              u"\t[key] string SerialNumber;\n\tstring Status = \"OK\";\n};\n");
}

// A faulty text, the result code and the message. The line in the message counts within this text
// alone; the test shifts it by one.
struct BadMof {
    const char16_t* text;
    HRESULT code;
    const char* error;
};

// A sound class is put in front of each faulty text. It must not be there afterwards, and the
// message must name the line of the fault.
TEST_F(Repo, CompileIsAllOrNothingWithTheLine) {
    const BadMof cases[] = {
        {u"class A { strin x; };", WBEM_E_INVALID_SYNTAX, "line 1: unknown type strin"},
        {u"class A : Missing { };", WBEM_E_INVALID_CLASS, "line 1: unknown superclass Missing"},
        {u"class A {\n string x;\n uint32 X; };", WBEM_E_INVALID_SYNTAX,
         "line 3: X declared twice"},
        {u"class A {\n uint8 x = 300; };", WBEM_E_TYPE_MISMATCH,
         "line 2: the default of x is no uint8"},
        {u"class A { };\n/* open", WBEM_E_INVALID_SYNTAX, "line 2: comment not closed"},
        {u"class __Mine { };", WBEM_E_INVALID_SYNTAX,
         "line 1: class names beginning with __ are reserved"},
        {u"class A { string s = \"x; };", WBEM_E_INVALID_SYNTAX, "line 1: string not closed"},
        {u"instance of Base { };", WBEM_E_INVALID_SYNTAX, "line 1: instances are not kept here"},
        {u"#pragma foo(\"x\")", WBEM_E_INVALID_SYNTAX, "line 1: unknown pragma"},
        {u"class A { sint32 m([in] string a string b); };", WBEM_E_INVALID_SYNTAX,
         "line 1: ',' expected"},
    };
    for (const BadMof& c : cases) {
        std::string error;
        EXPECT_EQ(
            repo.compile(std::u16string(u"class Fresh { };\n") + c.text, u"root\\cimv2", &error),
            c.code)
            << plat::to_utf8(c.text);
        // The first line of the text is the one added above.
        const std::string expected = c.error;
        const int line = std::stoi(expected.substr(5)) + 1;
        EXPECT_EQ(error, "line " + std::to_string(line) + expected.substr(expected.find(':')));
        ComPtr<IWbemClassObject> fresh;
        // Fresh is correct and comes before the fault, so it would be found if classes were stored
        // as they are read.
        EXPECT_EQ(repo.get_class(u"root\\cimv2", u"Fresh", fresh.put()), WBEM_E_NOT_FOUND);
    }
    // One character more than 1024 * 1024. Blanks contain no syntax error, so the size alone must
    // be the reason for the refusal.
    EXPECT_EQ(repo.compile(std::u16string(1024 * 1024 + 1, u' '), u"root\\cimv2"),
              WBEM_E_INVALID_PARAMETER);
}

// Goes through the namespace object that a provider receives: what it finds by path, which error
// each kind of bad path gives, and what it sees of later compiles.
TEST_F(Repo, NamespaceServesClassObjects) {
    auto ns = repo.open_namespace(u"ROOT\\CIMV2");
    ASSERT_TRUE(ns);
    EXPECT_FALSE(repo.open_namespace(u"root\\other"));
    // GetObject takes a BSTR, so the helper makes one for the call and frees it whatever the
    // result.
    auto get = [&](std::u16string_view path, ComPtr<IWbemClassObject>& out) {
        BSTR p = plat::alloc_bstr(path);
        HRESULT hr = ns->GetObject(p, 0, nullptr, out.put(), nullptr);
        SysFreeString(p);
        return hr;
    };
    ComPtr<IWbemClassObject> object;
    EXPECT_EQ(get(u"Discovery", object), WBEM_S_NO_ERROR);
    // Discovery names __ExtrinsicEvent as its base, so __Event is reached one step further up.
    // kMof declares neither; the repository brings them along.
    EXPECT_EQ(object->InheritsFrom(u"__Event"), WBEM_S_NO_ERROR);
    EXPECT_EQ(get(u"__ExtendedStatus", object), WBEM_S_NO_ERROR);
    EXPECT_EQ(get(u"root\\cimv2:Scanner", object), WBEM_S_NO_ERROR);
    EXPECT_EQ(get(u"NoClass", object), WBEM_E_NOT_FOUND);
    // Scanner was in this pointer before the call; a failed lookup must end with it empty.
    EXPECT_FALSE(object);
    // A well-formed instance path is simply not found, as only classes are kept. "Scanner." below
    // cannot be parsed and counts as a bad argument.
    EXPECT_EQ(get(u"Scanner.PartNumber=\"M\",SerialNumber=\"S\"", object), WBEM_E_NOT_FOUND);
    // This object was opened for root\cimv2 and does not answer for another namespace.
    EXPECT_EQ(get(u"root\\other:Scanner", object), WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(get(u"Scanner.", object), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(ns->GetObject(nullptr, 0, nullptr, object.put(), nullptr), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(ns->CreateInstanceEnumAsync(nullptr, 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    // A namespace sees classes compiled after it was opened; a pragma makes a namespace.
    ASSERT_EQ(repo.compile(u"class Later { };\n#pragma namespace(\"root\\\\other\")\nclass O { };",
                           u"root\\cimv2"),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(get(u"Later", object), WBEM_S_NO_ERROR);
    EXPECT_TRUE(repo.open_namespace(u"root\\other"));
    // The new namespace has the system classes too, though the text declared only O in it.
    EXPECT_EQ(repo.get_class(u"root\\other", u"__ExtrinsicEvent", object.put()), WBEM_S_NO_ERROR);
    // O does exist elsewhere, but the unknown namespace is reported, not a missing class.
    EXPECT_EQ(repo.get_class(u"root\\none", u"O", object.put()), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(Repo, CompileFromFile) {
    const auto path = plat::machine_path("wmi") / "extra.mof";
    // The stream is a temporary and is closed at the end of this statement, so the text is in the
    // file before compile_file reads it.
    std::ofstream(path) << "class FromFile { string Name; };\n";
    EXPECT_EQ(repo.compile_file(path, u"root\\cimv2"), WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> object;
    EXPECT_EQ(repo.get_class(u"root\\cimv2", u"FromFile", object.put()), WBEM_S_NO_ERROR);
    std::string error;
    // A file that is not there gives the same code as a class that is not found, not a syntax
    // error.
    EXPECT_EQ(repo.compile_file(path.parent_path() / "absent.mof", u"root\\cimv2", &error),
              WBEM_E_NOT_FOUND);
}

}  // namespace
