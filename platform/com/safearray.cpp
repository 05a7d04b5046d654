// SAFEARRAY. A descriptor made here is preceded by 16 bytes that hold the element type
// (last 4 bytes, FADF_HAVEVARTYPE) or an interface id (FADF_HAVEIID), as on the
// platform. Elements are stored with dimension 1 varying fastest.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/oleauto.h"

namespace {

// The descriptor starts this many bytes into its heap block, so the address to free is the
// descriptor's address minus 16.
constexpr std::size_t kPrefix = 16;
// Flags of arrays whose memory did not come from this heap. They stop the destroy functions from
// freeing, make SafeArrayRedim refuse, and are stripped from a copy, which has heap memory of its
// own.
constexpr USHORT kNotOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr ULONG kMaxLocks = 0xFFFF;

// Counts descriptors, not data blocks: alloc_descriptor raises both counters and only
// free_descriptor lowers g_live. Relaxed order is enough because no other data is published
// through them.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::uint64_t> g_total{0};

unsigned char* prefix_of(SAFEARRAY* psa) {
    return reinterpret_cast<unsigned char*>(psa) - kPrefix;
}

// Measured from offsetof rather than sizeof, so a bound declared inside SAFEARRAY is not counted
// twice. Two dimensions need the prefix, the fixed fields and exactly two bounds.
std::size_t descriptor_bytes(UINT cDims) {
    return kPrefix + offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
}

SAFEARRAY* alloc_descriptor(UINT cDims) {
    // cDims is stored in a USHORT, so 0x10000 would be kept as 0. The zeroed block also starts
    // with no features, no locks, no data and empty bounds.
    if (cDims == 0 || cDims > 0xFFFF) return nullptr;
    auto* block = static_cast<unsigned char*>(std::calloc(1, descriptor_bytes(cDims)));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    psa->cDims = static_cast<USHORT>(cDims);
    g_live.fetch_add(1, std::memory_order_relaxed);
    g_total.fetch_add(1, std::memory_order_relaxed);
    return psa;
}

// Takes only a descriptor from alloc_descriptor, since it steps back to the start of that block.
// It frees neither the data nor the elements, so those must be dealt with first.
void free_descriptor(SAFEARRAY* psa) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(prefix_of(psa));
}

// Sets features, element size and the stored type for vt. False for a type that an
// array can not hold.
bool set_type(SAFEARRAY* psa, VARTYPE vt, const GUID* iid) {
    auto size = static_cast<ULONG>(plat::vartype_size(vt));
    if (size == 0) return false;
    psa->cbElements = size;
    // Clears the earlier type flags only, leaving ownership and size flags alone.
    psa->fFeatures &=
        static_cast<USHORT>(~(FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT |
                              FADF_HAVEIID | FADF_HAVEVARTYPE | FADF_RECORD));
    switch (vt) {
        case VT_BSTR:
            psa->fFeatures |= FADF_BSTR;
            break;
        case VT_VARIANT:
            psa->fFeatures |= FADF_VARIANT;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            // An interface id fills the whole prefix and would overlap the stored type in its last
            // 4 bytes. That is why this branch returns before FADF_HAVEVARTYPE is set, and
            // SafeArrayGetVartype works the type out from the flags instead.
            psa->fFeatures |= (vt == VT_UNKNOWN ? FADF_UNKNOWN : FADF_DISPATCH) | FADF_HAVEIID;
            const GUID& id = iid ? *iid : (vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
            std::memcpy(prefix_of(psa), &id, sizeof id);
            return true;
        }
        default:
            break;
    }
    psa->fFeatures |= FADF_HAVEVARTYPE;
    DWORD stored = vt;
    std::memcpy(prefix_of(psa) + kPrefix - 4, &stored, 4);
    return true;
}

// Number of elements over all dimensions; false on overflow.
bool element_count(const SAFEARRAY* psa, std::size_t* count) {
    std::size_t n = 1;
    for (USHORT d = 0; d < psa->cDims; ++d)
        if (__builtin_mul_overflow(n, psa->rgsabound[d].cElements, &n)) return false;
    *count = n;
    return true;
}

bool data_bytes(const SAFEARRAY* psa, std::size_t* bytes) {
    std::size_t n;
    // The limit of PTRDIFF_MAX keeps pointer differences inside the block representable, beyond
    // the plain overflow check.
    return element_count(psa, &n) && !__builtin_mul_overflow(n, psa->cbElements, bytes) &&
           *bytes <= PTRDIFF_MAX;
}

void* element_at(SAFEARRAY* psa, std::size_t index) {
    return static_cast<unsigned char*>(psa->pvData) + index * psa->cbElements;
}

// Releases what elements [first, first + count) own.
void release_elements(SAFEARRAY* psa, std::size_t first, std::size_t count) {
    if (!psa->pvData) return;
    for (std::size_t i = first; i < first + count; ++i) {
        void* p = element_at(psa, i);
        if (psa->fFeatures & FADF_BSTR) {
            BSTR* s = static_cast<BSTR*>(p);
            SysFreeString(*s);
            *s = nullptr;
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown** u = static_cast<IUnknown**>(p);
            if (*u) (*u)->Release();
            *u = nullptr;
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(p));
        }
    }
}

// Copies count elements from src into dst, which holds no values. On failure the
// elements copied so far are released again.
HRESULT copy_elements(const SAFEARRAY* from, void* dst, const void* src, std::size_t count) {
    USHORT f = from->fFeatures;
    std::size_t size = from->cbElements;
    if (!(f & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT))) {
        // The count is tested because memcpy must not be given null pointers, even for zero bytes.
        if (count) std::memcpy(dst, src, count * size);
        return S_OK;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (f & FADF_BSTR) {
            BSTR s = static_cast<const BSTR*>(src)[i];
            BSTR c = nullptr;
            // A null BSTR is copied as null and is not an allocation failure. Copying by byte
            // length keeps embedded NULs and odd lengths.
            if (s &&
                !(c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s)))) {
                for (std::size_t k = 0; k < i; ++k) SysFreeString(static_cast<BSTR*>(dst)[k]);
                return E_OUTOFMEMORY;
            }
            static_cast<BSTR*>(dst)[i] = c;
        } else if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* u = static_cast<IUnknown* const*>(src)[i];
            // AddRef has no failure to report, so this branch needs no rollback.
            if (u) u->AddRef();
            static_cast<IUnknown**>(dst)[i] = u;
        } else {
            VARIANT* d = static_cast<VARIANT*>(dst) + i;
            // dst is raw memory, and VariantCopy clears its destination first. Without this step
            // it would try to release whatever the bytes happen to look like.
            VariantInit(d);
            HRESULT hr = VariantCopy(d, static_cast<const VARIANT*>(src) + i);
            if (FAILED(hr)) {
                for (std::size_t k = 0; k < i; ++k) VariantClear(static_cast<VARIANT*>(dst) + k);
                return hr;
            }
        }
    }
    return S_OK;
}

// cLocks is a plain field of a public structure, so atomic access is laid over it here. Code that
// changes the count should go through this function.
std::atomic_ref<ULONG> locks(SAFEARRAY* psa) {
    return std::atomic_ref<ULONG>(psa->cLocks);
}

bool is_locked(SAFEARRAY* psa) {
    return locks(psa).load() != 0;
}

// Offset of the element at rgIndices (dimension 1 first), or false outside the bounds.
bool offset_of(SAFEARRAY* psa, const LONG* rgIndices, std::size_t* index) {
    std::size_t at = 0, stride = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        // Widened first, because the difference of two LONGs can exceed the range of a LONG.
        long long i = static_cast<long long>(rgIndices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<long long>(b.cElements)) return false;
        at += static_cast<std::size_t>(i) * stride;
        stride *= b.cElements;
    }
    *index = at;
    return true;
}

// Shared by the three public create functions. The type is checked before anything is allocated,
// so set_type can not fail below.
SAFEARRAY* create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, const GUID* iid) {
    if (!rgsabound || plat::vartype_size(vt) == 0) return nullptr;
    SAFEARRAY* psa = alloc_descriptor(cDims);
    if (!psa) return nullptr;
    set_type(psa, vt, iid);
    // Callers pass dimension 1 first and the descriptor stores it last: {3, 1}, {4, -2} becomes
    // rgsabound[1] = {3, 1} and rgsabound[0] = {4, -2}. This must precede SafeArrayAllocData,
    // which sizes the block from the bounds.
    for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = rgsabound[d];
    if (FAILED(SafeArrayAllocData(psa))) {
        free_descriptor(psa);
        return nullptr;
    }
    return psa;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    return create(vt, cDims, rgsabound, nullptr);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return create(vt, 1, &bound, nullptr);
}

SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
    // pvExtra is read as an interface id for the two interface types and ignored for the rest. A
    // null one falls back to the default id in set_type.
    const GUID* iid =
        (vt == VT_UNKNOWN || vt == VT_DISPATCH) ? static_cast<GUID*>(pvExtra) : nullptr;
    return create(vt, cDims, rgsabound, iid);
}

// The element size stays 0, so SafeArrayAllocData refuses the descriptor until the caller has set
// cbElements and the bounds.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    // alloc_descriptor returns null for a bad count as well as for lack of memory, so the count is
    // tested here to tell the two errors apart.
    if (!ppsaOut || cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    *ppsaOut = alloc_descriptor(cDims);
    return *ppsaOut ? S_OK : E_OUTOFMEMORY;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    if (!ppsaOut || cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    if (plat::vartype_size(vt) == 0) return DISP_E_BADVARTYPE;
    *ppsaOut = alloc_descriptor(cDims);
    if (!*ppsaOut) return E_OUTOFMEMORY;
    set_type(*ppsaOut, vt, nullptr);
    return S_OK;
}

// Needs the bounds and element size in place. The zeroed block is a valid set of elements: null
// BSTRs, null interfaces and VT_EMPTY variants. A size that overflows is reported as lack of
// memory.
HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
    if (!psa || psa->cDims == 0 || psa->cbElements == 0) return E_INVALIDARG;
    std::size_t bytes;
    if (!data_bytes(psa, &bytes)) return E_OUTOFMEMORY;
    // Never null, so that an empty array still has data to access.
    void* data = std::calloc(1, bytes ? bytes : 1);
    if (!data) return E_OUTOFMEMORY;
    psa->pvData = data;
    return S_OK;
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (is_locked(psa)) return DISP_E_ARRAYISLOCKED;
    std::size_t n;
    // Elements are released even when the block itself is not owned; only the free below depends
    // on the ownership flags.
    if (psa->pvData && element_count(psa, &n)) release_elements(psa, 0, n);
    if (!(psa->fFeatures & kNotOwned)) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
    }
    return S_OK;
}

// An unowned descriptor is left as it is and the call still succeeds. Data is not touched, so
// SafeArrayDestroyData has to come first.
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (is_locked(psa)) return DISP_E_ARRAYISLOCKED;
    if (!(psa->fFeatures & kNotOwned)) free_descriptor(psa);
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    // The data goes first because its elements are found through the descriptor. If the array is
    // locked this call changes nothing, and the descriptor stays too.
    HRESULT hr = SafeArrayDestroyData(psa);
    return FAILED(hr) ? hr : SafeArrayDestroyDescriptor(psa);
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // Dimensions are numbered from 1. In a two-dimensional array, dimension 1 is rgsabound[1] and
    // dimension 2 is rgsabound[0].
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound -2 with 4 elements gives 1. An empty dimension
    // from 0 gives -1, so a loop up to the bound does not run.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    // The prefix is read only under this flag, since a descriptor without it may have no prefix.
    // Otherwise the feature flags decide.
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        DWORD stored;
        std::memcpy(&stored, prefix_of(psa) + kPrefix - 4, 4);
        *pvt = static_cast<VARTYPE>(stored);
    } else if (psa->fFeatures & FADF_RECORD) {
        *pvt = VT_RECORD;
    } else if (psa->fFeatures & FADF_BSTR) {
        *pvt = VT_BSTR;
    } else if (psa->fFeatures & FADF_UNKNOWN) {
        *pvt = VT_UNKNOWN;
    } else if (psa->fFeatures & FADF_DISPATCH) {
        *pvt = VT_DISPATCH;
    } else if (psa->fFeatures & FADF_VARIANT) {
        *pvt = VT_VARIANT;
    } else {
        return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid) {
    if (!psa || !pguid || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
    std::memcpy(pguid, prefix_of(psa), sizeof(GUID));
    return S_OK;
}

// A failed exchange reloads n, so the limit is tested again before each attempt and racing callers
// can not push the count past it.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    auto l = locks(psa);
    ULONG n = l.load();
    do {
        if (n >= kMaxLocks) return E_UNEXPECTED;
    } while (!l.compare_exchange_weak(n, n + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    auto l = locks(psa);
    ULONG n = l.load();
    do {
        // Refusing at zero keeps the unsigned count from wrapping to a huge value that would leave
        // the array locked.
        if (n == 0) return E_UNEXPECTED;
    } while (!l.compare_exchange_weak(n, n - 1));
    return S_OK;
}

// On success the lock stays held until SafeArrayUnaccessData, and meanwhile the array can not be
// resized or destroyed. If the lock fails the caller gets a null pointer.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

// Takes no lock. The pointer is into the array's own block, so a later resize or destroy
// invalidates it; callers that need it to last should hold a lock.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    std::size_t i;
    if (!offset_of(psa, rgIndices, &i)) return DISP_E_BADINDEX;
    *ppvData = element_at(psa, i);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    std::size_t i;
    if (!offset_of(psa, rgIndices, &i)) return DISP_E_BADINDEX;
    if (!psa->pvData) return E_UNEXPECTED;
    // The lock makes SafeArrayRedim and SafeArrayDestroy refuse while the element is copied, which
    // can run AddRef of a foreign object.
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    // pv is written as raw memory and its old content is not released. The caller owns the copy it
    // receives.
    hr = copy_elements(psa, pv, element_at(psa, i), 1);
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    std::size_t i;
    if (!offset_of(psa, rgIndices, &i)) return DISP_E_BADINDEX;
    if (!psa->pvData) return E_UNEXPECTED;
    // BSTR and interface arrays take the value itself; the others a pointer to it.
    USHORT owning = psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT);
    bool by_value = owning & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH);
    // For BSTR and interface arrays a null pv is a valid value and stores a null element.
    if (!by_value && !pv) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    if (!owning) {
        // memmove, since pv may point into this same array.
        std::memmove(element_at(psa, i), pv, psa->cbElements);
    } else {
        // Copy the new value first: pv may be the element being replaced.
        alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
        // For by-value types pv is itself the element, so its address serves as a one-element
        // source.
        hr = copy_elements(psa, fresh, by_value ? static_cast<const void*>(&pv) : pv, 1);
        if (SUCCEEDED(hr)) {
            release_elements(psa, i, 1);
            // Moves ownership of the fresh copy into the slot, so fresh must not be cleared
            // afterwards. If the copy failed, the old element is still in place.
            std::memcpy(element_at(psa, i), fresh, by_value ? sizeof(void*) : sizeof(VARIANT));
        }
    }
    SafeArrayUnlock(psa);
    return hr;
}

// Changes only the last dimension, rgsabound[0]. It varies slowest, so the kept elements hold
// their offsets and the block can be resized in place. Going from 3 by 4 to 3 by 2 drops elements
// 6 to 11 and moves none of the others within the block.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew || psa->cDims == 0) return E_INVALIDARG;
    if (is_locked(psa)) return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & (kNotOwned | FADF_FIXEDSIZE)) return E_INVALIDARG;
    std::size_t old_count = 0, new_count, new_bytes;
    // Without data old_count stays 0, so realloc acts as a first allocation and every element is
    // zeroed below.
    if (psa->pvData && !element_count(psa, &old_count)) return E_UNEXPECTED;
    SAFEARRAYBOUND old_bound = psa->rgsabound[0];
    psa->rgsabound[0] = *psaboundNew;
    if (!element_count(psa, &new_count) || !data_bytes(psa, &new_bytes)) {
        psa->rgsabound[0] = old_bound;
        return E_OUTOFMEMORY;
    }
    // Must happen before realloc, which may discard the tail and with it the only pointers to what
    // those elements own.
    if (new_count < old_count) release_elements(psa, new_count, old_count - new_count);
    void* data = std::realloc(psa->pvData, new_bytes ? new_bytes : 1);
    if (!data) {
        // Nothing was released in this case, so restoring the bound brings back the old array
        // unchanged.
        if (new_count >= old_count) {
            psa->rgsabound[0] = old_bound;
            return E_OUTOFMEMORY;
        }
        data = psa->pvData;  // a failed shrink keeps the larger block
    }
    psa->pvData = data;
    if (new_count > old_count)
        std::memset(element_at(psa, old_count), 0, (new_count - old_count) * psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    if (psa->cDims == 0) return E_INVALIDARG;
    SAFEARRAY* copy = alloc_descriptor(psa->cDims);
    if (!copy) return E_OUTOFMEMORY;
    // Only these flags show that the source has a prefix to read.
    if (psa->fFeatures & (FADF_HAVEVARTYPE | FADF_HAVEIID))
        std::memcpy(prefix_of(copy), prefix_of(psa), kPrefix);
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~(kNotOwned | FADF_FIXEDSIZE));
    copy->cbElements = psa->cbElements;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (psa->pvData) {
        HRESULT hr = SafeArrayAllocData(copy);
        std::size_t n = 0;
        if (SUCCEEDED(hr)) {
            // Can not fail here: SafeArrayAllocData has just computed the same product from the
            // copied bounds.
            element_count(psa, &n);
            hr = copy_elements(psa, copy->pvData, psa->pvData, n);
        }
        if (FAILED(hr)) {
            // copy_elements has already released what it copied, and the block may still hold
            // those old pointers. Freeing it directly avoids releasing them twice.
            std::free(copy->pvData);
            free_descriptor(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
    if (!psaSource || !psaTarget || psaSource->cDims != psaTarget->cDims ||
        psaSource->cbElements != psaTarget->cbElements || !psaSource->pvData || !psaTarget->pvData)
        return E_INVALIDARG;
    // Only the counts have to match; lower bounds may differ, and the target keeps its own.
    for (USHORT d = 0; d < psaSource->cDims; ++d)
        if (psaSource->rgsabound[d].cElements != psaTarget->rgsabound[d].cElements)
            return E_INVALIDARG;
    // Releasing the target's elements would destroy the source here.
    if (psaSource == psaTarget) return S_OK;
    std::size_t n;
    if (!element_count(psaSource, &n)) return E_INVALIDARG;
    release_elements(psaTarget, 0, n);
    return copy_elements(psaSource, psaTarget->pvData, psaSource->pvData, n);
}

namespace plat {

// The two loads are separate, so the pair is not one snapshot while other threads create or
// destroy arrays.
ObjectStats safearray_stats() noexcept {
    return {g_live.load(std::memory_order_relaxed), g_total.load(std::memory_order_relaxed)};
}

}  // namespace plat
