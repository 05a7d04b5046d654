// The registry of compiled programs, one per GUID, and the sources of script text.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Program.h"

namespace fenwick {

// Programs are shared: a run holds its program alive while a new assignment replaces
// or removes it.
class ProgramMap {
public:
    // Compiles text into a new program and enters it under guid, replacing the GUID's
    // earlier program. False when the script is rejected; the registry is then unchanged.
    bool RegisterProgram(const GUID& guid, const WCHAR* text);
    // Removes guid's program; false when it had none.
    bool UnregisterProgram(const GUID& guid);
    std::shared_ptr<Program> Find(const GUID& guid) const;
    std::size_t Count() const;

private:
    // Index of guid, or -1; the caller holds mutex_.
    std::ptrdiff_t IndexOf(const GUID& guid) const;

    mutable std::mutex mutex_;
    std::vector<GUID> keys_;
    std::vector<std::shared_ptr<Program>> values_;
};

// The registry of the loaded library.
ProgramMap& Programs();

// Largest script file that is read.
inline constexpr std::uint64_t kMaxScriptFileSize = 1 << 20;

// Reads a script file whole, each byte one character of the same value, NUL-terminated.
// Null when the path is not a regular file of at most kMaxScriptFileSize bytes, cannot
// be opened, or cannot be read whole.
std::unique_ptr<WCHAR[]> LoadScriptFile(const WCHAR* path);

// Decodes &amp; &apos; &lt; &gt; &quot; in place, once; true when one was replaced.
bool DecodeXmlEntities(WCHAR* text);

}  // namespace fenwick
