// Script text from a file, and the entities of inline script text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Registry.h"
#include "platform/io.h"

namespace fenwick {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<WCHAR[]> LoadScriptFile(const WCHAR* path) {
    // Non-blocking, so that a FIFO or device does not hang the open; it is refused below.
    FileDescriptor file(
        ::open(plat::to_fs_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return nullptr;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxScriptFileSize) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<BYTE[]> bytes(new BYTE[size + 1]);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(file.get(), bytes.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // a short read is a failed read, not a shorter script
        done += static_cast<std::size_t>(n);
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
