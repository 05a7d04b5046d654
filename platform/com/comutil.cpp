/*
 * Gives BSTR strings a shared, reference-counted owner: copies point at one Data block, and the
 * last holder to let go frees both string and block. Assignment and appending swap another block
 * in rather than editing the text, so other holders keep what they had. A null data_ means no
 * string, and a block may also carry a null BSTR. Failed allocations surface as _com_error through
 * _com_issue_error.
 */
#include "platform/comutil.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/text.h"

void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

namespace {

BSTR alloc_or_throw(std::u16string_view text) {
    BSTR s = plat::alloc_bstr(text);
    if (!s) _com_issue_error(E_OUTOFMEMORY);
    return s;
}

}  // namespace

// Owns the string from the moment of the call: if the block cannot be allocated, the string is
// freed before the throw, so callers need no cleanup.
_bstr_t::Data* _bstr_t::make(BSTR owned) {
    Data* d = new (std::nothrow) Data{owned, {1}};
    if (!d) {
        SysFreeString(owned);
        _com_issue_error(E_OUTOFMEMORY);
    }
    return d;
}

void _bstr_t::release() noexcept {
    Data* d = std::exchange(data_, nullptr);
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. The acq_rel
    // order makes other threads' earlier use of the block happen before its deletion.
    if (d && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        SysFreeString(d->bstr);
        delete d;
    }
}

_bstr_t::_bstr_t(const _bstr_t& other) noexcept : data_(other.data_) {
    if (data_) data_->refs.fetch_add(1, std::memory_order_relaxed);
}

_bstr_t::_bstr_t(_bstr_t&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

_bstr_t::_bstr_t(const WCHAR* text) {
    if (text) data_ = make(alloc_or_throw(text));
}

_bstr_t::_bstr_t(const char* text) {
    if (text) data_ = make(alloc_or_throw(plat::to_utf16(text)));
}

_bstr_t::_bstr_t(std::u16string_view text) : data_(make(alloc_or_throw(text))) {}

_bstr_t::_bstr_t(BSTR bstr, bool copy) {
    if (copy) {
        // The view counts whole characters, so an odd last byte is dropped: 5 bytes give 2
        // characters.
        if (bstr) data_ = make(alloc_or_throw(plat::bstr_view(bstr)));
    } else {
        data_ = make(bstr);
    }
}

_bstr_t::~_bstr_t() {
    release();
}

_bstr_t& _bstr_t::operator=(const _bstr_t& other) noexcept {
    // Comparing blocks covers self-assignment as well as two objects that already share one.
    if (data_ != other.data_) {
        _bstr_t copy(other);
        std::swap(data_, copy.data_);
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(const WCHAR* text) {
    // Built before the swap, so a throw leaves the old text in place, and text may point into it.
    _bstr_t fresh(text);
    std::swap(data_, fresh.data_);
    return *this;
}

_bstr_t& _bstr_t::operator=(const char* text) {
    _bstr_t fresh(text);
    std::swap(data_, fresh.data_);
    return *this;
}

_bstr_t& _bstr_t::operator+=(const _bstr_t& other) {
    std::u16string joined(view());
    joined += other.view();
    _bstr_t fresh{std::u16string_view(joined)};
    std::swap(data_, fresh.data_);
    return *this;
}

_bstr_t _bstr_t::operator+(const _bstr_t& other) const {
    _bstr_t out(*this);
    out += other;
    return out;
}

BSTR _bstr_t::GetBSTR() const noexcept {
    return data_ ? data_->bstr : nullptr;
}

BSTR* _bstr_t::GetAddress() {
    // Other holders keep the old string; the returned address lies in a new block that this object
    // alone holds.
    release();
    data_ = make(nullptr);
    return &data_->bstr;
}

BSTR _bstr_t::copy() const {
    BSTR s = GetBSTR();
    if (!s) return nullptr;
    // Copying by byte length preserves embedded NULs and an odd last byte.
    BSTR c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
    if (!c) _com_issue_error(E_OUTOFMEMORY);
    return c;
}

void _bstr_t::Attach(BSTR bstr) {
    release();
    data_ = make(bstr);
}

BSTR _bstr_t::Detach() {
    if (!data_) return nullptr;
    // While others share the block, the caller gets a duplicate. A sole holder gives up the string
    // itself, nulling the field so that release() deletes just the block.
    if (data_->refs.load(std::memory_order_acquire) != 1) {
        BSTR c = copy();
        release();
        return c;
    }
    BSTR s = std::exchange(data_->bstr, nullptr);
    release();
    return s;
}

unsigned int _bstr_t::length() const noexcept {
    return SysStringLen(GetBSTR());
}
