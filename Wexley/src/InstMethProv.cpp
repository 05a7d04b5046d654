/*
 * Serves the scanner class to WMI. Initialize obtains the class object, the path factory and the
 * shared proxy, which the later calls depend on; each WMI call impersonates the client before its
 * own work. Reads bring a MOFProperties record from the proxy or the cache and pass it through
 * SetProperties into a spawned instance; updates go the other way, through GetProperties to the
 * proxy. An enumeration replaces the record cache and single reads add to it. m_csMembers guards
 * what Initialize sets, m_crsCache the cache.
 */
#include "InstMethProv.h"

#include <atomic>
#include <vector>

#include "ComBoundary.h"
#include "DecodeCache.h"
#include "FwUpdateStatusMap.h"
#include "Impersonation.h"
#include "ScannerKey.h"
#include "Trim.h"
#include "VariantHolder.h"
#include "WbemPut.h"
#include "WexleyLog.h"
#include "platform/text.h"
#include "wexley_interface.h"

namespace {

using plat::com::ComPtr;

// The provider objects that hold the proxy: the last one to go takes it off the service.
std::atomic<int> s_nProxyUsers{0};

constexpr const char16_t* kMiddlewareDriverVersion = u"2.0";

// An id that is missing and an id mapped to false both count as unsupported.
bool Supported(const SupportedAttribMap& set, int32_t id) {
    const auto it = set.find(id);
    return it != set.end() && it->second;
}

// The attributes an instance shows but an update never stores.
bool ShownOnly(int32_t id) {
    // GetProperties passes these over, so a changed value in an update is ignored without an
    // error.
    return id == 25000 || id == 25001;  // InCradle, OperationMode
}

}  // namespace

// ---- Object -------------------------------------------------------------------------

CInstMethProv::CInstMethProv() {
    OpenLogFile();
    ReadLoggingParams();
}

CInstMethProv::~CInstMethProv() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last user: with
    // two providers the first to go sees 2 and leaves the proxy running. An object that never got
    // the proxy was not counted and must not lower the count.
    if (m_pProxy && s_nProxyUsers.fetch_sub(1) == 1) NoThrow([&] { m_pProxy->UnInitialize(); });
}

HRESULT CInstMethProv::CreateInstance(REFIID riid, void** ppv) {
    return NoThrow([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        CInstMethProv* object = new (std::nothrow) CInstMethProv();
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        // Gives up the reference held since creation, leaving the caller with the one from
        // QueryInterface; if that failed, the object goes here.
        object->Release();
        return hr;
    });
}

// The copy holds its own reference, so the class object stays alive for the caller even when
// another Initialize replaces the member meanwhile. PathFactory works the same way.
ComPtr<IWbemClassObject> CInstMethProv::ClassObject() const {
    std::lock_guard lock(m_csMembers);
    return m_pClass;
}

ComPtr<IClassFactory> CInstMethProv::PathFactory() const {
    std::lock_guard lock(m_csMembers);
    return m_pPathFactory;
}

// Null until Initialize has reached the point of setting it; after that the pointer is not changed
// again, so it can be used outside the lock.
CVellicorProxy* CInstMethProv::Proxy() const {
    std::lock_guard lock(m_csMembers);
    return m_pProxy;
}

HRESULT CInstMethProv::Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace,
                                  IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) {
    return NoThrow([&]() -> HRESULT {
        // Declared first, so it is destroyed last: the COM pointers declared after it are released
        // while the client is still impersonated.
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pNamespace || !pInitSink) return WBEM_E_INVALID_PARAMETER;
        {
            std::lock_guard lock(m_csMembers);
            if (m_pNamespace.get() != pNamespace) m_pNamespace = ComPtr(pNamespace);
        }
        const OwnedBstr name(SysAllocString(WEXLEY_SCANNER_CLASS));
        if (!name) return E_OUTOFMEMORY;
        ComPtr<IWbemClassObject> classObject;
        hr = pNamespace->GetObject(name.get(), 0, pCtx, classObject.put(), nullptr);
        if (FAILED(hr)) return WBEM_E_FAILED;
        ComPtr<IClassFactory> pathFactory;
        if (FAILED(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr,
                                    IID_IClassFactory, pathFactory.put_void())))
            return WBEM_E_FAILED;
        CVellicorProxy* proxy = nullptr;
        {
            // The COM calls above run without the lock and only their results are stored under it.
            // A repeated Initialize replaces the class and the factory but counts the proxy once
            // per object, to match the single decrement in the destructor. The count rises before
            // the proxy is started, so it stays balanced when the start fails.
            std::lock_guard lock(m_csMembers);
            m_pClass = std::move(classObject);
            m_pPathFactory = std::move(pathFactory);
            if (!m_pProxy) {
                m_pProxy = CVellicorProxy::GetInstance();
                ++s_nProxyUsers;
            }
            proxy = m_pProxy;
        }
        // Answers at once while connected; after a failed start it tries again.
        if (!proxy->Initialize()) {
            WEXLEY_ERROR("CInstMethProv::Initialize", "Proxy Initialization failed ");
            return WBEM_E_FAILED;
        }
        if (!proxy->OpenLogicalDevice(u"")) {
            WEXLEY_ERROR(
                "CInstMethProv::Initialize",
                "IWbemProviderInit::Initialize failed \n\t Failed to open logical device.");
            return WBEM_E_FAILED;
        }
        pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
        return WBEM_S_NO_ERROR;
    });
}

// ---- Instances ----------------------------------------------------------------------

HRESULT CInstMethProv::SetProperties(IWbemClassObject* instance, const MOFProperties& record) {
    CVellicorProxy* proxy = Proxy();
    const SupportedAttribMap* set = proxy ? proxy->GetSupportedAttribs(record.PartNumber) : nullptr;
    if (!set) return WBEM_E_FAILED;
    const std::u16string key = MakeScannerKey(record.PartNumber, record.SerialNumber);
    HRESULT hr = S_OK;
    // Keeps the result of the latest put, so that the method can return the last success code.
    const auto ok = [&](HRESULT put) {
        hr = put;
        return SUCCEEDED(put);
    };
    for (const char16_t* name : {u"Description", u"Name", u"Caption"})
        if (!ok(PutTextCopy(instance, name, record.PartNumber))) return WBEM_E_FAILED;
    if (!ok(PutTextCopy(instance, u"Status", u"OK")) ||
        !ok(PutTextCopy(instance, u"PartNumber", record.PartNumber)) ||
        !ok(PutTextCopy(instance, u"SerialNumber", record.SerialNumber)))
        return WBEM_E_FAILED;
    const auto& table = MOFAttributeTable();
    // Each table row gives the property name and a pointer to the record's member. Properties of
    // unsupported attributes are not touched and stay as the class spawned them.
    for (const MOFAttribute& a : table) {
        if (a.kind != MOFKind::Text || a.id == 533 || a.id == 534 || !Supported(*set, a.id))
            continue;
        if (!ok(PutTextCopy(instance, a.property, record.*a.text))) return WBEM_E_FAILED;
    }
    // These values come from the decode cache under the scanner's key and are set without asking
    // whether the model supports them.
    CDecodeCache* decodes = CDecodeCache::GetInstance();
    if (!ok(PutTextCopy(instance, u"MiddlewareDriverVersion", kMiddlewareDriverVersion)) ||
        !ok(PutTextCopy(instance, u"LastDecodeData", decodes->GetLastDecodeData(key))) ||
        !ok(PutNumber(instance, u"TotalDecodes", decodes->GetTotalDecodes(key))) ||
        !ok(PutNumber(instance, u"TotalGoodDecodes", decodes->GetTotalGoodDecodes(key))))
        return WBEM_E_FAILED;
    // The settings, in the table's order: a switch that was not read is left null; a byte
    // setting shows its value, 255 (unset) included.
    for (const MOFAttribute* setting : MOFSettingsTable()) {
        const MOFAttribute& a = *setting;
        if (!Supported(*set, a.id)) continue;
        const int32_t value = record.*a.value;
        CVariant v;
        if (a.kind == MOFKind::Switch) {
            if (value != 0 && value != 1) continue;
            (*v).vt = VT_BOOL;
            (*v).boolVal = value == 1 ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            // The range is checked before the cast, which would otherwise wrap: 300 would show as
            // 44. Such a value leaves the property untouched.
            if (value < 0 || value > MOF_NUMBER_UNSET) continue;
            (*v).vt = VT_UI1;
            (*v).bVal = static_cast<BYTE>(value);
        }
        if (!ok(PutValue(instance, a.property, *v))) return WBEM_E_FAILED;
    }
    CFwUpdateStatusMap* updates = CFwUpdateStatusMap::GetInstance();
    if (!ok(PutTextCopy(instance, u"FirmwareUpdateStatus", updates->GetStatus(key))))
        return WBEM_E_FAILED;
    const std::pair<const char16_t*, int32_t> numbers[] = {
        {u"FirmwareUpdateBlockCount", updates->GetBlockCount(key)},
        {u"FirmwareUpdateTotalBlocks", updates->GetTotalBlocks(key)},
        {u"FirmwareUpdateStatusCode", updates->GetStatusCode(key)},
        {u"FirmwareUpdateStatusCodeEx", updates->GetStatusCodeEx(key)},
    };
    // A negative number means "none" and leaves its property untouched, while 0 is a real value
    // and is shown: a block count of 0 appears, -1 does not.
    for (const auto& [name, value] : numbers)
        if (value >= 0 && !ok(PutNumber(instance, name, value))) return WBEM_E_FAILED;
    return hr;
}

// Reads the two keys and the supported settings of an instance into a record. Other properties,
// such as the descriptive texts, are not looked at, so a change to them has no effect and gives no
// error. On failure the record may be partly filled.
HRESULT CInstMethProv::GetProperties(IWbemClassObject* instance, MOFProperties& record) {
    // The keys: text, required.
    for (auto [name, field] : {std::pair{u"PartNumber", &MOFProperties::PartNumber},
                               std::pair{u"SerialNumber", &MOFProperties::SerialNumber}}) {
        CVariant v;
        if (FAILED(instance->Get(name, 0, v.get(), nullptr, nullptr))) return WBEM_E_FAILED;
        // A missing key and a key of the wrong type get different errors, so the null test has to
        // come before the type test.
        if ((*v).vt == VT_NULL || (*v).vt == VT_EMPTY) return WBEM_E_PROVIDER_NOT_CAPABLE;
        if ((*v).vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
        record.*field = std::u16string(plat::bstr_view((*v).bstrVal));
    }
    CVellicorProxy* proxy = Proxy();
    if (!proxy) return WBEM_E_FAILED;
    const _bstr_t model(std::u16string_view(record.PartNumber));
    const _bstr_t serial(std::u16string_view(record.SerialNumber));
    // This has to come before the lookup below, which only finds attributes that are already
    // known.
    if (!proxy->EnsureSupportedAttribs(model, serial)) return WBEM_E_PROVIDER_NOT_CAPABLE;
    const SupportedAttribMap* set = proxy->GetSupportedAttribs(model);
    if (!set) return WBEM_E_FAILED;
    for (const MOFAttribute* setting : MOFSettingsTable()) {
        const MOFAttribute& a = *setting;
        if (ShownOnly(a.id) || !Supported(*set, a.id)) continue;
        CVariant v;
        if (FAILED(instance->Get(a.property, 0, v.get(), nullptr, nullptr))) return WBEM_E_FAILED;
        if ((*v).vt == VT_NULL || (*v).vt == VT_EMPTY) continue;  // left as the scanner has it
        if (a.kind == MOFKind::Switch) {
            if ((*v).vt != VT_BOOL) return WBEM_E_TYPE_MISMATCH;
            // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and the record gets
            // a plain 1 or 0.
            record.*a.value = (*v).boolVal != VARIANT_FALSE ? 1 : 0;
        } else {
            if ((*v).vt != VT_UI1) return WBEM_E_TYPE_MISMATCH;
            int32_t value = (*v).bVal;
            // A larger value is lowered, not refused: 7 is stored as 2, while 0 to 2 pass
            // unchanged.
            if (a.id == 518 && value > 2) value = 2;  // RasterMode
            record.*a.value = value;
        }
    }
    return WBEM_S_NO_ERROR;
}

// Checks that a path names the given class, ignoring case, and is of a wanted kind. One bit shared
// with the mask is enough, so a caller can pass several acceptable kinds.
HRESULT CInstMethProv::ValidateObjectPath(const BSTR path, const char16_t* className,
                                          ULONGLONG mask) {
    const ComPtr<IClassFactory> factory = PathFactory();
    if (!factory) return WBEM_E_INVALID_PARAMETER;
    ComPtr<IWbemPath> parser;
    if (FAILED(factory->CreateInstance(nullptr, IID_IWbemPath, parser.put_void())))
        return WBEM_E_INVALID_PARAMETER;
    HRESULT hr = parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, path ? path : u"");
    if (FAILED(hr)) return hr;
    // The class name is part of the path and so cannot be longer than it; the extra character is
    // for the terminator.
    std::u16string name(plat::bstr_view(path).size() + 1, u'\0');
    ULONG length = static_cast<ULONG>(name.size());
    hr = parser->GetClassName(&length, name.data());
    if (FAILED(hr)) return hr;
    // Cuts the buffer at the terminator, because the unused NULs behind the name would make the
    // comparison fail.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    if (!plat::iequals16(name, className)) return WBEM_E_NOT_FOUND;
    ULONGLONG info = 0;
    hr = parser->GetInfo(0, &info);
    if (FAILED(hr)) return hr;
    return (info & mask) ? S_OK : WBEM_E_INVALID_OBJECT_PATH;
}

// Goes from path to keys, from keys to record, and from record to a new instance. The caller's
// pointer is written only on success and then owns the instance. useCache affects only the lookup:
// a record read from the scanner is put into the cache either way.
HRESULT CInstMethProv::GetInstanceByPath(const BSTR path, IWbemClassObject** instance,
                                         bool useCache) {
    // A path to the class itself carries no keys and is turned away here, before the keys are
    // read.
    if (FAILED(ValidateObjectPath(path, WEXLEY_SCANNER_CLASS,
                                  WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND)))
        return WBEM_E_INVALID_PARAMETER;
    const ComPtr<IClassFactory> factory = PathFactory();
    ComPtr<IWbemPath> parser;
    if (!factory || FAILED(factory->CreateInstance(nullptr, IID_IWbemPath, parser.put_void())))
        return WBEM_E_FAILED;
    HRESULT hr = parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, path);
    ComPtr<IWbemPathKeyList> keys;
    if (SUCCEEDED(hr)) hr = parser->GetKeyList(keys.put());
    ULONG count = 0;
    if (SUCCEEDED(hr)) hr = keys->GetCount(&count);
    if (FAILED(hr)) return hr;
    // The two keys, each a string; a key of another type names no scanner.
    std::optional<std::u16string> model, serial;
    bool wrongType = false;
    for (ULONG i = 0; i < count; ++i) {
        // Name and length are made anew for each key, since the length goes in as the capacity and
        // comes back as the size used.
        std::u16string name(plat::bstr_view(path).size() + 1, u'\0');
        ULONG length = static_cast<ULONG>(name.size());
        CVariant v;
        ULONG cimType = 0;
        hr = keys->GetKey2(i, 0, &length, name.data(), v.get(), &cimType);
        if (hr == WBEM_E_OUT_OF_MEMORY || hr == WBEM_E_INVALID_PARAMETER) return hr;
        // A key that cannot be read is skipped; if it was one of the two needed, the test after
        // the loop finds it missing.
        if (FAILED(hr)) continue;
        name.resize(std::char_traits<char16_t>::length(name.c_str()));
        std::optional<std::u16string>* target = name == u"PartNumber"     ? &model
                                                : name == u"SerialNumber" ? &serial
                                                                          : nullptr;
        if (!target) continue;
        if ((*v).vt != VT_BSTR) {
            wrongType = true;
            continue;
        }
        *target = std::u16string(plat::bstr_view((*v).bstrVal));
    }
    CVellicorProxy* proxy = Proxy();
    if (wrongType || !model || !serial || !proxy) return WBEM_E_INVALID_OBJECT_PATH;
    const _bstr_t modelText{std::u16string_view(*model)};
    const _bstr_t serialText{std::u16string_view(*serial)};
    // SetProperties only looks the supported attributes up, so they have to be made sure of before
    // it is called.
    if (!proxy->EnsureSupportedAttribs(modelText, serialText)) return WBEM_E_INVALID_OBJECT_PATH;
    const std::u16string key = MakeScannerKey(*model, *serial);
    MOFProperties record;
    bool cached = false;
    if (useCache) {
        // The lock covers just the copy. The read from the scanner below runs without it, so a
        // slow scanner does not hold up other users of the cache; two callers may then both read,
        // and the later one's record stays.
        std::lock_guard lock(m_crsCache);
        const auto it = m_mapCache.find(key);
        if (it != m_mapCache.end()) {
            record = it->second;
            cached = true;
        }
    }
    if (!cached) {
        if (!proxy->GetMOFProperties(modelText, serialText, &record))
            return WBEM_E_INVALID_OBJECT_PATH;
        std::lock_guard lock(m_crsCache);
        m_mapCache[key] = record;
    }
    const ComPtr<IWbemClassObject> classObject = ClassObject();
    ComPtr<IWbemClassObject> made;
    hr = classObject ? classObject->SpawnInstance(0, made.put()) : WBEM_E_FAILED;
    if (FAILED(hr)) return hr;
    hr = SetProperties(made.get(), record);
    if (FAILED(hr)) return WBEM_E_FAILED;
    *instance = made.detach();
    return hr;
}

HRESULT CInstMethProv::GetObjectAsync(const BSTR strObjectPath, LONG, IWbemContext* pCtx,
                                      IWbemObjectSink* pResponseHandler) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        bool useCache = false;
        // The cached record may serve only when the context holds the text "Y" under this name.
        // Without a context, or with a missing value or one of another type, the scanner is read
        // afresh.
        if (pCtx) {
            CVariant v;
            useCache = SUCCEEDED(pCtx->GetValue(u"IsMethodInvoke", 0, v.get())) &&
                       (*v).vt == VT_BSTR && plat::bstr_view((*v).bstrVal) == u"Y";
        }
        ComPtr<IWbemClassObject> instance;
        hr = GetInstanceByPath(strObjectPath, instance.put(), useCache);
        if (FAILED(hr)) {
            WEXLEY_ERROR("CInstMethProv::GetObjectAsync",
                         "GetInstanceByPath failed in GetObjectAsync for object path: ",
                         plat::bstr_view(strObjectPath));
            return hr;
        }
        // The sink gets a borrowed pointer; the ComPtr keeps the instance alive during the call,
        // and a sink that wants it longer adds its own reference.
        IWbemClassObject* objects[] = {instance.get()};
        pResponseHandler->Indicate(1, objects);
        // The completion status ends the result, so it has to follow the instance.
        pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT CInstMethProv::CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                               IWbemObjectSink* pResponseHandler) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        CVellicorProxy* proxy = Proxy();
        const ComPtr<IWbemClassObject> classObject = ClassObject();
        if (!proxy || !classObject || !proxy->OpenLogicalDevice(u"")) {
            WEXLEY_ERROR(
                "CInstMethProv::CreateInstanceEnumAsync",
                "IWbemProviderInit::Initialize failed \n\t Failed to open logical device.");
            return WBEM_E_FAILED;
        }
        // The service's list is read into a map of the call's own and then made the cache.
        MOFPropertiesMap found;
        const bool discovered = proxy->DiscoverDevices(&found);
        {
            // The map is copied, not moved, because the loop below still walks it, without the
            // lock. Replacing the whole cache drops scanners that were not found this time. This
            // comes before the failure test, so a failed discovery also leaves only what it found.
            std::lock_guard lock(m_crsCache);
            m_mapCache = found;
        }
        if (!discovered) {
            WEXLEY_ERROR("CInstMethProv::CreateInstanceEnumAsync", "Discovery Process Failed");
            return WBEM_E_FAILED;
        }
        HRESULT status = WBEM_S_NO_ERROR;
        for (const auto& [key, record] : found) {
            ComPtr<IWbemClassObject> instance;
            hr = classObject->SpawnInstance(0, instance.put());
            if (FAILED(hr)) {
                WEXLEY_ERROR("CInstMethProv::CreateInstanceEnumAsync", "SpawnInstance Failed ");
                // Instances delivered so far stay with the client; the loop ends, and the failure
                // travels through the final SetStatus.
                status = hr;
                break;
            }
            if (FAILED(SetProperties(instance.get(), record))) {
                WEXLEY_ERROR("CInstMethProv::CreateInstanceEnumAsync", "SetProperties Failed");
                return WBEM_E_FAILED;
            }
            IWbemClassObject* objects[] = {instance.get()};
            hr = pResponseHandler->Indicate(1, objects);
            // Later deliveries are still tried: if the second of three fails, the third is sent
            // and the second's code becomes the final status.
            if (FAILED(hr) && SUCCEEDED(status)) status = hr;  // the first failed delivery
        }
        pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
        return status;
    });
}

HRESULT CInstMethProv::PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext*,
                                        IWbemObjectSink* pResponseHandler) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pResponseHandler || !pInst) return WBEM_E_INVALID_PARAMETER;
        const auto flags = static_cast<uint32_t>(lFlags);
        // The flags must equal one of the two values exactly. A create-only request is refused,
        // and so is an accepted value combined with other bits.
        if (flags != WBEM_FLAG_CREATE_OR_UPDATE && flags != WBEM_FLAG_UPDATE_ONLY)
            return WBEM_E_PROVIDER_NOT_CAPABLE;
        MOFProperties record;
        hr = GetProperties(pInst, record);
        if (FAILED(hr)) return hr;
        // Proxy() is not null here: GetProperties has already failed without one, and the pointer
        // is not cleared once set.
        if (!Proxy()->StoreMOFProperties(record)) return WBEM_E_INVALID_OBJECT;
        pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    });
}

// Refuses every deletion, but only after the impersonation check, so a client with too low a level
// gets WBEM_E_ACCESS_DENIED instead.
HRESULT CInstMethProv::DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        const HRESULT hr = guard.ImpersonateClient();
        return FAILED(hr) ? hr : WBEM_E_PROVIDER_NOT_CAPABLE;
    });
}

// Queries are refused in the same way, without looking at the query text or calling the sink.
HRESULT CInstMethProv::ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                      IWbemObjectSink*) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        const HRESULT hr = guard.ImpersonateClient();
        return FAILED(hr) ? hr : WBEM_E_NOT_SUPPORTED;
    });
}
