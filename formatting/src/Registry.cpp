#include "Registry.h"

#include <cstring>
#include <utility>

namespace fenwick {

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

ProgramMap g_programs;  // released when the library unloads

}  // namespace

ProgramMap& Programs() {
    return g_programs;
}

std::ptrdiff_t ProgramMap::IndexOf(const GUID& guid) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (SameGuid(keys_[i], guid)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

bool ProgramMap::RegisterProgram(const GUID& guid, const WCHAR* text) {
    auto program = std::make_shared<Program>();
    const bool isKeyboardEmulator = SameGuid(guid, GUID_KEYBOARD_EMULATOR_SCRIPT);
    if (!CompileScript(*program, text, isKeyboardEmulator)) return false;

    std::shared_ptr<Program> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    const std::ptrdiff_t i = IndexOf(guid);
    if (i >= 0) {
        replaced = std::exchange(values_[static_cast<std::size_t>(i)], std::move(program));
        return true;
    }
    keys_.reserve(keys_.size() + 1);
    values_.reserve(values_.size() + 1);
    keys_.push_back(guid);
    values_.push_back(std::move(program));
    return true;
}

bool ProgramMap::UnregisterProgram(const GUID& guid) {
    std::shared_ptr<Program> removed;
    std::lock_guard lock(mutex_);
    const std::ptrdiff_t i = IndexOf(guid);
    if (i < 0) return false;
    removed = std::move(values_[static_cast<std::size_t>(i)]);
    keys_.erase(keys_.begin() + i);
    values_.erase(values_.begin() + i);
    return true;
}

std::shared_ptr<Program> ProgramMap::Find(const GUID& guid) const {
    std::lock_guard lock(mutex_);
    const std::ptrdiff_t i = IndexOf(guid);
    return i < 0 ? nullptr : values_[static_cast<std::size_t>(i)];
}

std::size_t ProgramMap::Count() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace fenwick
