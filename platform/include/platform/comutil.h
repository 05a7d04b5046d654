// COM support classes: _bstr_t, a reference-counted holder of one BSTR, and
// _com_error, the exception that carries an HRESULT.
//
// Copies of a _bstr_t share one holder block (a counted reference to the BSTR), so a
// copy costs no allocation; changing a _bstr_t (assignment, +=, Attach, GetAddress)
// lets go of the shared block and gives it one of its own. A _bstr_t may hold no
// string at all (a null BSTR), which reads as the empty text. Out of memory is reported
// by throwing _com_error(E_OUTOFMEMORY).
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "platform/oleauto.h"

class _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr) noexcept : hr_(hr) {}
    HRESULT Error() const noexcept { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

private:
    HRESULT hr_;
};

// Throws _com_error(hr).
[[noreturn]] void _com_issue_error(HRESULT hr);

class _bstr_t {
public:
    _bstr_t() noexcept = default;
    _bstr_t(const _bstr_t& other) noexcept;
    _bstr_t(_bstr_t&& other) noexcept;
    // A copy of text up to its NUL; null gives a holder without a string.
    _bstr_t(const WCHAR* text);
    // UTF-8 text.
    _bstr_t(const char* text);
    // Every character of text, embedded NULs included.
    explicit _bstr_t(std::u16string_view text);
    // copy false: takes the caller's BSTR over; true: copies it.
    _bstr_t(BSTR bstr, bool copy);
    ~_bstr_t();

    _bstr_t& operator=(const _bstr_t& other) noexcept;
    _bstr_t& operator=(_bstr_t&& other) noexcept;
    _bstr_t& operator=(const WCHAR* text);
    _bstr_t& operator=(const char* text);
    _bstr_t& operator+=(const _bstr_t& other);
    _bstr_t operator+(const _bstr_t& other) const;

    // The BSTR (null when none); stays valid while this holder keeps it.
    operator BSTR() const noexcept { return GetBSTR(); }
    BSTR GetBSTR() const noexcept;
    // Lets go of the string and hands out the slot for an out-parameter.
    BSTR* GetAddress();
    // A new BSTR copy the caller owns (null when there is no string).
    BSTR copy() const;
    // Takes bstr over, letting go of the current string.
    void Attach(BSTR bstr);
    // Hands the string to the caller, who then owns it; the holder is left empty. A
    // string still shared with other holders is copied.
    BSTR Detach();
    // Characters, not counting the terminator.
    unsigned int length() const noexcept;
    std::u16string_view view() const noexcept { return plat::bstr_view(GetBSTR()); }
    bool operator!() const noexcept { return length() == 0; }

    friend bool operator==(const _bstr_t& a, const _bstr_t& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const _bstr_t& a, const WCHAR* b) noexcept {
        return a.view() == (b ? std::u16string_view(b) : std::u16string_view());
    }
    friend bool operator<(const _bstr_t& a, const _bstr_t& b) noexcept {
        return a.view() < b.view();
    }

private:
    struct Data {
        BSTR bstr;
        std::atomic<unsigned long> refs;
    };
    static Data* make(BSTR owned);
    void release() noexcept;

    Data* data_ = nullptr;
};
