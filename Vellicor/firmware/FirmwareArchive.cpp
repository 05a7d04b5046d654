// Firmware archives on minizip. The layer opens the archive file itself and hands its
// handle to minizip through a set of file functions.
#include "FirmwareArchive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"

struct ZipArchiveState {
    unzFile zip = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string base;        // always ends in a separator
    int32_t openEntry = -1;  // entry opened for reading
    int32_t current = -1;    // entry the reader stands on
    int32_t keptIndex = -1;  // entry information kept from the last request
    ZipArchiveEntry kept{};
    std::vector<char> buffer;  // transfer buffer, made on first extraction
};

namespace {

constexpr std::size_t kTransferSize = 16384;
constexpr uint16_t kExtendedTimestamp = 0x5455;
constexpr uint64_t kUnixEpochSeconds = 11644473600ULL;  // 1601-01-01 to 1970-01-01

// ---- minizip file functions over the layer's file handle ------------------------------

voidpf ZCALLBACK OpenHandle(voidpf, const void* handle, int) {
    return const_cast<void*>(handle);
}

uLong ZCALLBACK ReadHandle(voidpf, voidpf stream, void* buf, uLong size) {
    DWORD got = 0;
    if (!ReadFile(stream, buf, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
}

uLong ZCALLBACK WriteHandle(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK TellHandle(voidpf, voidpf stream) {
    LARGE_INTEGER zero{}, now{};
    if (!SetFilePointerEx(stream, zero, &now, FILE_CURRENT)) return static_cast<ZPOS64_T>(-1);
    return static_cast<ZPOS64_T>(now.QuadPart);
}

long ZCALLBACK SeekHandle(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    DWORD method = origin == ZLIB_FILEFUNC_SEEK_CUR   ? FILE_CURRENT
                   : origin == ZLIB_FILEFUNC_SEEK_END ? FILE_END
                                                      : FILE_BEGIN;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(stream, to, nullptr, method) ? 0 : -1;
}

// The layer closes the file itself.
int ZCALLBACK CloseHandleNot(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK ErrorHandle(voidpf, voidpf) {
    return 0;
}

// ---- Names and paths -------------------------------------------------------------------

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The start of the first "..": a component of only two dots, followed by a separator or
// the end of the name and preceded by a separator; npos when there is none. end gets
// the position after it (and its separator).
std::size_t FindInnerDotDot(std::string_view s, std::size_t* end) {
    for (std::size_t i = 1; i + 2 < s.size() + 1; ++i) {
        if (!IsSeparator(s[i - 1]) || s.compare(i, 2, "..") != 0) continue;
        if (i + 2 == s.size()) {
            *end = s.size();
            return i;
        }
        if (IsSeparator(s[i + 2])) {
            *end = i + 3;
            return i;
        }
    }
    return std::string_view::npos;
}

FILETIME FromUnixSeconds(uint64_t seconds) {
    uint64_t ticks = (seconds + kUnixEpochSeconds) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// An MS-DOS date and time taken as local time.
FILETIME FromDosDateTime(uLong dos) {
    std::tm t{};
    t.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    t.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    t.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    t.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    t.tm_isdst = -1;
    std::time_t seconds = std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1) || seconds < 0) return FILETIME{};
    return FromUnixSeconds(static_cast<uint64_t>(seconds));
}

uint32_t Read32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The times of an extended timestamp field in a local extra field; every step is
// checked against the field's and the extra field's length.
void ApplyExtendedTimestamp(const std::vector<unsigned char>& extra, ZipArchiveEntry* entry) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        uint16_t id = static_cast<uint16_t>(extra[at] | (extra[at + 1] << 8));
        std::size_t size = extra[at + 2] | (extra[at + 3] << 8);
        if (at + 4 + size > extra.size()) return;
        if (id == kExtendedTimestamp) {
            const unsigned char* field = extra.data() + at + 4;
            if (size < 1) return;
            unsigned flags = field[0];
            std::size_t pos = 1;
            FILETIME* slots[] = {&entry->ftWriteTime, &entry->ftAccessTime, &entry->ftCreationTime};
            for (int bit = 0; bit < 3; ++bit) {
                if (!(flags & (1u << bit))) continue;
                if (pos + 4 > size) return;
                *slots[bit] = FromUnixSeconds(Read32(field + pos));
                pos += 4;
            }
            return;
        }
        at += 4 + size;
    }
}

uint32_t Attributes(const unz_file_info64& info) {
    const unsigned system = static_cast<unsigned>(info.version >> 8) & 0xFF;
    uint32_t attributes;
    if (system == 0 || system == 7 || system == 11 || system == 14) {
        attributes = static_cast<uint32_t>(info.external_fa & 0x37);
    } else {
        attributes = FILE_ATTRIBUTE_ARCHIVE;
        if (info.external_fa & (1u << 30)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (!(info.external_fa & (1u << 23))) attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

ZipArchiveState* StateOf(ZipArchiveHandle* handle, int32_t* status) {
    if (!handle) {
        *status = ZIP_ERROR_ARGUMENT;
        return nullptr;
    }
    if (handle->nKind != ZIP_HANDLE_ARCHIVE || !handle->pState) {
        *status = ZIP_ERROR_HANDLE;
        return nullptr;
    }
    *status = 0;
    return handle->pState;
}

void CloseOpenEntry(ZipArchiveState* s) {
    if (s->openEntry >= 0) {
        unzCloseCurrentFile(s->zip);
        s->openEntry = -1;
    }
}

int32_t EntryCount(ZipArchiveState* s) {
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(s->zip, &global) != UNZ_OK) return 0;
    return static_cast<int32_t>(std::min<ZPOS64_T>(global.number_entry, 0x7FFFFFFF));
}

// Moves the reader to entry index (from the first entry again when going back).
bool MoveTo(ZipArchiveState* s, int32_t index) {
    if (s->current < 0 || index < s->current) {
        if (unzGoToFirstFile(s->zip) != UNZ_OK) return false;
        s->current = 0;
    }
    while (s->current < index) {
        if (unzGoToNextFile(s->zip) != UNZ_OK) {
            s->current = -1;
            return false;
        }
        ++s->current;
    }
    return true;
}

int32_t ReadEntry(ZipArchiveState* s, int32_t index, ZipArchiveEntry* entry) {
    if (index == s->keptIndex) {
        *entry = s->kept;
        return 0;
    }
    *entry = ZipArchiveEntry{};
    entry->nIndex = index;
    CloseOpenEntry(s);
    unz_file_info64 info{};
    if (!MoveTo(s, index) ||
        unzGetCurrentFileInfo64(s->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return ZIP_ERROR_LOCAL_HEADER;
    std::vector<char> name(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(s->zip, &info, name.data(), static_cast<uLong>(name.size()),
                                nullptr, 0, nullptr, 0) != UNZ_OK)
        return ZIP_ERROR_LOCAL_HEADER;
    const std::string_view raw(name.data(), info.size_filename);
    // Opening the entry reads its local header.
    if (unzOpenCurrentFile(s->zip) != UNZ_OK) return ZIP_ERROR_LOCAL_HEADER;
    std::vector<unsigned char> extra;
    int size = unzGetLocalExtrafield(s->zip, nullptr, 0);
    if (size > 0) {
        extra.resize(static_cast<std::size_t>(size));
        size = unzGetLocalExtrafield(s->zip, extra.data(), static_cast<unsigned>(size));
    }
    unzCloseCurrentFile(s->zip);
    if (size < 0) return ZIP_ERROR_EXTRA_FIELD;

    std::string clean = ZipArchiveCleanName(raw);
    std::memcpy(entry->szName, clean.c_str(), clean.size() + 1);
    entry->dwAttributes = Attributes(info);
    entry->ftWriteTime = entry->ftAccessTime = entry->ftCreationTime =
        FromDosDateTime(info.dosDate);
    ApplyExtendedTimestamp(extra, entry);
    entry->nCompressedSize =
        static_cast<int32_t>(std::min<ZPOS64_T>(info.compressed_size, 0x7FFFFFFF));
    entry->nUncompressedSize =
        static_cast<int32_t>(std::min<ZPOS64_T>(info.uncompressed_size, 0x7FFFFFFF));
    s->keptIndex = index;
    s->kept = *entry;
    return 0;
}

// Creates each folder of relative below base, outermost first.
bool CreateFolders(const std::string& base, std::string_view relative) {
    if (!PathFileExistsA(base.c_str()) && !CreateDirectoryA(base.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    std::string path = base;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !IsSeparator(relative[end])) ++end;
        if (end > start) {
            path.append(relative, start, end - start);
            if (!PathFileExistsA(path.c_str()) && !CreateDirectoryA(path.c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
            path += '\\';
        }
        start = end + 1;
    }
    return true;
}

// Copies the open entry into the file: 0 or a result code.
int32_t CopyEntry(ZipArchiveState* s, HANDLE target, const unz_file_info64& info) {
    if (s->buffer.empty()) s->buffer.resize(kTransferSize);
    ZPOS64_T total = 0;
    while (true) {
        int got =
            unzReadCurrentFile(s->zip, s->buffer.data(), static_cast<unsigned>(kTransferSize));
        if (got < 0) return ZIP_ERROR_DATA;
        if (got == 0) break;
        total += static_cast<ZPOS64_T>(got);
        if (total > info.uncompressed_size) return ZIP_ERROR_DATA;
        DWORD put = 0;
        if (!WriteFile(target, s->buffer.data(), static_cast<DWORD>(got), &put, nullptr) ||
            put != static_cast<DWORD>(got))
            return ZIP_ERROR_WRITE;
    }
    // Data that ended early, or whose CRC does not match, is not the firmware.
    if (total != info.uncompressed_size) return ZIP_ERROR_DATA;
    s->openEntry = -1;
    if (unzCloseCurrentFile(s->zip) != UNZ_OK) return ZIP_ERROR_DATA;
    return 0;
}

}  // namespace

std::string ZipArchiveCleanName(std::string_view name) {
    // The name as the file functions will see it (at most 259 bytes, up to a NUL),
    // and only then cleaned: cutting after cleaning could leave a ".." at the end.
    name = name.substr(0, ZIP_NAME_SIZE - 1);
    name = name.substr(0, name.find('\0'));
    std::string s(name);
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        std::size_t end = 0;
        if (s.size() >= 2 && s[1] == ':') {
            s.erase(0, 2);
            changed = true;
        } else if (IsSeparator(s[0])) {
            s.erase(0, 1);
            changed = true;
        } else if (std::size_t at = FindInnerDotDot(s, &end); at != std::string::npos) {
            s.erase(0, end);
            changed = true;
        } else if (s == ".." ||
                   (s.size() >= 3 && s.compare(0, 2, "..") == 0 && IsSeparator(s[2]))) {
            s.erase(0, std::min<std::size_t>(3, s.size()));
            changed = true;
        }
    }
    return s;
}

ZipArchiveHandle* ZipArchiveOpen(const char* path) {
    if (!path) return nullptr;
    auto state = std::make_unique<ZipArchiveState>();
    std::u16string cwd(MAX_PATH * 4, u'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    cwd.resize(n < cwd.size() ? n : 0);
    state->base = plat::to_utf8(cwd);
    if (state->base.empty() || !IsSeparator(state->base.back())) state->base += '\\';

    state->file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state->file == INVALID_HANDLE_VALUE) return nullptr;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenHandle;
    functions.zread_file = ReadHandle;
    functions.zwrite_file = WriteHandle;
    functions.ztell64_file = TellHandle;
    functions.zseek64_file = SeekHandle;
    functions.zclose_file = CloseHandleNot;
    functions.zerror_file = ErrorHandle;
    state->zip = unzOpen2_64(state->file, &functions);
    if (!state->zip) {
        CloseHandle(state->file);
        return nullptr;
    }
    state->current = 0;
    return new ZipArchiveHandle{ZIP_HANDLE_ARCHIVE, state.release()};
}

int32_t ZipArchiveSetBaseFolder(ZipArchiveHandle* handle, const char* folder) {
    int32_t status;
    ZipArchiveState* s = StateOf(handle, &status);
    if (!s) return status;
    if (!folder) return ZIP_ERROR_ARGUMENT;
    s->base.assign(folder, strnlen(folder, ZIP_NAME_SIZE));
    if (s->base.empty() || !IsSeparator(s->base.back())) s->base += '\\';
    return 0;
}

int32_t ZipArchiveGetItem(ZipArchiveHandle* handle, int32_t index, ZipArchiveEntry* entry) {
    int32_t status;
    ZipArchiveState* s = StateOf(handle, &status);
    if (!s) return status;
    if (!entry) return ZIP_ERROR_ARGUMENT;
    if (index == -1) {
        *entry = ZipArchiveEntry{};
        entry->nIndex = EntryCount(s);
        return 0;
    }
    if (index < 0 || index >= EntryCount(s)) return ZIP_ERROR_ARGUMENT;
    return ReadEntry(s, index, entry);
}

int32_t ZipArchiveFindItem(ZipArchiveHandle* handle, const char* name, bool ignoreCase,
                           int32_t* index, ZipArchiveEntry* entry) {
    int32_t status;
    ZipArchiveState* s = StateOf(handle, &status);
    if (!s) return status;
    if (!name) return ZIP_ERROR_ARGUMENT;
    CloseOpenEntry(s);
    bool found =
        strnlen(name, 256) < 256 && unzLocateFile(s->zip, name, ignoreCase ? 2 : 1) == UNZ_OK;
    unz64_file_pos pos{};
    if (found && unzGetFilePos64(s->zip, &pos) != UNZ_OK) found = false;
    if (!found) {
        s->current = -1;
        if (index) *index = -1;
        if (entry) {
            *entry = ZipArchiveEntry{};
            entry->nIndex = -1;
        }
        return ZIP_ERROR_NOT_FOUND;
    }
    s->current = static_cast<int32_t>(pos.num_of_file);
    if (index) *index = s->current;
    return entry ? ReadEntry(s, s->current, entry) : 0;
}

int32_t ZipArchiveExtractItem(ZipArchiveHandle* handle, int32_t index, const char* target) {
    int32_t status;
    ZipArchiveState* s = StateOf(handle, &status);
    if (!s) return status;
    if (!target) return ZIP_ERROR_ARGUMENT;
    CloseOpenEntry(s);
    if (index >= EntryCount(s) || index < -1) return ZIP_ERROR_ARGUMENT;
    // Index -1, left by a failed search, names no entry: its target is the base folder
    // itself, which cannot be made a file.
    if (index < 0) return ZIP_ERROR_OPEN;
    ZipArchiveEntry entry{};
    if (int32_t code = ReadEntry(s, index, &entry)) return code;
    // The target stays below the base folder, whatever it holds.
    const std::string relative = ZipArchiveCleanName(target);
    if (entry.dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return CreateFolders(s->base, relative) ? 0 : ZIP_ERROR_OPEN;

    std::size_t split = relative.find_last_of("\\/");
    std::string_view folders = split == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(relative).substr(0, split);
    if (!CreateFolders(s->base, folders)) return ZIP_ERROR_OPEN;
    const std::string path = s->base + relative;
    if (relative.empty() || IsSeparator(relative.back())) return ZIP_ERROR_OPEN;
    HANDLE file = CreateFileA(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        entry.dwAttributes & 0x27 ? entry.dwAttributes & 0x27 : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ZIP_ERROR_OPEN;

    unz_file_info64 info{};
    int32_t code = 0;
    if (!MoveTo(s, index) ||
        unzGetCurrentFileInfo64(s->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        code = ZIP_ERROR_LOCAL_HEADER;
    } else if (info.flag & 1) {
        code = ZIP_ERROR_PASSWORD;  // no password is ever given
    } else if (unzOpenCurrentFile(s->zip) != UNZ_OK) {
        code = ZIP_ERROR_LOCAL_HEADER;
    } else {
        s->openEntry = index;
        code = CopyEntry(s, file, info);
    }
    if (code == 0)
        SetFileTime(file, &entry.ftCreationTime, &entry.ftAccessTime, &entry.ftWriteTime);
    CloseHandle(file);
    CloseOpenEntry(s);
    return code;
}

int32_t ZipArchiveClose(ZipArchiveHandle* handle) {
    int32_t status;
    ZipArchiveState* s = StateOf(handle, &status);
    if (!s) return status;
    CloseOpenEntry(s);
    unzClose(s->zip);
    CloseHandle(s->file);
    delete s;
    handle->pState = nullptr;
    delete handle;
    return 0;
}
