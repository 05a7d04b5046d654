// Streams over a global memory block and over a file.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/objidl.h"
#include "platform/text.h"
#include "xml_internal.h"

namespace {

// What the two stream classes share.
template <class Derived>
class StreamBase : public plat::com::Object<Derived, IStream> {
public:
    // Moves up to cb bytes in pieces; for cb = 40000 it asks Read for 16384, 16384 and 7232. A
    // short read does not stop the loop, which runs until cb is used up, a read yields nothing or
    // a call fails. Each Read and Write takes and drops its own lock, so copying to a clone on the
    // same block does not deadlock.
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                   ULARGE_INTEGER* pcbWritten) override {
        if (!target) return STG_E_INVALIDPOINTER;
        char buffer[16384];
        ULONGLONG left = cb.QuadPart, read_total = 0, written_total = 0;
        HRESULT hr = S_OK;
        while (left > 0) {
            ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(left, sizeof buffer));
            ULONG got = 0;
            hr = this->Read(buffer, want, &got);
            if (FAILED(hr) || got == 0) break;
            read_total += got;
            ULONG put = 0;
            hr = target->Write(buffer, got, &put);
            written_total += put;
            if (FAILED(hr)) break;
            left -= got;
        }
        if (pcbRead) pcbRead->QuadPart = read_total;
        if (pcbWritten) pcbWritten->QuadPart = written_total;
        // S_FALSE from a last short read becomes S_OK, since running out of source data counts as
        // success here.
        return FAILED(hr) ? hr : S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

protected:
    virtual ~StreamBase() = default;

    // New position for a seek, or STG_E_INVALIDFUNCTION / STG_E_SEEKERROR.
    static HRESULT NewPosition(LONGLONG move, DWORD origin, ULONGLONG current, ULONGLONG end,
                               ULONGLONG* out) {
        LONGLONG base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<LONGLONG>(current);
                break;
            case STREAM_SEEK_END:
                base = static_cast<LONGLONG>(end);
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        // With base 10, a move of -10 gives 0 and passes, while -11 gives -1 and is refused. The
        // upper limit is tested by subtraction, because base + move itself could overflow a signed
        // value. Nothing is checked against end, so a position past the end is accepted.
        if ((move < 0 && base + move < 0) ||
            (move > 0 && base > std::numeric_limits<LONGLONG>::max() - move))
            return STG_E_SEEKERROR;
        *out = static_cast<ULONGLONG>(base + move);
        return S_OK;
    }
};

// ---- Memory streams ----------------------------------------------------------------

// The block shared by a stream and its clones.
struct Block {
    // Guards handle and size, and is also held while a stream uses its own pos_. The streams on
    // one block share this single lock.
    std::mutex mutex;
    HGLOBAL handle = nullptr;
    ULONGLONG size = 0;     // the stream's size
    bool growable = false;  // made by the stream: may be reallocated
    bool free_on_release = false;

    ~Block() {
        if (free_on_release && handle) GlobalFree(handle);
    }
    ULONGLONG capacity() const { return GlobalSize(handle); }
    // Makes room for `wanted` bytes; false when the block cannot hold them.
    bool reserve(ULONGLONG wanted) {
        // Callers hold the mutex and take their GlobalLock pointer only afterwards, since growing
        // can move the memory.
        ULONGLONG cap = capacity();
        if (wanted <= cap) return true;
        // The half-range limit also keeps cap * 2 from overflowing, as cap is below wanted at this
        // point.
        if (!growable || wanted > std::numeric_limits<SIZE_T>::max() / 2) return false;
        // Doubling keeps many small appends from reallocating each time: 300 wanted with 256
        // present gives 512, while 10000 wanted with 4096 present gives 10000.
        ULONGLONG next = std::max<ULONGLONG>({wanted, cap * 2, 256});
        HGLOBAL grown =
            GlobalReAlloc(handle, static_cast<SIZE_T>(next), GMEM_MOVEABLE | GMEM_ZEROINIT);
        if (!grown) return false;
        handle = grown;
        return true;
    }
};

// A cursor over a shared Block: clones see each other's bytes and size, but each keeps its own
// pos_.
class HGlobalStream final : public StreamBase<HGlobalStream> {
public:
    explicit HGlobalStream(std::shared_ptr<Block> block) : block_(std::move(block)) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(block_->mutex);
        ULONG n = 0;
        // Seek and SetSize can leave pos_ past the end; without this test the unsigned subtraction
        // would wrap. With size 10, pos_ 8 and cb 5 the result is 2 bytes and S_FALSE.
        if (pos_ < block_->size)
            n = static_cast<ULONG>(std::min<ULONGLONG>(cb, block_->size - pos_));
        if (n) std::memcpy(pv, static_cast<char*>(GlobalLock(block_->handle)) + pos_, n);
        GlobalUnlock(block_->handle);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return n == cb ? S_OK : S_FALSE;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(block_->mutex);
        ULONG n = cb;
        HRESULT hr = S_OK;
        if (!block_->reserve(pos_ + cb)) {
            // A block that cannot grow takes what still fits: capacity 16, pos_ 12 and cb 10 store
            // 4 bytes, and the call reports those 4 together with STG_E_MEDIUMFULL.
            ULONGLONG cap = block_->capacity();
            n = pos_ < cap ? static_cast<ULONG>(std::min<ULONGLONG>(cb, cap - pos_)) : 0;
            hr = STG_E_MEDIUMFULL;
        }
        if (n) std::memcpy(static_cast<char*>(GlobalLock(block_->handle)) + pos_, pv, n);
        GlobalUnlock(block_->handle);
        pos_ += n;
        block_->size = std::max(block_->size, pos_);
        if (pcbWritten) *pcbWritten = n;
        return hr;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        std::lock_guard lock(block_->mutex);
        // pos_ is assigned only after NewPosition succeeds, so a refused seek leaves it where it
        // was. The lock matters for STREAM_SEEK_END too, because a clone may be changing the size.
        ULONGLONG next;
        HRESULT hr = NewPosition(move.QuadPart, origin, pos_, block_->size, &next);
        if (FAILED(hr)) return hr;
        pos_ = next;
        if (newPos) newPos->QuadPart = pos_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        std::lock_guard lock(block_->mutex);
        if (!block_->reserve(size.QuadPart)) return STG_E_MEDIUMFULL;
        block_->size = size.QuadPart;
        return S_OK;
    }

    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(block_->mutex);
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = block_->size;
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        // The copy shares the block itself, not a duplicate of its bytes, and starts at this
        // stream's current position.
        auto* copy = new HGlobalStream(block_);
        std::lock_guard lock(block_->mutex);
        copy->pos_ = pos_;
        *out = copy;
        return S_OK;
    }

    HGLOBAL handle() {
        std::lock_guard lock(block_->mutex);
        return block_->handle;
    }

private:
    std::shared_ptr<Block> block_;
    ULONGLONG pos_ = 0;
};

// ---- File streams ------------------------------------------------------------------

HRESULT last_error_hr() {
    DWORD e = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code is mapped to
    // ERROR_GEN_FAILURE.
    return HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE);
}

// Owns the file handle and keeps no position of its own: the system's file pointer serves Read,
// Write and Seek.
class FileStream final : public StreamBase<FileStream> {
public:
    FileStream(HANDLE file, DWORD mode, std::u16string name)
        : file_(file), mode_(mode), name_(std::move(name)) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with 0 bytes, which becomes S_FALSE below; a
        // failure on a stream opened for writing only is reported as denied access.
        if (!ReadFile(file_, pv, cb, &got, nullptr)) {
            if (pcbRead) *pcbRead = 0;
            return (mode_ & 3) == STGM_WRITE ? STG_E_ACCESSDENIED : STG_E_READFAULT;
        }
        if (pcbRead) *pcbRead = got;
        return got == cb ? S_OK : S_FALSE;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        DWORD put = 0;
        BOOL ok = WriteFile(file_, pv, cb, &put, nullptr);
        if (pcbWritten) *pcbWritten = put;
        if (!ok) return (mode_ & 3) == STGM_READ ? STG_E_ACCESSDENIED : STG_E_WRITEFAULT;
        return put == cb ? S_OK : STG_E_MEDIUMFULL;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        // The STREAM_SEEK_* values equal FILE_BEGIN, FILE_CURRENT and FILE_END, so after this
        // range check origin goes through unchanged.
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        LARGE_INTEGER now{};
        if (!SetFilePointerEx(file_, move, &now, origin)) return STG_E_SEEKERROR;
        if (newPos) newPos->QuadPart = static_cast<ULONGLONG>(now.QuadPart);
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        LARGE_INTEGER here{}, zero{}, target{};
        // SetEndOfFile cuts or extends at the file pointer, so the pointer is saved by a zero
        // move, set to the new size and put back afterwards, even when resizing failed.
        if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT)) return STG_E_SEEKERROR;
        target.QuadPart = static_cast<LONGLONG>(size.QuadPart);
        bool ok = SetFilePointerEx(file_, target, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
        SetFilePointerEx(file_, here, nullptr, FILE_BEGIN);
        return ok ? S_OK : STG_E_MEDIUMFULL;
    }

    HRESULT Commit(DWORD) override { return FlushFileBuffers(file_) ? S_OK : STG_E_WRITEFAULT; }

    HRESULT Stat(STATSTG* stat, DWORD flag) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_, &size)) return last_error_hr();
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
        GetFileTime(file_, &stat->ctime, &stat->atime, &stat->mtime);
        stat->grfMode = mode_;
        // The copy comes from CoTaskMemAlloc because the caller frees it with CoTaskMemFree. A
        // name of 5 units takes 12 bytes with its terminator.
        if (!(flag & STATFLAG_NONAME)) {
            auto bytes = (name_.size() + 1) * sizeof(char16_t);
            auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
            if (!copy) return E_OUTOFMEMORY;
            std::memcpy(copy, name_.c_str(), bytes);
            stat->pwcsName = copy;
        }
        return S_OK;
    }

    HRESULT Clone(IStream** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

    ~FileStream() override { CloseHandle(file_); }

private:
    HANDLE file_;
    DWORD mode_;
    std::u16string name_;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    auto block = std::make_shared<Block>();
    // Wraps the caller's block at its present capacity, or starts an empty growable one when
    // hGlobal is null. A caller's block is not reallocated, so its handle does not change.
    if (hGlobal) {
        // A block that is not live has no size: refuse it rather than write into it.
        SetLastError(ERROR_SUCCESS);
        // Zero is ambiguous: an empty block and a bad handle both give it, so the last error,
        // cleared beforehand, tells them apart.
        SIZE_T size = GlobalSize(hGlobal);
        if (size == 0 && GetLastError() != ERROR_SUCCESS) return E_INVALIDARG;
        block->handle = hGlobal;
        block->size = size;
    } else {
        block->handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 0);
        if (!block->handle) return E_OUTOFMEMORY;
        block->growable = true;
    }
    // Set after the checks, so the early returns above do not free a block that still belongs to
    // the caller.
    block->free_on_release = fDeleteOnRelease != FALSE;
    *ppstm = new HGlobalStream(std::move(block));
    return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
    if (!phglobal) return E_INVALIDARG;
    *phglobal = nullptr;
    // The cast yields null for a null pointer and for a stream of another class, such as
    // FileStream. The handle handed out still belongs to the block.
    auto* stream = dynamic_cast<HGlobalStream*>(pstm);
    if (!stream) return E_INVALIDARG;
    *phglobal = stream->handle();
    return S_OK;
}

HRESULT SHCreateStreamOnFileEx(LPCWSTR pszFile, DWORD grfMode, DWORD dwAttributes, BOOL fCreate,
                               IStream* pstmTemplate, IStream** ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    if (!pszFile || pstmTemplate) return E_INVALIDARG;
    DWORD access;
    switch (grfMode & 3) {
        case STGM_READ:
            access = GENERIC_READ;
            break;
        case STGM_WRITE:
            access = GENERIC_WRITE;
            break;
        case STGM_READWRITE:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            return STG_E_INVALIDFLAG;
    }
    DWORD share;
    switch (grfMode & 0x70) {
        case STGM_SHARE_EXCLUSIVE:
            share = 0;
            break;
        case STGM_SHARE_DENY_WRITE:
            share = FILE_SHARE_READ;
            break;
        case STGM_SHARE_DENY_READ:
            share = FILE_SHARE_WRITE;
            break;
        default:
            share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            break;
    }
    // STGM_CREATE wins over fCreate and empties an existing file, whereas fCreate alone keeps its
    // contents. With neither, a missing file is an error.
    DWORD creation = OPEN_EXISTING;
    if (grfMode & STGM_CREATE)
        creation = CREATE_ALWAYS;
    else if (fCreate)
        creation = OPEN_ALWAYS;
    HANDLE file = CreateFileW(pszFile, access, share, nullptr, creation,
                              dwAttributes ? dwAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error_hr();
    *ppstm = new FileStream(file, grfMode, pszFile);
    return S_OK;
}

HRESULT SHCreateStreamOnFileW(LPCWSTR pszFile, DWORD grfMode, IStream** ppstm) {
    return SHCreateStreamOnFileEx(pszFile, grfMode, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, ppstm);
}

HRESULT SHCreateStreamOnFileA(LPCSTR pszFile, DWORD grfMode, IStream** ppstm) {
    if (!pszFile) {
        if (ppstm) *ppstm = nullptr;
        return E_INVALIDARG;
    }
    // The converted path needs to live only for the call, as FileStream keeps its own copy of the
    // name.
    std::u16string wide = plat::to_utf16(pszFile);
    return SHCreateStreamOnFileW(wide.c_str(), grfMode, ppstm);
}
