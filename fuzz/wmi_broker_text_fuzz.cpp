// The WMI broker's readers of what a client sends: a query (language and text), an object
// path, a class text and an instance of it (then written back as text), and a call
// context (an array of name, value pairs with a lower bound of the sender's choice).
// Input: one byte that picks the reader, then its texts as UTF-8 split by 0xFF; for a
// context, four bytes of lower bound, then per element a kind byte and its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "broker_protocol.h"
#include "fuzz_support.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "wmi_internal.h"

namespace {

std::u16string Text(const std::vector<uint8_t>& bytes) {
    return plat::to_utf16(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Query(vxfuzz::Input& in) {
    const std::u16string language = Text(in.Until(0xFF));
    const std::u16string query = Text(in.Rest());
    plat::wmi::WqlQuery q;
    plat::wmi::parse_wql(language, query, q);
}

void Path(vxfuzz::Input& in) {
    plat::wmi::ParsedPath path;
    if (SUCCEEDED(plat::wmi::parse_path(Text(in.Rest()), path)))
        static_cast<void>(plat::wmi::keys_text(path.keys));
}

void Objects(vxfuzz::Input& in) {
    const std::u16string classes = Text(in.Until(0xFF));
    const std::u16string instance = Text(in.Rest());
    plat::wmi::MofText parsed;
    std::string error;
    if (FAILED(plat::wmi::parse_mof(classes, u"root\\fuzz", parsed, error)) ||
        parsed.classes.empty())
        return;
    plat::wmi::Repository repository;
    if (FAILED(repository.compile(classes, u"root\\fuzz"))) return;
    plat::com::ComPtr<IWbemClassObject> cls;
    if (FAILED(repository.get_class(u"root\\fuzz", parsed.classes.back().name, cls.put())) || !cls)
        return;
    plat::com::ComPtr<IWbemClassObject> object;
    if (FAILED(plat::wmi::instance_from_text(cls.get(), instance, object.put())) || !object) return;
    BSTR name = nullptr, text = nullptr;
    if (SUCCEEDED(plat::wmi::object_text(object.get(), name, text))) {
        SysFreeString(name);
        SysFreeString(text);
    }
}

void Context(vxfuzz::Input& in) {
    std::int32_t lower = 0;
    for (int i = 0; i < 4; ++i) lower |= static_cast<std::int32_t>(in.Byte()) << (8 * i);
    std::vector<VARIANT> elements;
    while (!in.Empty() && elements.size() < 64) {
        VARIANT v;
        VariantInit(&v);
        const uint8_t kind = in.Byte();
        const std::vector<uint8_t> bytes = in.Take(in.Byte());
        switch (kind % 3) {
            case 0:  // a string of any byte length, odd ones too
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<UINT>(bytes.size()));
                break;
            case 1:
                v.vt = VT_I4;
                if (!bytes.empty())
                    std::memcpy(&v.lVal, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
                break;
            default:
                break;  // empty
        }
        elements.push_back(v);
    }
    SAFEARRAYBOUND bound{static_cast<ULONG>(elements.size()), lower};
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (array.parray) {
        for (ULONG i = 0; i < elements.size(); ++i) {
            auto* slot = static_cast<VARIANT*>(array.parray->pvData) + i;
            *slot = elements[i];  // the array takes the element over
            VariantInit(&elements[i]);
        }
        plat::com::ComPtr<IWbemContext> context;
        if (SUCCEEDED(plat::wmi::context_from_variant(array, context)) && context) {
            VARIANT back;
            VariantInit(&back);
            plat::wmi::context_to_variant(context.get(), back);
            VariantClear(&back);
        }
    }
    VariantClear(&array);
    for (VARIANT& v : elements) VariantClear(&v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto strings = plat::bstr_stats().live;
    const auto arrays = plat::safearray_stats().live;
    vxfuzz::Input in(data, size);
    switch (in.Byte() % 4) {
        case 0:
            Query(in);
            break;
        case 1:
            Path(in);
            break;
        case 2:
            Objects(in);
            break;
        default:
            Context(in);
            break;
    }
    if (plat::bstr_stats().live != strings || plat::safearray_stats().live != arrays) std::abort();
    return 0;
}
