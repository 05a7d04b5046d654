// Helpers of the xml area's tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel.h"
#include "platform/objidl.h"
#include "platform/text.h"
#include "platform/xmllite.h"

namespace xmltest {

// Owns one interface reference.
template <class T>
class Com {
public:
    Com() = default;
    // A copy would release the same reference a second time.
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p_) p_->Release();
    }
    // Meant for out parameters: whatever is held is released first, so a failed call leaves the
    // holder empty and not with an old pointer.
    T** put() {
        if (p_) p_->Release();
        p_ = nullptr;
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    // Lends the pointer without adding a reference; it must not outlive this object.
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A growable memory stream holding bytes, positioned at its start.
inline void MakeStream(std::string_view bytes, Com<IStream>& stream) {
    CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    ULONG put = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &put);
    LARGE_INTEGER zero{};
    // Writing moved the position to the end, so it is put back for the reader.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// Everything a memory stream holds.
inline std::string StreamBytes(IStream* stream) {
    HGLOBAL h = nullptr;
    GetHGlobalFromStream(stream, &h);
    STATSTG st{};
    // The length comes from Stat because the block can be larger: 8 bytes in the block and a
    // stream size of 3 give 3 characters.
    stream->Stat(&st, STATFLAG_NONAME);
    auto* p = static_cast<const char*>(GlobalLock(h));
    std::string out(p, static_cast<std::size_t>(st.cbSize.QuadPart));
    GlobalUnlock(h);
    return out;
}

inline std::string Utf8(LPCWSTR s, UINT n) {
    return plat::to_utf8(std::u16string_view(s, n));
}

}  // namespace xmltest
