/*
 * Exercises the registry calls against real hive files below the machine root, from one thread,
 * from several threads and from child processes that run this program again in a named role. A
 * role starts without a cached image, so it shows what the files hold, and it tells its result
 * through the exit code that run_child returns. Keys outlive the test that made them: a test
 * empties its key first where it counts or lists what is there, and otherwise just overwrites. The
 * store tests also replace files behind the store's back and then check what the next reader or
 * writer makes of them.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/base.h"
#include "platform/regscript.h"
#include "platform/text.h"
#include "reg_test_util.h"

using namespace regtest;

namespace {

// The parent and the ReadsAndWrites role both open this path, which is how they meet at one key.
const char16_t* kProduct = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";

// The service group of this program: "nogroup" (read once per process, so set before
// anything reads it).
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;

// Reads the file itself, past the API and its cached image. Commits replace the file by rename, so
// the text is a whole hive; a file that cannot be opened gives an empty string, which the searches
// of the callers then report.
std::string hive_text() {
    std::ifstream in(plat::machine_root() / "registry" / "machine.reg");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One table of calls and the code each must return. The rows run in order on the same keys and
// share out, v, size and type, so a refused call must also leave the keys as they were for the
// rows after it.
TEST(RegistryApi, ErrorCodes) {
    HKEY product = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes");
    ASSERT_EQ(set_dword(product, u"USEvents", 1), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(product, u"Text", u"abc"), ERROR_SUCCESS);
    // Deeper gives SSI a subkey, which is what makes the plain delete of SSI fail further down.
    RegCloseKey(create(product, u"SSI\\Deeper"));
    // The handle stays open while its key is deleted, to show later that it reports a deleted key
    // and not a missing one.
    HKEY gone = create(product, u"Gone");
    ASSERT_EQ(RegDeleteKeyW(product, u"Gone"), ERROR_SUCCESS);
    HKEY reader = nullptr;
    // The same key as product but opened for reading, so the refusals through it come from the
    // rights of the handle, not from the key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes", 0, KEY_READ, &reader),
              ERROR_SUCCESS);

    struct Case {
        const char* what;
        std::function<LONG()> call;
        LONG expected;
    };
    HKEY out = nullptr;
    DWORD v = 0, size = 0, type = 0;
    BYTE small[2];
    const Case cases[] = {
        {"missing key",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"missing value of an existing key",
         [&] {
             // The query writes the size back, so a row that passes it sets it again first.
             size = 4;
             return RegQueryValueExW(product, u"DevInitDelay", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&v), &size);
         },
         ERROR_FILE_NOT_FOUND},
        {"dword into 4 bytes",
         [&] {
             // Written in another case than the stored USEvents, so this row also covers the
             // lookup of value names without regard to case.
             size = 4;
             return RegQueryValueExW(product, u"usevents", nullptr, &type,
                                     reinterpret_cast<BYTE*>(&v), &size);
         },
         ERROR_SUCCESS},
        {"string into 2 bytes",
         [&] {
             size = sizeof small;
             return RegQueryValueExW(product, u"Text", nullptr, &type, small, &size);
         },
         ERROR_MORE_DATA},
        {"size query without buffer",
         [&] {
             // With no buffer the call only tells the size, and that is a success even though the
             // size passed in is 0.
             size = 0;
             return RegQueryValueExW(product, u"Text", nullptr, nullptr, nullptr, &size);
         },
         ERROR_SUCCESS},
        {"data without size",
         [&] { return RegQueryValueExW(product, u"Text", nullptr, nullptr, small, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"delete a key with subkeys", [&] { return RegDeleteKeyW(product, u"SSI"); },
         ERROR_ACCESS_DENIED},
        {"set through a key opened for reading", [&] { return set_dword(reader, u"X", 1); },
         ERROR_ACCESS_DENIED},
        {"delete value through a key opened for reading",
         [&] { return RegDeleteValueW(reader, u"USEvents"); }, ERROR_ACCESS_DENIED},
        {"create below a key opened for reading",
         [&] {
             return RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &out,
                                    nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"delete below a key opened for reading", [&] { return RegDeleteKeyW(reader, u"SSI"); },
         ERROR_ACCESS_DENIED},
        {"enumerate past the end",
         [&] {
             // Gone has been deleted and SSI is the one subkey left, so index 5 lies well past the
             // end.
             char16_t name[64];
             DWORD cch = 64;
             return RegEnumKeyExW(product, 5, name, &cch, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_NO_MORE_ITEMS},
        {"subkey name buffer too small",
         [&] {
             // SSI takes three units and a fourth for the terminator, so a buffer of three is one
             // short.
             char16_t name[3];
             DWORD cch = 3;
             return RegEnumKeyExW(product, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_MORE_DATA},
        {"control character opening a key name",
         [&] {
             // The literal is split because a hex escape takes every hex digit that follows:
             // unsplit, the B, a and d of Bad would become part of the escape.
             return RegCreateKeyExW(product,
                                    u"SSI\\\x01"
                                    u"Bad",
                                    0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"create without a subkey name",
         [&] {
             return RegCreateKeyExW(product, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                                    nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"create without a place for the key",
         [&] {
             return RegCreateKeyExW(product, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    nullptr, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"lone surrogate opening a key name",
         [&] {
             // A low surrogate with no high one before it is not valid UTF-16, so the name is
             // refused. The literal is split for the same reason as above.
             return RegCreateKeyExW(product,
                                    u"\xDC00"
                                    u"Bad",
                                    0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"handle that is not a key",
         [&] { return set_dword(reinterpret_cast<HKEY>(0x4242), u"X", 1); }, ERROR_INVALID_HANDLE},
        {"leading separator",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &out); },
         ERROR_BAD_PATHNAME},
        {"empty name between separators",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Korvo", 0, KEY_READ, &out); },
         ERROR_BAD_PATHNAME},
        {"value of a deleted key", [&] { return set_dword(gone, u"X", 1); }, ERROR_KEY_DELETED},
        {"delete a missing value", [&] { return RegDeleteValueW(product, u"Nope"); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing key", [&] { return RegDeleteKeyW(product, u"Nope"); },
         ERROR_FILE_NOT_FOUND},
        {"delete a hive root", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""); },
         ERROR_ACCESS_DENIED},
        {"set data from a null buffer",
         [&] { return RegSetValueExW(product, u"X", 0, REG_BINARY, nullptr, 4); }, ERROR_NOACCESS},
        {"asynchronous watch without an event",
         [&] {
             // An asynchronous watch reports through its event alone, so without one there would
             // be nobody to tell.
             return RegNotifyChangeKeyValue(product, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr,
                                            TRUE);
         },
         ERROR_INVALID_PARAMETER},
        {"string asked as a number",
         [&] {
             // RRF_RT_REG_DWORD admits the dword type only, and Text is a REG_SZ: the type is
             // refused before its size matters.
             size = 4;
             return RegGetValueW(product, nullptr, u"Text", RRF_RT_REG_DWORD, nullptr, &v, &size);
         },
         ERROR_UNSUPPORTED_TYPE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        // A row that opens a key, or one that succeeds against expectation, leaves its handle
        // here; closing and clearing it keeps the next row from seeing it.
        if (out) {
            RegCloseKey(out);
            out = nullptr;
        }
    }
    // The successful and MORE_DATA queries told type and size.
    size = 0;
    // The assignment yields size itself, so the call gets its address with 2 already stored in it.
    EXPECT_EQ(RegQueryValueExW(product, u"Text", nullptr, &type, small, &(size = 2)),
              ERROR_MORE_DATA);
    // The size needed, not the size given: abc is three units, with the terminator four, at two
    // bytes each 8.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);
    // Still 1, so the refused set and delete calls of the table changed nothing here.
    EXPECT_EQ(get_dword(product, u"USEVENTS"), 1u);
    RegCloseKey(reader);
    RegCloseKey(gone);
    RegCloseKey(product);
}

TEST(RegistryApi, CreateMakesIntermediateKeysAndTellsWhatItDid) {
    // The result is ignored because the key need not exist; it only has to be gone, so that the
    // create below makes A, B and C anew.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A");
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    // Other case and one trailing separator, and still the same key, so nothing is created. A
    // leading separator, by contrast, is a bad path.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\a\\b\\c\\", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B"));
    // An open of an empty path is a new handle to the same key.
    HKEY a = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A");
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyExW(a, u"", 0, KEY_READ, &again), ERROR_SUCCESS);
    EXPECT_NE(again, a);
    // The second handle is a different value, yet B\C is reachable through it, so both stand for
    // the key A.
    EXPECT_TRUE(exists(again, u"B\\C"));
    RegCloseKey(again);
    RegCloseKey(a);
}

TEST(RegistryApi, NamesAreCaseInsensitiveAndKeepTheirSpelling) {
    HKEY k = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Case");
    // Created out of order on purpose, with one name outside ASCII, so that the sorted listing
    // below cannot come from the order of creation.
    for (auto name : {u"zeta", u"Alpha", u"beta", u"\u00c9t\u00e9"}) RegCloseKey(create(k, name));
    RegCloseKey(create(k, u"ALPHA"));  // the same key
    ASSERT_EQ(set_dword(k, u"Mixed", 1), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"MIXED", 2), ERROR_SUCCESS);  // the same value, spelling kept
    std::vector<std::u16string> names;
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
        // The count is both input and output: the call replaces the buffer size with the length of
        // the name, so it has to be set again on each pass.
        DWORD cch = 256;
        if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    // The order is that of the folded names, which puts Alpha before beta whatever their case. The
    // accented name comes last because its first letter, in either case, has a higher code than
    // any ASCII letter. ALPHA added no fifth entry.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta", u"\u00c9t\u00e9"}));
    // Both accented letters have their case swapped, so the folding has to cover Latin-1 and not
    // just ASCII.
    EXPECT_TRUE(exists(k, u"\u00e9T\u00c9"));
    DWORD cch = 256, type = 0;
    // The second set found the first value: index 0 keeps the spelling Mixed, while the data read
    // below is the 2 set through MIXED.
    ASSERT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Mixed");
    EXPECT_EQ(get_dword(k, u"mixed"), 2u);
    RegCloseKey(k);
}

// Values of every type, with data that does and does not fit the readable forms.
struct Sample {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
};

// Builds the list anew for each caller, so the parent and the child role compare against the same
// bytes. Next to ordinary values it holds those a text form could easily alter: strings without a
// terminator, of odd size or with a lone surrogate, a dword of three bytes, and a value named @
// that must not merge with the unnamed one, which the file writes as @.
std::vector<Sample> samples() {
    // The length is given because the text contains NULs. Its 8 units already end the second
    // string, and bytes_of adds the NUL that ends the list: 9 units, 18 bytes.
    auto multi = bytes_of(std::u16string(u"one\0two\0", 8));
    return {
        {u"", REG_SZ, bytes_of(u"default")},
        {u"sz", REG_SZ, bytes_of(u"caf\u00e9 \"quoted\" back\\slash\n\t\U0001F600")},
        {u"sz without terminator", REG_SZ, bytes_of(u"abc", false)},
        {u"sz odd size", REG_SZ, {0x61, 0x00, 0x62}},
        {u"sz with NUL and lone surrogate", REG_SZ, bytes_of(std::u16string(u"a\0b\xD800", 4))},
        {u"expand", REG_EXPAND_SZ, bytes_of(u"%HOME%\\bin")},
        {u"multi", REG_MULTI_SZ, multi},
        {u"multi empty", REG_MULTI_SZ, bytes_of(std::u16string(u"\0", 1))},
        {u"multi with empty string", REG_MULTI_SZ, bytes_of(std::u16string(u"a\0\0b\0", 5))},
        {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"dword short", REG_DWORD, {1, 2, 3}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"binary", REG_BINARY, {0x00, 0xFF, 0x10}},
        {u"binary empty", REG_BINARY, {}},
        {u"none", REG_NONE, {9}},
        {u"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {u"name \"with\" \\ and \x01", REG_DWORD, {1, 0, 0, 0}},
        {u"@", REG_SZ, bytes_of(u"not the default")},
    };
}

// Checks every sample under key; returns the number of mismatches.
int check_samples(HKEY key) {
    int bad = 0;
    for (const auto& s : samples()) {
        std::vector<BYTE> data;
        DWORD type = 0;
        LONG rc = get(key, s.name, data, &type);
        // Comparing the vectors compares their sizes too, so a string that came back with a
        // terminator added or an odd byte dropped counts as a mismatch. The loop goes on, so one
        // run names every value that differs.
        if (rc != ERROR_SUCCESS || type != s.type || data != s.data) {
            ++bad;
            ADD_FAILURE() << "value \"" << plat::to_utf8(s.name) << "\" differs";
        }
    }
    return bad;
}

TEST(RegistryApi, ValuesKeepTheirBytesInThisProcessAndThroughTheFile) {
    HKEY k = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Samples");
    for (const auto& s : samples()) {
        ASSERT_EQ(
            RegSetValueExW(k, s.name, 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size())),
            ERROR_SUCCESS);
    }
    // Checked here first, in the process that wrote the values; if only the child's check fails,
    // the file form is to blame.
    EXPECT_EQ(check_samples(k), 0);
    // Another process reads the file from scratch.
    EXPECT_EQ(run_child("ChecksSamples"), 0);
    // The file is text a person can read.
    auto text = hive_text();
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Samples]"), std::string::npos);
    // The sample's bytes 78 56 34 12 are little-endian for 0x12345678, and the file shows the
    // number, not the bytes.
    EXPECT_NE(text.find("\"dword\"=dword:12345678"), std::string::npos);
    EXPECT_NE(text.find("\"multi\"=multi:\"one\",\"two\""), std::string::npos);
    EXPECT_NE(text.find("@=\"default\""), std::string::npos);
    RegCloseKey(k);
}

// Needs the key its parent test has just filled. Reading it in a new process forces the values
// through the text of the hive file.
VX_CHILD_ROLE(ChecksSamples) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Samples", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(check_samples(k), 0);
    RegCloseKey(k);
}

TEST(RegistryApi, DeletedKeysAndTrees) {
    HKEY top = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree");
    RegCloseKey(create(top, u"A\\B\\C"));
    RegCloseKey(create(top, u"D"));
    ASSERT_EQ(set_dword(top, u"V", 1), ERROR_SUCCESS);
    // Opened before the tree goes, to hold a handle on a key that is about to be deleted from
    // above.
    HKEY b = create(top, u"A\\B");

    ASSERT_EQ(RegDeleteTreeW(top, u"A"), ERROR_SUCCESS);
    EXPECT_FALSE(exists(top, u"A"));
    EXPECT_EQ(set_dword(b, u"X", 1), ERROR_KEY_DELETED);
    // A key made again at the same place is another key.
    RegCloseKey(create(top, u"A\\B"));
    // The path exists again, but the old handle belongs to the key that was deleted and is not
    // revived by a new key of the same name.
    EXPECT_EQ(set_dword(b, u"X", 1), ERROR_KEY_DELETED);
    RegCloseKey(b);

    // A null subkey empties the key and keeps it.
    ASSERT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
    // Started at 9 so that the zeros checked below must have been written by the call.
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    // An empty subkey deletes the handle's own key.
    ASSERT_EQ(RegDeleteKeyW(top, u""), ERROR_SUCCESS);
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"));
    // The handle is still open and names its own key, so the answer is that the key is deleted,
    // not that it was not found.
    EXPECT_EQ(RegDeleteKeyW(top, u""), ERROR_KEY_DELETED);
    RegCloseKey(top);
}

// What RegQueryInfoKeyW reports as counts and maxima is what a caller sizes its buffers by, so it
// is checked against known names and then against the enumeration.
TEST(RegistryApi, QueryInfoAndEnumerationAgree) {
    HKEY k = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info");
    RegCloseKey(create(k, u"Short"));
    RegCloseKey(create(k, u"LongerName"));
    ASSERT_EQ(set_sz(k, u"Value", u"0123456789"), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"LongestValueName", 1), ERROR_SUCCESS);
    DWORD subkeys, max_subkey, values, max_name, max_data;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr,
                               &values, &max_name, &max_data, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    // Name lengths count units without the terminator: LongerName has 10, and LongestValueName
    // below has 16.
    EXPECT_EQ(max_subkey, 10u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(max_name, 16u);
    // Data is counted in bytes with the terminator: ten digits and a NUL are 11 units, so 22.
    EXPECT_EQ(max_data, 22u);
    // The high half of a FILETIME of the present day is not zero, so a write time was really
    // filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    // Values come in the order they were made; data too small is reported with its size.
    char16_t name[32];
    DWORD cch = 32, type = 0, size = 4;
    BYTE data[4];
    // The name fits and the data does not: 22 bytes are needed and 4 given. The name, type and
    // needed size are expected all the same, so a caller can enlarge its buffer and ask again.
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(std::u16string(name, cch), u"Value");
    EXPECT_EQ(size, 22u);
    // Both counts were overwritten by the call before and would otherwise describe that value, not
    // the buffers.
    cch = 32;
    size = 4;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    cch = 32;
    EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

// A name fits a buffer of its length and the terminator, not one less; the 8-bit form
// counts the bytes of its UTF-8 spelling.
TEST(RegistryApi, EnumeratedNamesFitExactlyTheirLengthAndTheTerminator) {
    HKEY k = fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\EnumFit");
    RegCloseKey(create(k, u"Sub\u00e9"));
    ASSERT_EQ(set_dword(k, u"Val\u00e9", 1), ERROR_SUCCESS);
    struct Case {
        const char* what;
        std::function<LONG(DWORD*, std::string&)> call;  // gives the name read as UTF-8
        DWORD length;                                    // in the form's units
        std::string name;
    };
    // The accented letter is one UTF-16 unit but two UTF-8 bytes, so the same kind of name has
    // length 4 in the wide form and 5 in the 8-bit form.
    const Case cases[] = {
        {"key, wide",
         [&](DWORD* cch, std::string& out) {
             // Zero-filled because the name is read up to its terminator after a failed call too,
             // when the call may have written nothing.
             char16_t name[16] = {};
             LONG rc = RegEnumKeyExW(k, 0, name, cch, nullptr, nullptr, nullptr, nullptr);
             out = plat::to_utf8(std::u16string(name));
             return rc;
         },
         4, "Sub\xC3\xA9"},
        {"key, 8-bit",
         [&](DWORD* cch, std::string& out) {
             char name[16] = {};
             LONG rc = RegEnumKeyExA(k, 0, name, cch, nullptr, nullptr, nullptr, nullptr);
             out = name;
             return rc;
         },
         5, "Sub\xC3\xA9"},
        {"value, wide",
         [&](DWORD* cch, std::string& out) {
             char16_t name[16] = {};
             LONG rc = RegEnumValueW(k, 0, name, cch, nullptr, nullptr, nullptr, nullptr);
             out = plat::to_utf8(std::u16string(name));
             return rc;
         },
         4, "Val\xC3\xA9"},
    };
    for (const Case& c : cases) {
        std::string name;
        // The array behind the call has 16 places; only the size told to the call is short. The
        // wide key name needs 5 units, so 4 must fail.
        DWORD cch = c.length;
        EXPECT_EQ(c.call(&cch, name), ERROR_MORE_DATA) << c.what;
        cch = c.length + 1;
        ASSERT_EQ(c.call(&cch, name), ERROR_SUCCESS) << c.what;
        // The size goes in with room for the terminator and comes back without it: 5 in, 4 out for
        // the wide forms.
        EXPECT_EQ(cch, c.length) << c.what;
        EXPECT_EQ(name, c.name) << c.what;
    }
    RegCloseKey(k);
}

TEST(RegistryApi, GetValueRestrictsTypesAndTerminatesStrings) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Get");
    auto raw = bytes_of(u"abc", false);
    // Six bytes are the three letters alone, so the stored string has no terminator.
    ASSERT_EQ(RegSetValueExW(k, u"Unterminated", 0, REG_SZ, raw.data(), 6), ERROR_SUCCESS);
    BYTE blob[3] = {1, 2, 3};
    ASSERT_EQ(RegSetValueExW(k, u"Blob", 0, REG_BINARY, blob, 3), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"Num", 7), ERROR_SUCCESS);
    // Set before the expansion below. REGTEST_UNSET must stay unset in the environment, since the
    // test expects its reference to survive unchanged.
    setenv("REGTEST_DIR", "/opt/x", 1);
    auto expand = bytes_of(u"%REGTEST_DIR%\\bin;%REGTEST_UNSET%");
    ASSERT_EQ(RegSetValueExW(k, u"Path", 0, REG_EXPAND_SZ, expand.data(),
                             static_cast<DWORD>(expand.size())),
              ERROR_SUCCESS);

    char16_t text[64];
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Get", u"Unterminated", RRF_RT_REG_SZ,
                           &type, text, &size),
              ERROR_SUCCESS);
    // The 6 stored bytes and a terminator of 2 that the call added; the plain query gives such a
    // value back as stored.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(text), u"abc");
    size = sizeof text;
    // Asking for REG_SZ accepts an expandable string: it arrives expanded, and its type is
    // reported as REG_SZ.
    ASSERT_EQ(RegGetValueW(k, nullptr, u"Path", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"/opt/x\\bin;%REGTEST_UNSET%");
    // A value other than zero, so that RRF_ZEROONFAILURE has something to clear when the call
    // fails.
    DWORD v = 0xFFFF;
    size = 4;
    EXPECT_EQ(
        RegGetValueW(k, nullptr, u"Blob", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &v, &size),
        ERROR_DATATYPE_MISMATCH);
    EXPECT_EQ(v, 0u);
    size = 4;
    // The same filter takes a real dword. It refused the blob for its length: RRF_RT_DWORD admits
    // binary data too, but only if it is 4 bytes long, and the blob has 3.
    EXPECT_EQ(RegGetValueW(k, nullptr, u"Num", RRF_RT_DWORD, &type, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    size = 0;
    EXPECT_EQ(RegGetValueW(k, nullptr, u"Path", RRF_RT_ANY, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    // The size is that of the expanded text: 26 units make 52 bytes, and the terminator brings it
    // to 54. The stored, unexpanded string would need 68.
    EXPECT_EQ(size, 2 * std::u16string_view(u"/opt/x\\bin;%REGTEST_UNSET%").size() + 2);
    RegCloseKey(k);
}

// HKEY_CLASSES_ROOT shows two trees as one. The test keeps handles to each half, made through the
// machine and the user hive, and uses them to tell which half a read or write through the merged
// view has reached.
TEST(RegistryApi, ClassesRootMergesUserClassesOverMachineClasses) {
    // The whole machine half of the classes is dropped, and fresh empties the user's CLSID below,
    // because the listings are compared with exact names.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes");
    HKEY machine = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID");
    HKEY user = fresh(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID");
    RegCloseKey(create(machine, u"{Both}"));
    RegCloseKey(create(machine, u"{Machine}"));
    RegCloseKey(create(user, u"{Both}"));
    RegCloseKey(create(user, u"{User}"));
    HKEY mb = create(machine, u"{Both}");
    HKEY ub = create(user, u"{Both}");
    // A null name is the unnamed default value. It is set in both halves, so that one has to hide
    // the other; MachineOnly exists in one half only.
    ASSERT_EQ(set_sz(mb, nullptr, u"machine"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(mb, u"MachineOnly", u"m"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(ub, nullptr, u"user"), ERROR_SUCCESS);

    // Reads: the user's value wins; values only the machine has still show.
    HKEY both = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{both}", 0, KEY_ALL_ACCESS, &both),
              ERROR_SUCCESS);
    std::vector<BYTE> data;
    ASSERT_EQ(get(both, nullptr, data), ERROR_SUCCESS);
    EXPECT_EQ(text_of(data), std::u16string(u"user\0", 5));
    ASSERT_EQ(get(both, u"MachineOnly", data), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(both, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The default value exists twice but counts once, and MachineOnly makes the second.
    EXPECT_EQ(values, 2u);
    // Enumerated, each once, the user's first.
    std::vector<std::pair<std::u16string, std::u16string>> listed;
    // Two entries are expected; the bound ends the loop even if the enumeration never reports its
    // end, and a value listed twice would still show.
    for (DWORD i = 0; i < 8; ++i) {
        char16_t vname[64];
        BYTE vdata[64];
        DWORD cch = 64, size = sizeof vdata;
        if (RegEnumValueW(both, i, vname, &cch, nullptr, nullptr, vdata, &size) != ERROR_SUCCESS)
            break;
        listed.emplace_back(std::u16string(vname, cch),
                            text_of(std::vector<BYTE>(vdata, vdata + size)));
    }
    EXPECT_EQ(listed, (std::vector<std::pair<std::u16string, std::u16string>>{
                          {u"", std::u16string(u"user\0", 5)},
                          {u"MachineOnly", std::u16string(u"m\0", 2)}}));

    // Subkeys of both halves, each once, in order.
    HKEY clsid = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_ALL_ACCESS, &clsid), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    char16_t name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(clsid, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    // Both comes from the two halves and is listed once, and the user's key is sorted in by name
    // instead of being appended as a second list.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"{Both}", u"{Machine}", u"{User}"}));

    // Writes: to the user's key where it exists, else to the machine's; new keys to the
    // machine classes unless their parent exists only per-user.
    ASSERT_EQ(set_dword(both, u"W", 1), ERROR_SUCCESS);
    // Read through the handle to the user's half, which shows where the write through the merged
    // view went.
    EXPECT_EQ(get_dword(ub, u"W"), 1u);
    // From here on fresh is a handle that hides the helper function of that name.
    HKEY mk = nullptr, uk = nullptr, fresh = nullptr;
    ASSERT_EQ(RegOpenKeyExW(clsid, u"{Machine}", 0, KEY_ALL_ACCESS, &mk), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(mk, u"W", 2), ERROR_SUCCESS);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{Machine}"));
    // Writing to a key that only the machine has must not make a copy of it in the user's half.
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{Machine}"));
    ASSERT_EQ(RegOpenKeyExW(clsid, u"{User}", 0, KEY_ALL_ACCESS, &uk), ERROR_SUCCESS);
    // The parent exists in the user's half alone, so the new key has to join it there.
    RegCloseKey(create(uk, u"LocalServer32"));
    EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{User}\\LocalServer32"));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Vellicor.Vellicor\\CurVer", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &fresh, nullptr),
              ERROR_SUCCESS);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Vellicor.Vellicor\\CurVer"));

    // Deleting through the merged view removes the half that reads see first.
    ASSERT_EQ(RegDeleteKeyW(clsid, u"{Both}"), ERROR_SUCCESS);
    // The handle opened on the merged key outlives the user's half: the default value now reads
    // machine, which had been hidden until here.
    ASSERT_EQ(get(both, nullptr, data), ERROR_SUCCESS);
    EXPECT_EQ(text_of(data), std::u16string(u"machine\0", 8));

    for (HKEY h : {machine, user, mb, ub, both, clsid, mk, uk, fresh}) RegCloseKey(h);
}

TEST(RegistryApi, CurrentUserIsThisUsersHiveUnderUsers) {
    HKEY k = create(HKEY_CURRENT_USER, u"Software\\Mine");
    ASSERT_EQ(set_dword(k, u"V", 5), ERROR_SUCCESS);
    // The hive's name below HKEY_USERS is the decimal user id, all ASCII digits, so copying char
    // by char into UTF-16 is a correct conversion.
    auto uid = std::to_string(geteuid());
    std::u16string path(uid.begin(), uid.end());
    path += u"\\Software\\Mine";
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &same), ERROR_SUCCESS);
    EXPECT_EQ(get_dword(same, u"V"), 5u);
    // The same path in the machine hive stays empty, so the two hives are not mixed up.
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\Mine"));
    // A key made through the users' view is this user's own.
    std::u16string theirs(uid.begin(), uid.end());
    theirs += u"\\Software\\Made";
    HKEY made = create(HKEY_USERS, theirs.c_str());
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(set_dword(made, u"W", 6), ERROR_SUCCESS);
    RegCloseKey(made);
    HKEY mine = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Made", 0, KEY_READ, &mine),
              ERROR_SUCCESS);
    EXPECT_EQ(get_dword(mine, u"W"), 6u);
    RegCloseKey(mine);
    char16_t name[16];
    DWORD cch = 16;
    // Hives are listed by increasing id, so this expects that no user with a lower id has a hive
    // in this machine root.
    ASSERT_EQ(RegEnumKeyExW(HKEY_USERS, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), std::u16string(uid.begin(), uid.end()));
    RegCloseKey(same);
    RegCloseKey(k);
}

TEST(RegistryApi, UsersListsTheHiveOfEveryUserInOrder) {
    const auto dir = plat::machine_root() / "registry";
    std::filesystem::create_directories(dir);
    // The id fits an unsigned 32-bit number but not a signed one, and it is high enough to come
    // after that of an ordinary user.
    const auto other = dir / "user-4000000000.reg";
    // An empty file is enough, since the listing is expected to go by file names.
    std::ofstream(other) << "";
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < 8; ++i) {
        char16_t name[16];
        DWORD cch = 16;
        LONG rc = RegEnumKeyExW(HKEY_USERS, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, cch);
    }
    // Removed before the comparison, so that the extra user is gone for the tests that follow
    // whatever the result.
    std::filesystem::remove(other);
    const auto uid = std::to_string(geteuid());
    // Ordered as numbers: a user 500 would come first, although as text 4000000000 sorts before
    // 500.
    EXPECT_EQ(names,
              (std::vector<std::u16string>{std::u16string(uid.begin(), uid.end()), u"4000000000"}));
}

TEST(RegistryApi, EightBitFormsSpeakUtf8) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
    // Twelve units: six letters, a NUL, four letters and a NUL. bytes_of adds the NUL that ends
    // the list.
    auto multi = bytes_of(std::u16string(u"00A0F8\0caf\u00e9\0", 12));
    ASSERT_EQ(RegSetValueExW(k, u"BluetoothAddrList", 0, REG_MULTI_SZ, multi.data(),
                             static_cast<DWORD>(multi.size())),
              ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"Disabled", 1), ERROR_SUCCESS);
    HKEY a = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT", 0,
                            KEY_ALL_ACCESS, &a),
              ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExA(a, "BluetoothAddrList", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    // Filled with x, so that bytes the call counted but did not write would show in the
    // comparison.
    std::string text(size, 'x');
    ASSERT_EQ(RegQueryValueExA(a, "BluetoothAddrList", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(text.data()), &size),
              ERROR_SUCCESS);
    // Converted, the list takes 14 bytes: 6 and a NUL, 5 and a NUL because the accented letter
    // takes two, and the final NUL. The size query above has to tell this size and not the 26
    // bytes of the stored UTF-16.
    EXPECT_EQ(text, std::string("00A0F8\0caf\xC3\xA9\0\0", 14));
    DWORD v = 0;
    size = 4;
    // Numbers pass through the 8-bit form unconverted: still 4 bytes.
    ASSERT_EQ(RegQueryValueExA(a, "Disabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    char name[16];
    DWORD cch = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The tests here make no other key directly below the machine root, so SOFTWARE is the first.
    EXPECT_STREQ(name, "SOFTWARE");
    RegCloseKey(a);
    RegCloseKey(k);
}

// Each set replaces the whole hive, so two writers starting from the same image would drop one of
// the two values. Every thread writes names of its own, such as t3_17, so that a lost write lowers
// the final count.
TEST(RegistryConcurrency, ThreadsWritingOneKeyLoseNothing) {
    constexpr int kThreads = 8, kValues = 40;
    RegCloseKey(fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread opens its own handle, so the test covers opening at the same time as
            // well as writing.
            HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy");
            for (int i = 0; i < kValues; ++i) {
                auto name = "t" + std::to_string(t) + "_" + std::to_string(i);
                std::u16string wname(name.begin(), name.end());
                EXPECT_EQ(set_dword(k, wname.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
            }
            RegCloseKey(k);
        });
    }
    // The count is only meaningful once all writers have finished.
    for (auto& th : threads) th.join();
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy");
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 8 threads with 40 values each make 320.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
    RegCloseKey(k);
}

// Sets values named <prefix><i> under SOFTWARE\Shared.
void write_many(const std::string& prefix, int count) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
    for (int i = 0; i < count; ++i) {
        auto name = prefix + std::to_string(i);
        std::u16string wname(name.begin(), name.end());
        EXPECT_EQ(set_dword(k, wname.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    }
    RegCloseKey(k);
}

// As the test with threads, but the writers are two children and this process, so a mutex inside
// one process is not enough and the lock on the hive's files has to keep them apart.
TEST(RegistryConcurrency, ProcessesWritingOneKeyLoseNothing) {
    constexpr int kValues = 60;
    RegCloseKey(fresh(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared"));
    std::vector<std::thread> children;
    std::vector<int> codes(2, -1);
    for (int c = 0; c < 2; ++c) {
        // run_child blocks until its child exits, so each child gets a thread to wait in. Each
        // thread writes only its own element of codes, which therefore needs no lock; -1 marks a
        // child that has not reported.
        children.emplace_back([c, &codes] {
            codes[c] = run_child("WritesMany", {"REGTEST_PREFIX=child" + std::to_string(c) + "_"});
        });
    }
    // Runs while the children write, which makes this process the third writer.
    write_many("parent_", kValues);
    for (auto& t : children) t.join();
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Three writers with 60 values each make 180. The children's 60 is written out in their role
    // and has to stay equal to kValues.
    EXPECT_EQ(values, 3u * kValues);
    // Counting starts at 0, so 59 is the last value of the second child.
    EXPECT_EQ(get_dword(k, u"child1_59"), 59u);
    RegCloseKey(k);
}

VX_CHILD_ROLE(WritesMany) {
    // The parent has to pass REGTEST_PREFIX, because a std::string cannot be made from a null
    // pointer.
    write_many(std::getenv("REGTEST_PREFIX"), 60);
}

TEST(RegistryCrossProcess, EachSideSeesTheOthersChanges) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kProduct);
    ASSERT_EQ(set_dword(k, u"FromParent", 11), ERROR_SUCCESS);
    EXPECT_EQ(get_dword(k, u"FromParent"), 11u);  // this process has the image cached
    ASSERT_EQ(run_child("ReadsAndWrites"), 0);
    // The cached image is older than the child's commit, so this read succeeds only if the moved
    // stamp makes the process read the file again.
    EXPECT_EQ(get_dword(k, u"FromChild"), 22u);
    EXPECT_FALSE(exists(k, u"Scratch"));
    RegCloseKey(k);
}

// Reads the parent's value before writing its own, and makes and deletes a subkey, so the parent
// can check that a deletion arrives as well as a value.
VX_CHILD_ROLE(ReadsAndWrites) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kProduct);
    EXPECT_EQ(get_dword(k, u"FromParent"), 11u);
    EXPECT_EQ(set_dword(k, u"FromChild", 22), ERROR_SUCCESS);
    RegCloseKey(create(k, u"Scratch"));
    EXPECT_EQ(RegDeleteKeyW(k, u"Scratch"), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST(RegistryStore, FilesLeftByACrashOrEditedByHand) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store");
    ASSERT_EQ(set_dword(k, u"A", 1), ERROR_SUCCESS);
    auto dir = plat::machine_root() / "registry";
    // A half-written next file left by a crashed writer changes nothing.
    std::ofstream(dir / "machine.reg.tmp") << "VXREG 1\n[HKEY_LOCAL_MACHINE\\SOFT";
    // This commit needs the same temporary name and has to write over the leftover instead of
    // continuing it.
    ASSERT_EQ(set_dword(k, u"B", 2), ERROR_SUCCESS);
    EXPECT_EQ(run_child("ReadsStore"), 0);
    // A hive damaged by hand is refused, not silently replaced.
    auto good = hive_text();
    // Written straight into the file, so the stamp does not move and this process could go on with
    // its cached image. That is why a child, which has nothing cached, does the check.
    std::ofstream(dir / "machine.reg") << good << "\"Broken\"=dword:zz\n";
    EXPECT_EQ(run_child("FindsDamage"), 0);
    // Keys added by hand, without their stamps and without their parents' sections, a
    // value with a blank after it, and the stamps of the hive's root taken out.
    std::string unstamped = good;
    // Looks for the root's section with its stamp line directly below it; if the format changes,
    // the assertion below stops the test before it edits the wrong place.
    const auto root_stamps = unstamped.find("[HKEY_LOCAL_MACHINE]\n;@ ");
    ASSERT_NE(root_stamps, std::string::npos);
    const auto from = unstamped.find(";@ ", root_stamps);
    // Erases from the start of the stamp line through its newline: the position after the newline,
    // less the start, is the number of characters.
    unstamped.erase(from, unstamped.find('\n', from) + 1 - from);
    std::ofstream(dir / "machine.reg")
        << unstamped << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Hand\\Made]\n\"N\"=dword:00000007\n"
        << "\"Spaced\" = dword:00000009\n\"Trailing\"=dword:0000000b \n";
    // The child's write is needed as well as its read: its commit raises the stamp, and only then
    // does this process look at the edited file.
    EXPECT_EQ(run_child("ReadsHandWritten"), 0);
    HKEY made = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hand\\Made", 0, KEY_READ, &made),
              ERROR_SUCCESS);
    EXPECT_EQ(get_dword(made, u"N"), 7u);
    EXPECT_EQ(get_dword(made, u"Spaced"), 9u);
    // The digits are hexadecimal, 0x0b being 11, and the blank after them is ignored.
    EXPECT_EQ(get_dword(made, u"Trailing"), 11u);
    EXPECT_EQ(get_dword(made, u"FromChild"), 8u);
    RegCloseKey(made);
    RegCloseKey(k);
}

// The opposite of FindsPlant: the planted key must be missing for a process that has nothing
// cached. The error is the ordinary one for an absent key.
VX_CHILD_ROLE(FindsNoPlant) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Planted", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
}

VX_CHILD_ROLE(FindsPlant) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Planted", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// The machine's hive replaced by another user's file, or by a link to a file the
// administrator wrote: neither is read, and the next commit puts the owner's file back.
TEST(RegistryStore, AHiveOfAnotherUserOrBehindALinkIsNeverRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to own files as another";
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store");
    ASSERT_EQ(set_dword(k, u"A", 1), ERROR_SUCCESS);
    const auto dir = plat::machine_root() / "registry";
    // The real hive plus one key, so the planted file is well-formed and can be refused only for
    // its owner or for being a link.
    const std::string planted =
        hive_text() + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Planted]\n\"N\"=dword:00000007\n";
    // Makes the file anew and gives it to owner. An ASSERT inside a lambda leaves only the lambda,
    // so a failed chown is recorded but the test goes on.
    const auto plant = [&](const std::filesystem::path& at, uid_t owner) {
        std::filesystem::remove(at);
        std::ofstream(at) << planted;
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    };
    struct Case {
        const char* what;
        uid_t owner;
        bool link;
        const char* role;
    };
    // The last row is the control: the same text, owned by the administrator and in a plain file,
    // is read. Without it the first two would also pass if the file were never looked at.
    const Case cases[] = {
        {"another user's file", 65534, false, "FindsNoPlant"},
        {"a link to the administrator's file", 0, true, "FindsNoPlant"},
        {"the administrator's file", 0, false, "FindsPlant"},
    };
    for (const Case& c : cases) {
        const auto file = dir / "planted";
        plant(file, c.owner);
        if (c.link) {
            // create_symlink fails on an existing name, so the link is made under another one and
            // renamed over the hive; rename moves the link itself, not the file it points to.
            std::filesystem::remove(dir / "planted.link");
            std::filesystem::create_symlink(file, dir / "planted.link");
            std::filesystem::rename(dir / "planted.link", dir / "machine.reg");
        } else {
            std::filesystem::rename(file, dir / "machine.reg");
        }
        EXPECT_EQ(run_child(c.role), 0) << c.what;
    }
    // Another user's file in its place again: the administrator's next commit writes its
    // own file over it, and what that file held is gone.
    plant(dir / "planted", 65534);
    std::filesystem::rename(dir / "planted", dir / "machine.reg");
    EXPECT_EQ(set_dword(k, u"B", 2), ERROR_SUCCESS);
    struct stat st {};
    // lstat describes the entry itself, so a link left in place would fail the check for a regular
    // file instead of passing through its target.
    ASSERT_EQ(::lstat((dir / "machine.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(run_child("FindsNoPlant"), 0);
    std::filesystem::remove(dir / "planted");
    RegCloseKey(k);
}

VX_CHILD_ROLE(ReadsHandWritten) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hand\\Made", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(get_dword(k, u"N"), 7u);
    // The commit of this value also writes the hand-made keys out again in the store's own form
    // and raises the stamp the parent is watching.
    EXPECT_EQ(set_dword(k, u"FromChild", 8), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Several tests start this role, and each has to see to it that A is 1 and B is 2 in the file
// beforehand.
VX_CHILD_ROLE(ReadsStore) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(get_dword(k, u"A"), 1u);
    EXPECT_EQ(get_dword(k, u"B"), 2u);
    RegCloseKey(k);
}

VX_CHILD_ROLE(FindsDamage) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store", 0, KEY_READ, &k),
              ERROR_REGISTRY_CORRUPT);
    // A write is refused too: it would have to start from the damaged file, and storing anything
    // else would wipe out what the file still holds.
    EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, u"X", 1), ERROR_REGISTRY_CORRUPT);
}

TEST(RegistryApi, TheMachinesHiveIsReadByTheServiceGroupAndWrittenByItsOwner) {
    // Without the service group the hive's files are for the owner only, and the modes below would
    // not apply.
    ASSERT_TRUE(kGroupSet);
    // The modes are the hive's whatever the umask of the process that writes it.
    for (const mode_t umask : {mode_t{0077}, mode_t{0}, mode_t{0022}}) {
        // The umask belongs to the whole process, so it is put back right after the commit and
        // before the checks.
        const mode_t before = ::umask(umask);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD value = umask;
        // Each pass has to commit, because that is what makes a new hive file. Under umask 0077 a
        // plain create with mode 0640 would come out as 0600.
        ASSERT_EQ(RegSetValueExW(key, u"ModeCheck", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ::umask(before);
        const auto folder = plat::machine_root() / "registry";
        struct Case {
            std::filesystem::path path;
            mode_t mode;
        };
        // The folder sticky: only an entry's owner replaces or removes it. The writers'
        // lock is the owner's alone: no reader can hold up a commit.
        for (const Case& c :
             {Case{folder, 03770}, Case{folder / "machine.reg", 0640},
              Case{folder / "machine.lock", 0640}, Case{folder / "machine.writer", 0600}}) {
            struct stat st {};
            ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
            // The mask drops the file type and keeps the permissions with the special bits; the
            // folder's 03770 is sticky and set-group-ID over 0770.
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path << " umask " << umask;
            // A file of mode 0600 gives the group nothing, so its group is not checked; the others
            // must belong to the group named at the top.
            if (c.mode != 0600) {
                EXPECT_EQ(st.st_gid, 65534u) << c.path;
            }
        }
    }
}

// B is set to what ReadsStore expects, and Swapped is the mark by which the parent recognises this
// commit.
VX_CHILD_ROLE(WritesStore) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(set_dword(k, u"B", 2), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(k, u"Swapped", 5), ERROR_SUCCESS);
    RegCloseKey(k);
}

// The hive's stamp file replaced by another user's: the owner's next process still
// writes, puts its own stamp back, and every reader after it sees what it wrote. This
// process, which mapped the stamp before the swap, keeps that write when it writes next.
TEST(RegistryStore, AStampOfAnotherUserDoesNotStopTheOwnersWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to own files as another";
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Store");
    ASSERT_EQ(set_dword(k, u"A", 1), ERROR_SUCCESS);
    // A leftover from an earlier run would hide a lost write, so the value is removed first; that
    // it may be missing is no error here.
    RegDeleteValueW(k, u"Swapped");
    const auto stamp = plat::machine_root() / "registry" / "machine.lock";
    // This removes the name only. The mapping this process already has stays on the old file and
    // no longer sees what others write to the new one.
    std::filesystem::remove(stamp);
    // Long enough for the 8 bytes of the stamp, so the file is replaced for its owner and not for
    // being too short.
    std::ofstream(stamp) << std::string(64, '\0');
    ASSERT_EQ(::chown(stamp.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_child("WritesStore"), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(stamp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(run_child("ReadsStore"), 0);
    // This process still has its old mapping and has not been told of the child's commit; its own
    // commit must nevertheless start from the file as it is now.
    ASSERT_EQ(set_dword(k, u"C", 3), ERROR_SUCCESS);
    // Were the cached image used as the base, the child's value would have been overwritten by the
    // commit of C.
    EXPECT_EQ(get_dword(k, u"Swapped"), 5u);
    EXPECT_EQ(run_child("ReadsStore"), 0);
    RegCloseKey(k);
}

// A removal goes on past a key that fails and reports the first failure's error, among the
// subkeys of a key as among the keys of the script: two names the registry refuses, each
// with its own error, in either order.
TEST(RegistryApi, AScriptsRemovalGoesOnAfterAFailureAndReportsTheFirstError) {
    const std::u16string leadingSeparator = u"\\Lead";       // a bad path
    const std::u16string controlCharacter = u"Bad\x01Name";  // an invalid name
    const HRESULT badPath = HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    struct Case {
        const char* what;
        std::u16string first, second;
        HRESULT expected;
    };
    // The two errors differ, and the second row swaps the names, so reporting the last failure or
    // a fixed one would fail in one of the rows.
    const Case cases[] = {
        {"bad path first", leadingSeparator, controlCharacter, badPath},
        {"invalid name first", controlCharacter, leadingSeparator, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY root = fresh(HKEY_CURRENT_USER, u"Software\\Script");
        RegCloseKey(create(root, u"Parent\\Kept"));
        plat::ScriptKey parent = plat::script_key(u"Parent");
        // Kept stands between the two refused names: it is reached only if the first failure does
        // not end the loop, and the second failure must not replace the first error.
        parent.children = {plat::script_key(c.first), plat::script_key(u"Kept"),
                           plat::script_key(c.second)};
        // With false as the last argument the script's keys are removed, as the checks after it
        // show.
        EXPECT_EQ(plat::ApplyRegistryScript(root, {parent}, false), c.expected);
        // The good subkey between them was removed, and then its parent.
        EXPECT_FALSE(exists(root, u"Parent"));
        // The same arrangement one level up: the refused names are now keys of the script itself
        // and Top lies between them.
        RegCloseKey(create(root, u"Top"));
        const plat::RegistryScript keys = {plat::script_key(c.first), plat::script_key(u"Top"),
                                           plat::script_key(c.second)};
        EXPECT_EQ(plat::ApplyRegistryScript(root, keys, false), c.expected);
        EXPECT_FALSE(exists(root, u"Top"));
        RegCloseKey(root);
    }
    // Leaves no trace in the user's hive, which the other tests share, and shows that the emptied
    // key can still be deleted.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Script"), ERROR_SUCCESS);
}

}  // namespace
