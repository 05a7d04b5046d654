#include <dlfcn.h>

#include <memory>

#include "io_test_support.h"

namespace {

using namespace iotest;

std::u16string program_path() {
    return win(fs::read_symlink("/proc/self/exe"));
}

TEST(Modules, ProgramPathAndTruncation) {
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    EXPECT_EQ(std::u16string(buf, n), program_path());
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buf, 1024), n);

    // Too small: cut, terminated, the size returned and the error set.
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), program_path().substr(0, 4));

    char narrow[1024];
    DWORD na = GetModuleFileNameA(nullptr, narrow, sizeof narrow);
    EXPECT_EQ(std::string(narrow, na), plat::to_win_path_utf8(fs::read_symlink("/proc/self/exe")));
    // The service finds its folder by the last backslash.
    EXPECT_EQ(std::string(narrow).rfind('\\'),
              std::string(narrow).size() - std::string("platform_io_modules_test").size() - 1);
}

using AddFn = int (*)(int, int);
using PathFn = DWORD (*)(WCHAR*, DWORD);

TEST(Modules, LoadBindFreeByDllName) {
    HMODULE h = LoadLibraryW(u"vxtestlib.dll");  // beside the program, as "vxtestlib.so"
    ASSERT_NE(h, nullptr);
    auto add = reinterpret_cast<AddFn>(GetProcAddress(h, "vx_test_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "vx_test_missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Exports of the libraries it uses are not its own.
    EXPECT_EQ(GetProcAddress(h, "GetModuleFileNameW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // The module's path, as the module itself sees it.
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(h, buf, 1024);
    std::u16string expected =
        win(fs::read_symlink("/proc/self/exe").parent_path() / "vxtestlib.so");
    EXPECT_EQ(std::u16string(buf, n), expected);
    auto own = reinterpret_cast<PathFn>(GetProcAddress(h, "vx_test_own_path"));
    ASSERT_NE(own, nullptr);
    n = own(buf, 1024);
    EXPECT_EQ(std::u16string(buf, n), expected);

    // Loaded again by full path (either separator, any case of ".dll"): the same module.
    std::u16string full = expected.substr(0, expected.size() - 3) + u".DLL";
    HMODULE again = LoadLibraryA(plat::to_win_path_utf8(plat::to_fs_path(full)).c_str());
    EXPECT_EQ(again, h);
    EXPECT_EQ(GetModuleHandleW(u"VXTESTLIB.DLL"), h);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(add(1, 1), 2);  // still loaded: one reference left
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(h, "vx_test_add"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(u"vxtestlib.dll"), nullptr);

    // A new load gets a handle never given before.
    HMODULE third = LoadLibraryExW(u"vxtestlib", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, h);
    EXPECT_TRUE(FreeLibrary(third));
}

// A library finds itself by an address inside it, whatever its file is called.
TEST(Modules, HandleFromAnAddressOfARenamedLibrary) {
    const fs::path copy = scratch() / "renamed.so";
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "vxtestlib.so", copy);
    HMODULE h = LoadLibraryW(win(copy).c_str());
    ASSERT_NE(h, nullptr);
    WCHAR buf[1024];
    auto own = reinterpret_cast<PathFn>(GetProcAddress(h, "vx_test_own_path_by_address"));
    ASSERT_NE(own, nullptr);
    DWORD n = own(buf, 1024);
    EXPECT_EQ(std::u16string(buf, n), win(copy));
    // By the name it was built with it finds no module, and so the program's path.
    auto byName = reinterpret_cast<PathFn>(GetProcAddress(h, "vx_test_own_path"));
    ASSERT_NE(byName, nullptr);
    n = byName(buf, 1024);
    EXPECT_EQ(std::u16string(buf, n), program_path());

    // Without UNCHANGED_REFCOUNT the caller holds a reference of its own.
    const auto add = reinterpret_cast<LPCWSTR>(GetProcAddress(h, "vx_test_add"));
    HMODULE counted = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, add, &counted));
    EXPECT_EQ(counted, h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(reinterpret_cast<AddFn>(add)(2, 2), 4);  // still loaded
    HMODULE unchanged = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, add,
        &unchanged));
    EXPECT_EQ(unchanged, h);
    EXPECT_TRUE(FreeLibrary(counted));  // the last reference
    EXPECT_EQ(GetModuleFileNameW(h, buf, 1024), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // By name, the same rule.
    h = LoadLibraryW(win(copy).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(GetModuleHandleExW(0, u"renamed.dll", &counted));
    EXPECT_EQ(counted, h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(u"renamed.dll"), counted);
    EXPECT_TRUE(FreeLibrary(counted));
    EXPECT_EQ(GetModuleHandleW(u"renamed.dll"), nullptr);
}

// An address in the program gives the program; one in a library the loader mapped by
// itself gives that library, the same handle each time, never unloaded through it.
TEST(Modules, HandleFromAnAddressOfTheProgramAndItsLibraries) {
    HMODULE h = nullptr;
    const auto here = reinterpret_cast<LPCWSTR>(&program_path);
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, here, &h));
    EXPECT_EQ(h, GetModuleHandleW(nullptr));
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(nullptr), h);

    const auto platform = reinterpret_cast<LPCWSTR>(&GetModuleHandleExW);
    HMODULE first = nullptr, second = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, platform, &first));
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        platform, &second));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, GetModuleHandleW(nullptr));
    WCHAR buf[1024];
    const DWORD n = GetModuleFileNameW(first, buf, 1024);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(plat::to_fs_path(std::u16string(buf, n)).filename(), "libvxplatform.so");
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleFileNameW(first, buf, 1024), n);

    // Addresses of no module, flags it does not know, nowhere to put the handle.
    const auto heap = std::make_unique<int>(0);
    const struct {
        DWORD flags;
        LPCWSTR name;
        bool out;
        DWORD error;
    } refused[] = {
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, true, ERROR_MOD_NOT_FOUND},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(heap.get()), true,
         ERROR_MOD_NOT_FOUND},
        {0, u"vxnosuch.dll", true, ERROR_MOD_NOT_FOUND},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | 0x1, here, true, ERROR_INVALID_PARAMETER},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, here, false, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.flags);
        h = reinterpret_cast<HMODULE>(0x1234);
        SetLastError(0);
        EXPECT_FALSE(GetModuleHandleExW(c.flags, c.name, c.out ? &h : nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        if (c.out) {
            EXPECT_EQ(h, nullptr);
        }
    }
}

TEST(Modules, MissingLibrariesAndBadArguments) {
    struct Case {
        const char16_t* name;
        DWORD error;
    };
    for (const Case& c :
         {Case{u"vxnosuch.dll", ERROR_MOD_NOT_FOUND},
          Case{u"\\nowhere\\vxtestlib.dll", ERROR_MOD_NOT_FOUND},
          Case{u"C:\\vxtestlib.dll", ERROR_MOD_NOT_FOUND}, Case{u"", ERROR_MOD_NOT_FOUND}}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(LoadLibraryExW(u"vxtestlib.dll", nullptr, 0x2 /* as data file */), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A file that is no library.
    fs::path junk = scratch() / "junk.dll";
    write_text(fs::path(junk).replace_extension(".so"), "not a library");
    EXPECT_EQ(LoadLibraryW(win(junk).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Modules, LibraryNameMapping) {
    EXPECT_EQ(plat::library_file_name(u"Fenwick.dll"), u"Fenwick.so");
    EXPECT_EQ(plat::library_file_name(u"C:\\x\\A.DLL"), u"C:\\x\\A.so");
    EXPECT_EQ(plat::library_file_name(u"*.dll"), u"*.so");
    EXPECT_EQ(plat::library_file_name(u"keep.dllx"), u"keep.dllx");
    EXPECT_EQ(plat::library_file_name(u"Quenby.so"), u"Quenby.so");
}

// A name the loader finds in a library the module depends on is not the module's export.
TEST(Modules, ExportsOfItsDependenciesAreNotTheModules) {
    HMODULE h = LoadLibraryW(u"vxtestlib.dll");
    ASSERT_NE(h, nullptr);
    for (const char* name : {"malloc", "free", "strlen"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(h, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    EXPECT_NE(GetProcAddress(h, "vx_test_add"), nullptr);
    EXPECT_TRUE(FreeLibrary(h));
}

}  // namespace
