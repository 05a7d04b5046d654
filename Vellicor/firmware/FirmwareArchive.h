// The firmware-archive layer: open a zip archive, find an entry, extract it below a
// base folder, close. The zip format itself is read by minizip; this layer adds the
// handle, entry information with file attributes and times, the cleaning of entry
// names (nothing is ever written outside the base folder) and the creation of folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

// Result codes (0 is success).
inline constexpr int32_t ZIP_ERROR_OPEN = 0x200;          // archive or target not opened
inline constexpr int32_t ZIP_ERROR_WRITE = 0x400;         // writing the target failed
inline constexpr int32_t ZIP_ERROR_NOT_FOUND = 0x500;     // no entry of that name
inline constexpr int32_t ZIP_ERROR_LOCAL_HEADER = 0x700;  // local header unreadable
inline constexpr int32_t ZIP_ERROR_EXTRA_FIELD = 0x800;   // local extra field unreadable
inline constexpr int32_t ZIP_ERROR_PASSWORD = 0x1000;     // encrypted entry
inline constexpr int32_t ZIP_ERROR_ARGUMENT = 0x10000;    // null handle, index out of range
inline constexpr int32_t ZIP_ERROR_HANDLE = 0x80000;      // not an archive handle
inline constexpr int32_t ZIP_ERROR_DATA = 0x5000000;      // inflate, CRC or size fault

inline constexpr int32_t ZIP_HANDLE_ARCHIVE = 1;
inline constexpr std::size_t ZIP_NAME_SIZE = MAX_PATH;

struct ZipArchiveState;

struct ZipArchiveHandle {
    int32_t nKind;  // ZIP_HANDLE_ARCHIVE
    ZipArchiveState* pState;
};

// Entry information. Attributes are the platform's file attributes (read-only 0x01,
// hidden 0x02, system 0x04, directory 0x10, archive 0x20).
struct ZipArchiveEntry {
    int32_t nIndex;              // -1 when a search found nothing
    char szName[ZIP_NAME_SIZE];  // cleaned: relative, never above the base folder
    uint32_t dwAttributes;
    FILETIME ftAccessTime;
    FILETIME ftCreationTime;
    FILETIME ftWriteTime;
    int32_t nCompressedSize;
    int32_t nUncompressedSize;
};

// Null when the file cannot be opened or read as a zip archive. The base folder starts
// as the current folder.
ZipArchiveHandle* ZipArchiveOpen(const char* path);
int32_t ZipArchiveSetBaseFolder(ZipArchiveHandle* handle, const char* folder);
// Finds an entry by its name in the archive (ASCII case ignored when ignoreCase);
// index and entry may be null. Not found: index -1, entry cleared with index -1, 0x500.
int32_t ZipArchiveFindItem(ZipArchiveHandle* handle, const char* name, bool ignoreCase,
                           int32_t* index, ZipArchiveEntry* entry);
// Entry information of index; -1 gives a record whose index is the number of entries.
int32_t ZipArchiveGetItem(ZipArchiveHandle* handle, int32_t index, ZipArchiveEntry* entry);
// Extracts entry index to target (relative to the base folder; cleaned like an entry
// name). A directory entry creates its folder. The data must match the entry's size
// and CRC, else 0x5000000.
int32_t ZipArchiveExtractItem(ZipArchiveHandle* handle, int32_t index, const char* target);
// Closes the archive and frees the handle.
int32_t ZipArchiveClose(ZipArchiveHandle* handle);

// An entry name made relative and kept inside its folder: drive prefixes, leading
// separators and every ".." step are removed; at most ZIP_NAME_SIZE - 1 bytes.
std::string ZipArchiveCleanName(std::string_view name);
