// Script text from a file, and the entities of inline script text.
#include <memory>

#include "Registry.h"
#include "platform/io.h"

namespace fenwick {

std::unique_ptr<WCHAR[]> LoadScriptFile(const WCHAR* path) {
    // Only a regular file opens: a folder, FIFO or device is refused here.
    HANDLE opened = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return nullptr;
    const std::unique_ptr<void, BOOL (*)(HANDLE)> file(opened, &CloseHandle);
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(opened, &length) || length.QuadPart < 0 ||
        static_cast<std::uint64_t>(length.QuadPart) > kMaxScriptFileSize) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(length.QuadPart);
    std::unique_ptr<BYTE[]> bytes(new BYTE[size + 1]);
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!ReadFile(opened, bytes.get() + done, static_cast<DWORD>(size - done), &n, nullptr) ||
            n == 0) {
            return nullptr;  // a short read is a failed read, not a shorter script
        }
        done += n;
    }
    std::unique_ptr<WCHAR[]> text(new WCHAR[size + 1]);
    for (std::size_t i = 0; i < size; ++i) text[i] = bytes[i];
    text[size] = 0;
    return text;
}

bool DecodeXmlEntities(WCHAR* text) {
    if (!text) return false;
    struct Entity {
        std::u16string_view name;  // without the '&'
        WCHAR character;
    };
    static constexpr Entity kEntities[] = {
        {u"amp;", u'&'}, {u"apos;", u'\''}, {u"lt;", u'<'}, {u"gt;", u'>'}, {u"quot;", u'"'}};
    bool replaced = false;
    std::size_t read = 0;
    std::size_t write = 0;
    for (;; ++read, ++write) {
        const WCHAR c = text[read];
        text[write] = c;
        if (c == 0) break;
        if (c != u'&') continue;
        for (const Entity& e : kEntities) {
            // Compare unit by unit, stopping at the first difference: the NUL ends it.
            std::size_t k = 0;
            while (k < e.name.size() && text[read + 1 + k] == e.name[k]) ++k;
            if (k == e.name.size()) {
                text[write] = e.character;
                read += e.name.size();
                replaced = true;
                break;
            }
        }
    }
    return replaced;
}

}  // namespace fenwick
