// The provider's exception boundaries. Inside the provider an allocation failure throws
// (std::bad_alloc, or _com_error(E_OUTOFMEMORY) from the COM support classes); no
// exception may leave a COM entry point, a thread's procedure or a callback that the XML
// reader calls from its C frames. Each of them runs its body through NoThrow, which ends
// it with the exception's HRESULT instead: what the body held is released on the way out,
// since its locks, references, strings and impersonation are all owned by objects.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/comutil.h"

// The HRESULT of the exception being handled: E_OUTOFMEMORY for std::bad_alloc, the code
// of a _com_error (E_FAIL when that is no failure), E_FAIL for any other. Only from a
// handler.
HRESULT CurrentExceptionResult() noexcept;

// The body's HRESULT (S_OK for a body without one), or that of the exception that ended
// it, which is also kept in *kept when that holds no failure yet.
template <class Body>
HRESULT NoThrow(Body&& body, HRESULT* kept = nullptr) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(std::forward<Body>(body)())>) {
            std::forward<Body>(body)();
            return S_OK;
        } else {
            return std::forward<Body>(body)();
        }
    } catch (...) {
        const HRESULT hr = CurrentExceptionResult();
        if (kept && SUCCEEDED(*kept)) *kept = hr;
        return hr;
    }
}

// The first exception that ended a callback of one parse, kept for the code that started
// the parse: the callback returns its HRESULT, which stops the reader, and the caller
// throws it again once the reader has returned.
class CKeptException {
public:
    template <class Body>
    HRESULT Run(Body&& body) noexcept {
        return NoThrow(std::forward<Body>(body), &m_hr);
    }
    // Throws _com_error with the kept HRESULT, if there is one.
    void Rethrow() const {
        if (FAILED(m_hr)) throw _com_error(m_hr);
    }

private:
    HRESULT m_hr = S_OK;
};
