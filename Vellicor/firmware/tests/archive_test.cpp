// Firmware archives built here with minizip's writer: finding entries, folders,
// attributes, times, hostile names and damaged data.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FirmwareArchive.h"
#include "platform/base.h"
#include "platform/io.h"

namespace fs = std::filesystem;

namespace {

// The "version made by" field of a zip entry: the high byte names the host system (3 Unix, 0 DOS),
// the low byte the format version (20 is 2.0). The host decides how the external attributes are
// read: a Unix mode sits in their upper 16 bits, DOS attributes in the lowest byte.
constexpr uLong kMadeByUnix = 3u << 8 | 20;
constexpr uLong kMadeByDos = 0u << 8 | 20;

// What one archive entry is written from. The defaults describe a plain DOS file with the archive
// attribute 0x20, so a case names only what it tests.
struct Item {
    Item(std::string n, std::string d, uLong made = kMadeByDos, uLong external = 0x20,
         std::string extra = {}, uLong dos = 0x50A16000, bool bad = false, const char* pw = nullptr)
        : name(std::move(n)),
          data(std::move(d)),
          madeBy(made),
          externalAttributes(external),
          localExtra(std::move(extra)),
          dosDate(dos),
          badCrc(bad),
          password(pw) {}
    std::string name;
    std::string data;
    uLong madeBy;
    uLong externalAttributes;
    // Written to the entry's local header only; Build gives the central directory no extra field.
    std::string localExtra;
    uLong dosDate;  // 0x50A16000: 2020-05-01 12:00:00
    bool badCrc;
    // Borrowed, so it must outlive Build; null writes the entry unencrypted.
    const char* password;
};

// Writes a zip archive of the items.
void Build(const std::string& path, const std::vector<Item>& items) {
    // ASSERT needs a function returning void, and a failure here leaves Build alone: the calling
    // case goes on and fails at its own checks.
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const Item& it : items) {
        zip_fileinfo info{};
        // minizip takes a dosDate other than zero as it stands and ignores the broken-down date,
        // which stays zeroed here.
        info.dosDate = it.dosDate;
        info.external_fa = it.externalAttributes;
        // A wrong CRC needs raw mode: there minizip records the size and CRC given at the close,
        // while in the normal mode it computes them from the data. The method is 0 (stored) then,
        // because raw bytes are not compressed on the way.
        const bool raw = it.badCrc;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(it.data.data()),
                          static_cast<uInt>(it.data.size()));
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, it.name.c_str(), &info,
                                          it.localExtra.empty() ? nullptr : it.localExtra.data(),
                                          static_cast<uInt>(it.localExtra.size()), nullptr, 0,
                                          nullptr, raw ? 0 : Z_DEFLATED, raw ? 0 : 6, raw ? 1 : 0,
                                          -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                          it.password, crc, it.madeBy, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, it.data.data(), static_cast<unsigned>(it.data.size())),
                  ZIP_OK);
        if (raw)
            ASSERT_EQ(zipCloseFileInZipRaw64(zip, it.data.size(), crc ^ 0x1234), ZIP_OK);
        else
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    // The close writes the central directory, without which the file can't be opened as an
    // archive.
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Makes an extended-timestamp extra field: the id "UT", a 16-bit size, a byte of flags and 32-bit
// times, the numbers low byte first. Flag bits 1, 2 and 4 announce the write, access and creation
// time. Flags 3 with two times give a size of 1 + 2 * 4 = 9. A declaredSize of 0 or more is
// written in place of the real size, so a field can contradict its contents.
std::string ExtendedTimestamp(unsigned flags, std::vector<uint32_t> times, int declaredSize = -1) {
    std::string field;
    field += static_cast<char>(flags);
    for (uint32_t t : times)
        for (int i = 0; i < 4; ++i) field += static_cast<char>((t >> (8 * i)) & 0xFF);
    std::string out = "\x55\x54";
    int size = declaredSize >= 0 ? declaredSize : static_cast<int>(field.size());
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(size >> 8);
    return out + field;
}

// A missing file gives an empty string, just as an empty file does, so a test for empty contents
// would not prove that the file exists.
std::string Contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Brings a FILETIME, which counts 100 ns steps, to whole seconds, to be compared with time_t
// values.
std::time_t Seconds(const FILETIME& ft) {
    return std::chrono::system_clock::to_time_t(plat::from_filetime(ft));
}

// Each case works in a folder named after it, so cases don't meet each other's files.
class Archive : public testing::Test {
protected:
    void SetUp() override {
        root = plat::machine_path("archives") /
               testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);  // what an earlier run of the case extracted
        fs::create_directories(root);
        // Only named here, not created: a case that puts a file there before extracting has to
        // make the folder first.
        base = root / "out";
        zipPath = (root / "fw.zip").string();
    }
    void TearDown() override {
        // Closed before the folder goes, since the archive file lies in it. The error_code form
        // below keeps a failed removal from throwing out of the teardown.
        if (handle) ZipArchiveClose(handle);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Builds the archive, opens it and points it at base; without that, extraction would go to the
    // current folder. Call it once per case: a second call would overwrite the handle that
    // TearDown closes. The checks are EXPECT because ASSERT can't be used in a function that
    // returns a value.
    ZipArchiveHandle* Open(const std::vector<Item>& items) {
        Build(zipPath, items);
        handle = ZipArchiveOpen(zipPath.c_str());
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(ZipArchiveSetBaseFolder(handle, base.string().c_str()), 0);
        return handle;
    }
    // Goes the way a client does: find the entry, then extract it under its cleaned name. A failed
    // search returns its own code and extracts nothing.
    int32_t Extract(const char* name, bool ignoreCase = false) {
        int32_t index = -2;
        ZipArchiveEntry entry{};
        int32_t code = ZipArchiveFindItem(handle, name, ignoreCase, &index, &entry);
        if (code != 0) return code;
        return ZipArchiveExtractItem(handle, index, entry.szName);
    }

    fs::path root, base;
    std::string zipPath;
    // Owned by the fixture; null until a case opens an archive.
    ZipArchiveHandle* handle = nullptr;
};

TEST_F(Archive, FindWithAndWithoutCase) {
    Open({{"Metadata.xml", "<metadata/>"}, {"fw.dat", "firmware"}});
    // Starts at -2, a value no search gives, so that both 0 and -1 show that the index was really
    // written.
    int32_t index = -2;
    ZipArchiveEntry entry{};
    ASSERT_EQ(ZipArchiveFindItem(handle, "metadata.xml", true, &index, &entry), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(entry.nIndex, 0);
    EXPECT_STREQ(entry.szName, "Metadata.xml");
    EXPECT_EQ(entry.nUncompressedSize, 11);
    EXPECT_EQ(ZipArchiveFindItem(handle, "metadata.xml", false, &index, &entry),
              ZIP_ERROR_NOT_FOUND);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(entry.nIndex, -1);
    EXPECT_STREQ(entry.szName, "");
    ASSERT_EQ(ZipArchiveFindItem(handle, "fw.dat", false, &index, nullptr), 0);
    EXPECT_EQ(index, 1);
    // Both results may be null, and an overlong name is simply not found.
    EXPECT_EQ(ZipArchiveFindItem(handle, std::string(256, 'a').c_str(), true, nullptr, nullptr),
              ZIP_ERROR_NOT_FOUND);
    // Index -1 asks for the archive's own record, whose index is the number of entries, 2 here;
    // the valid indexes are therefore 0 and 1.
    ASSERT_EQ(ZipArchiveGetItem(handle, -1, &entry), 0);
    EXPECT_EQ(entry.nIndex, 2);
    // An index past either end names no entry.
    for (const int32_t outside : {2, 3, -2})
        EXPECT_EQ(ZipArchiveGetItem(handle, outside, &entry), ZIP_ERROR_ARGUMENT) << outside;
    // A failed search leaves index -1, which names the base folder itself.
    EXPECT_EQ(ZipArchiveExtractItem(handle, -1, ""), ZIP_ERROR_OPEN);
    EXPECT_EQ(ZipArchiveExtractItem(handle, -1, "fw.dat"), ZIP_ERROR_OPEN);
    EXPECT_FALSE(fs::exists(base / "fw.dat"));
    EXPECT_EQ(ZipArchiveExtractItem(handle, 2, "x"), ZIP_ERROR_ARGUMENT);
    // The search ignores case, but the file takes the spelling in the archive, because Extract
    // passes on the name from the entry.
    ASSERT_EQ(Extract("metadata.xml", true), 0);
    EXPECT_EQ(Contents(base / "Metadata.xml"), "<metadata/>");
}

TEST_F(Archive, NestedFoldersAndDirectoryEntries) {
    // The archive has no entries for "dir/" and "dir/sub/", so extracting the file must create
    // both. 040755 is a Unix mode: 040000 marks a directory, 0755 its permissions.
    Open({{"dir/sub/fw.dat", std::string(100000, 'z')},
          {"emptydir/", "", kMadeByUnix, (040755u << 16)},
          {"dosdir\\", "", kMadeByDos, 0x10}});
    ASSERT_EQ(Extract("dir/sub/fw.dat"), 0);
    EXPECT_EQ(Contents(base / "dir" / "sub" / "fw.dat"), std::string(100000, 'z'));
    ZipArchiveEntry entry{};
    ASSERT_EQ(ZipArchiveFindItem(handle, "emptydir/", false, nullptr, &entry), 0);
    // An entry from Unix gets the archive attribute in addition, for a directory too.
    EXPECT_EQ(entry.dwAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
    ASSERT_EQ(Extract("emptydir/"), 0);
    EXPECT_TRUE(fs::is_directory(base / "emptydir"));
    ASSERT_EQ(Extract("dosdir\\"), 0);
    EXPECT_TRUE(fs::is_directory(base / "dosdir"));
    // Counts what the folder holds: a directory entry creates its folder and nothing in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "emptydir"), fs::directory_iterator()),
              0);
}

TEST_F(Archive, AttributesFromUnixAndDosArchives) {
    // Mode 0444 has no write permission and becomes read-only, 0644 does not. The DOS values are
    // sums: 0x21 is archive and read-only, 0x26 archive, system and hidden.
    Open({{"ro-unix.dat", "r", kMadeByUnix, (0100444u << 16)},
          {"rw-unix.dat", "w", kMadeByUnix, (0100644u << 16)},
          {"ro-dos.dat", "d", kMadeByDos, 0x21},
          {"hidden.dat", "h", kMadeByDos, 0x26}});
    struct {
        const char* name;
        uint32_t attributes;
        bool readOnly;
    } cases[] = {
        {"ro-unix.dat", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, true},
        {"rw-unix.dat", FILE_ATTRIBUTE_ARCHIVE, false},
        {"ro-dos.dat", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, true},
        {"hidden.dat", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
         false},
    };
    for (auto& c : cases) {
        ZipArchiveEntry entry{};
        ASSERT_EQ(ZipArchiveFindItem(handle, c.name, false, nullptr, &entry), 0) << c.name;
        EXPECT_EQ(entry.dwAttributes, c.attributes) << c.name;
        ASSERT_EQ(Extract(c.name), 0) << c.name;
        std::string path = (base / c.name).string();
        DWORD attributes = GetFileAttributesA(path.c_str());
        // Only the read-only attribute is compared on the disk; the others are checked in the
        // entry information above.
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly) << c.name;
    }
    // A read-only file can not be replaced, as on the platform.
    EXPECT_EQ(Extract("ro-unix.dat"), ZIP_ERROR_OPEN);
}

TEST_F(Archive, TimesFromDosDateAndExtendedTimestamp) {
    // The two times differ from each other and from the DOS date, so a swap or a fallback shows.
    const uint32_t write = 1600000000, access = 1600000100;
    // short.dat announces three times by its flags 7 but declares 5 bytes, the flags and one time.
    // lying.dat holds the same 5 bytes and declares 200.
    Open({{"dos.dat", "a"},
          {"ext.dat", "b", kMadeByUnix, (0100644u << 16), ExtendedTimestamp(3, {write, access})},
          {"short.dat", "c", kMadeByUnix, (0100644u << 16), ExtendedTimestamp(7, {write}, 5)},
          {"lying.dat", "d", kMadeByUnix, (0100644u << 16), ExtendedTimestamp(7, {write}, 200)}});
    // A DOS date has no time zone and is read as local time: year 120 counts from 1900, month 4 is
    // May, and tm_isdst -1 lets mktime find out about daylight saving.
    std::tm local{};
    local.tm_year = 120;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    const std::time_t dos = std::mktime(&local);

    ZipArchiveEntry entry{};
    ASSERT_EQ(ZipArchiveFindItem(handle, "dos.dat", false, nullptr, &entry), 0);
    EXPECT_EQ(Seconds(entry.ftWriteTime), dos);
    EXPECT_EQ(Seconds(entry.ftCreationTime), dos);
    ASSERT_EQ(ZipArchiveFindItem(handle, "ext.dat", false, nullptr, &entry), 0);
    EXPECT_EQ(Seconds(entry.ftWriteTime), write);
    EXPECT_EQ(Seconds(entry.ftAccessTime), access);
    // Flags 3 announce no creation time, so that one still comes from the DOS date.
    EXPECT_EQ(Seconds(entry.ftCreationTime), dos);
    ASSERT_EQ(Extract("ext.dat"), 0);
    // Extraction also gives the file on the disk the entry's write time.
    auto mtime = fs::last_write_time(base / "ext.dat");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count(),
              write);
    // A field that is shorter than its flags say gives only the times it holds.
    ASSERT_EQ(ZipArchiveFindItem(handle, "short.dat", false, nullptr, &entry), 0);
    EXPECT_EQ(Seconds(entry.ftWriteTime), write);
    EXPECT_EQ(Seconds(entry.ftAccessTime), dos);
    // A field size beyond the extra field is not read at all.
    ASSERT_EQ(ZipArchiveFindItem(handle, "lying.dat", false, nullptr, &entry), 0);
    EXPECT_EQ(Seconds(entry.ftWriteTime), dos);
}

TEST_F(Archive, HostileNamesStayInsideTheBaseFolder) {
    // A ".." takes away the part before it too, and at the top it is just dropped:
    // "a/../../fw3.dat" becomes "fw3.dat" and "deep/.." becomes empty. A doubled separator inside
    // a name stays.
    struct {
        const char* name;
        const char* clean;
    } cases[] = {
        {"../evil.dat", "evil.dat"},
        {"../../evil2.dat", "evil2.dat"},
        {"/abs/fw.dat", "abs/fw.dat"},
        {"C:\\tools\\fw.dat", "tools\\fw.dat"},
        {"a/../../fw3.dat", "fw3.dat"},
        {"x\\..\\..\\fw4.dat", "fw4.dat"},
        {"deep/..", ""},
        {"..", ""},
        {"//double//fw5.dat", "double//fw5.dat"},
    };
    std::vector<Item> items;
    // Each entry holds its own uncleaned name as data, so the contents show later which entry a
    // file came from.
    for (auto& c : cases) items.push_back({c.name, c.name});
    Open(items);
    for (auto& c : cases) {
        EXPECT_EQ(ZipArchiveCleanName(c.name), c.clean) << c.name;
        ZipArchiveEntry entry{};
        // The search takes the name as the archive has it; only the returned entry carries the
        // cleaned one.
        ASSERT_EQ(ZipArchiveFindItem(handle, c.name, false, nullptr, &entry), 0) << c.name;
        EXPECT_STREQ(entry.szName, c.clean) << c.name;
        int32_t code = ZipArchiveExtractItem(handle, entry.nIndex, entry.szName);
        // A name that is cleaned away to nothing leaves no file to open.
        if (*c.clean) {
            EXPECT_EQ(code, 0) << c.name;
            EXPECT_EQ(Contents(base / plat::to_fs_path(std::string_view(c.clean))), c.name);
        } else {
            EXPECT_EQ(code, ZIP_ERROR_OPEN) << c.name;
        }
        // A target that tries to leave is cleaned the same way.
        EXPECT_EQ(ZipArchiveExtractItem(handle, entry.nIndex, c.name), code) << c.name;
    }
    // Looks at everything below root, one level above the base folder: only the archive and paths
    // beginning with "out" may be there.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        EXPECT_TRUE(rel == "fw.zip" || rel.rfind("out", 0) == 0) << rel;
    }
    EXPECT_FALSE(fs::exists(root.parent_path() / "evil.dat"));
    // 400 bytes are cut to ZIP_NAME_SIZE - 1 = 259.
    EXPECT_EQ(ZipArchiveCleanName(std::string(400, 'n')).size(), 259u);
}

// Names are cut to what the file functions see (259 bytes, up to a NUL) before they
// are cleaned, so that no cut leaves ".." as the last part.
TEST(ArchiveNames, CutAndStoppedAtANulBeforeCleaning) {
    // With 257 bytes before it, only two bytes of the last part survive the cut at 259: "...x" and
    // "..y" both end as "..", which then removes the long folder as well. In the last case the cut
    // leaves "../" and 256 letters, and cleaning after it gives 256, not 259. The names with a NUL
    // need their explicit length, or the string would end at the NUL.
    const std::string deep = std::string(256, 'd') + "/";  // 257 bytes
    struct {
        const char* what;
        std::string name;
        std::string clean;
    } cases[] = {
        {"NUL right after ..", std::string("dir/..\0/x", 10), ""},
        {"NUL after a leading ..", std::string("..\0evil", 8), ""},
        {"NUL inside a name", std::string("fw\0.dat", 8), "fw"},
        {"the cut turns ...x into ..", deep + "...x", ""},
        {"the cut turns ..y into ..", deep + "..y", ""},
        {"a long name after a ..", "../" + std::string(300, 'n'), std::string(256, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string clean = ZipArchiveCleanName(c.name);
        // Compares whole strings, so a NUL left inside the name would fail here, though the C
        // string looks right.
        EXPECT_EQ(clean, c.clean);
        // No part of the name is ".." as the file functions see it.
        const std::string seen(clean.c_str());
        std::size_t start = 0;
        // Splits at both separators, whatever the platform; start passes the size once the last
        // part, possibly empty, has been looked at.
        while (start <= seen.size()) {
            std::size_t end = seen.find_first_of("\\/", start);
            if (end == std::string::npos) end = seen.size();
            EXPECT_NE(seen.substr(start, end - start), "..") << seen;
            start = end + 1;
        }
    }
}

// The attributes say what an entry is: a name ending in a separator is no folder by
// itself (such a file entry has no file name to be written under).
TEST_F(Archive, OnlyTheAttributesMakeAFolder) {
    Open({{"notadir/", "", kMadeByDos, 0x20},
          {"unixfile/", "", kMadeByUnix, (0100644u << 16)},
          {"unixdir", "", kMadeByUnix, (040755u << 16)},
          {"dosdir", "", kMadeByDos, 0x10}});
    struct {
        const char* name;
        uint32_t attributes;
        int32_t code;
        bool folder;
    } cases[] = {
        {"notadir/", FILE_ATTRIBUTE_ARCHIVE, ZIP_ERROR_OPEN, false},
        {"unixfile/", FILE_ATTRIBUTE_ARCHIVE, ZIP_ERROR_OPEN, false},
        {"unixdir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, 0, true},
        {"dosdir", FILE_ATTRIBUTE_DIRECTORY, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZipArchiveEntry entry{};
        ASSERT_EQ(ZipArchiveFindItem(handle, c.name, false, nullptr, &entry), 0);
        EXPECT_EQ(entry.dwAttributes, c.attributes);
        EXPECT_EQ(ZipArchiveExtractItem(handle, entry.nIndex, entry.szName), c.code);
        // The separator is taken off for the checks on the disk: with it, a path to a regular file
        // would not be seen as one, and the last check could pass wrongly.
        std::string bare = c.name;
        if (bare.back() == '/') bare.pop_back();
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(base / bare));
        }
        EXPECT_FALSE(fs::is_regular_file(base / bare));
    }
}

TEST_F(Archive, DamagedAndEncryptedEntries) {
    // The extraction call has no parameter for a password, so an encrypted entry can only be
    // refused with its own code.
    Open({{"good.dat", "fine"},
          {"bad-crc.dat", "payload", kMadeByDos, 0x20, "", 0x50A16000, true},
          {"secret.dat", "hidden", kMadeByDos, 0x20, "", 0x50A16000, false, "pw"}});
    EXPECT_EQ(Extract("bad-crc.dat"), ZIP_ERROR_DATA);
    EXPECT_EQ(Extract("secret.dat"), ZIP_ERROR_PASSWORD);
    // Extracted after the two failures: a failed entry leaves the handle usable for the others.
    EXPECT_EQ(Extract("good.dat"), 0);
    EXPECT_EQ(Contents(base / "good.dat"), "fine");
}

TEST_F(Archive, TruncatedData) {
    Build(zipPath, {{"fw.dat", std::string(50000, 'q') + "tail"}});
    // Damage the compressed bytes in place.
    std::string bytes = Contents(zipPath);
    // The first match is the name in the local header, which comes before the central directory.
    // The entry has no extra field, so its compressed data begins right after these 6 bytes.
    std::size_t at = bytes.find("fw.dat") + 6;
    // Overwrites 38 bytes and leaves the first two of the data. The file keeps its length, so the
    // offsets in the central directory still hold and the archive opens; the fault shows only on
    // extraction.
    for (std::size_t i = at + 2; i < at + 40; ++i) bytes[i] = static_cast<char>(0xFF);
    {
        std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Opened by hand, because Open would build the archive anew over the damage.
    handle = ZipArchiveOpen(zipPath.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ZipArchiveSetBaseFolder(handle, base.string().c_str()), 0);
    EXPECT_EQ(Extract("fw.dat"), ZIP_ERROR_DATA);
}

TEST_F(Archive, ReplacesAnExistingFile) {
    Open({{"fw.dat", "new"}});
    fs::create_directories(base);
    {
        std::ofstream old(base / "fw.dat", std::ios::binary);
        // Longer than the new contents (24 bytes against 3), so a file that was not truncated
        // would keep the end of the old text.
        old << "an older and longer file";
    }
    ASSERT_EQ(Extract("fw.dat"), 0);
    EXPECT_EQ(Contents(base / "fw.dat"), "new");
}

TEST_F(Archive, HandlesAndFiles) {
    // A file that is missing and, below, one that is no archive both give null, so there is no
    // handle to close.
    EXPECT_EQ(ZipArchiveOpen((root / "none.zip").string().c_str()), nullptr);
    {
        std::ofstream junk(root / "junk.zip", std::ios::binary);
        junk << "this is not a zip archive";
    }
    EXPECT_EQ(ZipArchiveOpen((root / "junk.zip").string().c_str()), nullptr);
    EXPECT_EQ(ZipArchiveClose(nullptr), ZIP_ERROR_ARGUMENT);
    EXPECT_EQ(ZipArchiveSetBaseFolder(nullptr, "x"), ZIP_ERROR_ARGUMENT);
    // A kind other than ZIP_HANDLE_ARCHIVE with a null state: the kind has to be checked before
    // the state is used.
    ZipArchiveHandle other{7, nullptr};
    EXPECT_EQ(ZipArchiveExtractItem(&other, 0, "x"), ZIP_ERROR_HANDLE);
    EXPECT_EQ(ZipArchiveFindItem(&other, "x", true, nullptr, nullptr), ZIP_ERROR_HANDLE);
}

}  // namespace
