// CVellicorProxy: the scanner-id map, the supported-attribute cache and the discovery of
// the service's scanners.
#include <string>

#include "GetScannersHandler.h"
#include "SaxParse.h"
#include "ScannerKey.h"
#include "VariantHolder.h"
#include "VellicorProxy.h"
#include "WexleyLog.h"
#include "platform/oleauto.h"

namespace {

using plat::com::ComPtr;

// Room for every scanner id the service gives out; one 32-bit id per listed scanner.
constexpr ULONG kScannerIdRoom = 255;

}  // namespace

// ---- Scanner ids ------------------------------------------------------------------------

void StoreScannerId(const _bstr_t& serialNumber, const _bstr_t& modelNumber,
                    const _bstr_t& scannerId) {
    // The key takes the model first, although the parameters start with the serial number. Storing
    // a scanner that is already in the map replaces its id.
    std::lock_guard lock(CVellicorProxy::s_csScannerID);
    CVellicorProxy::s_mapScannerID[MakeScannerKey(modelNumber.view(), serialNumber.view())] =
        scannerId.view();
}

bool CVellicorProxy::GetScannerID(const _bstr_t& serialNumber, const _bstr_t& modelNumber,
                                  _bstr_t& scannerId) {
    // Discovery runs only when the map holds no entry at all. A scanner missing from a filled map
    // gives false straight away, and scannerId then keeps its old value.
    bool empty = false;
    {
        // The lock covers just this test, so other threads can use the map while the service is
        // being asked. That is why the lookup below locks again.
        std::lock_guard lock(s_csScannerID);
        empty = s_mapScannerID.empty();
    }
    if (empty) {
        // Only for the ids that the discovery stores; its records are not wanted here.
        MOFPropertiesMap scratch;
        // The result can be ignored: if discovery fails and stores nothing, the lookup below
        // misses and returns false.
        DiscoverDevices(&scratch);
    }
    const std::u16string key = MakeScannerKey(modelNumber.view(), serialNumber.view());
    std::lock_guard lock(s_csScannerID);
    auto it = s_mapScannerID.find(key);
    if (it == s_mapScannerID.end()) return false;
    // Copied out under the lock, because another thread may erase or replace the map's string as
    // soon as it is released.
    scannerId = _bstr_t(std::u16string_view(it->second));
    return true;
}

void CVellicorProxy::UpdateScannerIDMap(const _bstr_t& serialNumber, const _bstr_t& modelNumber) {
    // Removes the entry and puts nothing in its place; an unknown scanner is no error. If this
    // empties the map, the next GetScannerID runs discovery again.
    std::lock_guard lock(s_csScannerID);
    s_mapScannerID.erase(MakeScannerKey(modelNumber.view(), serialNumber.view()));
}

// ---- Supported attributes ---------------------------------------------------------------

const SupportedAttribMap* CVellicorProxy::GetSupportedAttribs(std::u16string_view modelNumber) {
    // The lock protects the lookup, not the use of the returned set. The pointer outlives the lock
    // because the map holds each set through an owning pointer, so new entries do not move the set
    // itself.
    std::lock_guard lock(m_csSupportedAttribs);
    auto it = m_mapSupportedAttribs.find(modelNumber);
    return it == m_mapSupportedAttribs.end() ? nullptr : it->second.get();
}

const SupportedAttribMap* CVellicorProxy::GetSupportedAttribs(const _bstr_t& modelNumber) {
    return GetSupportedAttribs(modelNumber.view());
}

bool CVellicorProxy::EnsureSupportedAttribs(const _bstr_t& modelNumber,
                                            const _bstr_t& serialNumber) {
    // The device is asked only when the model has no set yet. Two threads may both miss and both
    // ask; AddSupportedAttribs then settles which set is kept.
    return GetSupportedAttribs(modelNumber) || AddSupportedAttribs(modelNumber, serialNumber);
}

// Caches under the model number alone; the serial number only picks the scanner to ask, so all
// scanners of a model share the first set entered. A failure enters nothing, and a later call
// tries again. The request and the parse run before the lock is taken, so lookups do not wait for
// them.
bool CVellicorProxy::AddSupportedAttribs(const _bstr_t& modelNumber, const _bstr_t& serialNumber) {
    _bstr_t list;
    if (GetAllAttributes(modelNumber, serialNumber, list) != 0) return false;
    auto set = std::make_unique<SupportedAttribMap>();
    CAttribListHandler handler(set.get());
    switch (SaxParse(handler, list)) {
        case SaxStep::CreateReader:
            WEXLEY_ERROR("CVellicorProxy::AddSupportedAttribs",
                         "ISAXXMLReader CoCreateInstance failed");
            return false;
        case SaxStep::ContentHandler:
            WEXLEY_ERROR("CVellicorProxy::AddSupportedAttribs",
                         "ISAXXMLReader putContentHandler failed");
            return false;
        case SaxStep::ErrorHandler:
            WEXLEY_ERROR("CVellicorProxy::AddSupportedAttribs",
                         "ISAXXMLReader putErrorHandler failed");
            return false;
        case SaxStep::Parse:
            return false;  // the error handler has logged what the reader found
        case SaxStep::Done:
            break;
    }
    // A set entered by another thread meanwhile stays: it may be in a reader's hands.
    std::lock_guard lock(m_csSupportedAttribs);
    // When the model is already present, try_emplace does not take the new set, which is freed on
    // return. The model has an entry either way, hence true.
    m_mapSupportedAttribs.try_emplace(std::u16string(modelNumber.view()), std::move(set));
    return true;
}

// ---- Discovery --------------------------------------------------------------------------

bool CVellicorProxy::DiscoverDevices(MOFPropertiesMap* pPropertyMap) {
    // Starts as a failure, so that never reaching a service is reported as one.
    LONG status = -1;
    _bstr_t reply;
    // A service found gone is connected again once, and asked again.
    for (int round = 0; round < 2; ++round) {
        ComPtr<IVellicor> service = Service();
        if (!service && Reconnect()) service = Service();
        // Reset in each round, so that a second round without a service does not end with the
        // status of the first.
        status = -1;
        if (!service) break;
        const OwnedSafeArray ids(SafeArrayCreateVector(VT_I4, 0, kScannerIdRoom));
        if (!ids) throw _com_error(E_OUTOFMEMORY);
        SHORT count = 0;
        BSTR outXml = nullptr;
        const HRESULT hr = service->GetScanners(&count, ids.get(), &outXml, &status);
        // Takes over the returned string without copying it, also when the call failed.
        reply = _bstr_t(outXml, false);
        // A failed call may leave status at 0, which would pass for success below. It becomes -1
        // here, while a nonzero status is kept for the log.
        if (FAILED(hr) && status == 0) status = -1;
        if (IsServiceGone(hr)) {
            ServiceLost(service.get());
            // In the second round this ends the loop, so there is no third attempt.
            continue;
        }
        break;
    }
    if (status != 0) {
        WEXLEY_ERROR("CVellicorProxy::DiscoverDevices",
                     "GetScanners Failed. Status = ", static_cast<int32_t>(status));
        return false;
    }
    if (DataLineEnabled(LogArea::GetScanners))
        WriteDataLine("CVellicorProxy::DiscoverDevices", "GetScanners returned: \n", reply);
    CGetScannersHandler handler(this, pPropertyMap);
    switch (SaxParse(handler, reply)) {
        case SaxStep::CreateReader:
            WEXLEY_ERROR("CVellicorProxy::DiscoverDevices",
                         "ISAXXMLReader CoCreateInstance failed");
            return false;
        case SaxStep::ContentHandler:
            WEXLEY_ERROR("CVellicorProxy::DiscoverDevices",
                         "ISAXXMLReader putContentHandler failed");
            return false;
        case SaxStep::ErrorHandler:
            WEXLEY_ERROR("CVellicorProxy::DiscoverDevices", "ISAXXMLReader putErrorHandler failed");
            return false;
        case SaxStep::Parse:
            WEXLEY_ERROR("CVellicorProxy::DiscoverDevices", "ISAXXMLReader parse failed");
            return false;
        case SaxStep::Done:
            break;
    }
    return true;
}
