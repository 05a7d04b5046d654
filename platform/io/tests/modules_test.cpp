#include <dlfcn.h>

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

}  // namespace
