/*
 * Turns plain scanner descriptions into the XML text of CEventHandler and its XML processor, and
 * request XML back into plain fields. Each writing method builds temporary Device objects, has the
 * writer run over them and returns UTF-16 text, so no device outlives its call. ReadRequest goes
 * the other way through ParseInXml and releases what the parser allocated. All methods share the
 * one hub in Impl and take no lock of their own, so callers on several threads must serialise
 * them.
 */
#include "service_documents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <mutex>

#include "Device.h"
#include "EventHandler.h"
#include "XMLProcessor.h"
#include "decode_data.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace service_docs {

namespace {

// The client the writer asks about types and scripts: admits every scanner.
struct Client final : IXmlClient {
    int IsScannerTypeExcluded(const std::string&, uint8_t) override { return 0; }
    int GetCascadScanners(Device*) override { return 0; }
    const GUID* GetFormattingGuid() const override { return nullptr; }
};

// A device with the devices cascaded behind it (which a device does not delete itself).
struct DeviceTree {
    // Deletes the children before their parent, since they are reached only through the parent's
    // slots. Empty slots are skipped.
    void operator()(Device* d) const {
        for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
            if (Device* c = d->GetCascadedDevice(i)) (*this)(c);
        delete d;
    }
};
using DevicePtr = std::unique_ptr<Device, DeviceTree>;

// A device of the registry for a scanner, with its cascade; the caller owns it.
Device* MakeDevice(const Scanner& s, bool cascaded) {
    auto* d = new Device;
    d->SetHostType(HOST_TYPE_IBMHID);
    d->m_nScannerType = SCANNER_TYPES_IBMHID;
    d->m_wScannerID = s.id;
    // The cradle flag wins over the position: a cradle behind another cradle is still
    // DEVTYPE_CRADLE, and only other cascaded scanners become DEVTYPE_CORDLESS.
    d->m_byDevType = s.cradle ? DEVTYPE_CRADLE : cascaded ? DEVTYPE_CORDLESS : DEVTYPE_DIRECT;
    d->SetSerialNumber(s.serial);
    d->SetModelNumber(s.model);
    // Derived from the id, so id 3 gives "G3" and scanners with different ids never share a GUID.
    d->SetGUID("G" + std::to_string(s.id));
    d->SetDoM("01JAN20");
    d->SetFirmware("FW1");
    d->m_bRSMDataUnavailable = s.identity ? 0 : 1;
    for (const Scanner& c : s.cascade) d->AddCascadedDevice(MakeDevice(c, true));
    return d;
}

std::u16string Wide(const std::string& utf8) {
    return plat::to_utf16(utf8);
}

// The registry the list writer reads: the given roots.
struct Registry final : IDeviceRegistry {
    std::recursive_mutex& DeviceListLock() override { return lock; }
    const std::list<Device*>& RootDevices() const override { return roots; }
    int32_t LastScannerId() const override { return 0; }

    std::recursive_mutex lock;
    // Not owned; the devices must outlive the registry's use by the writer.
    std::list<Device*> roots;
};

}  // namespace

struct Service::Impl {
    CEventHandler hub{plat::machine_path("program").string()};
    Client client;

    // Runs write over a fresh document block; the text it made.
    template <class Write>
    std::u16string Document(Write&& write) {
        HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
        std::string text;
        // A failed write marks the running test as failed but doesn't stop it: the block is still
        // freed and whatever text was made is returned.
        EXPECT_EQ(write(block, text), 0);
        GlobalFree(block);
        return Wide(text);
    }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl.
Service::~Service() = default;

std::u16string Service::Barcode(const Scanner& scanner, uint16_t codeType,
                                const std::string& data) {
    DevicePtr device(MakeDevice(scanner, false));
    auto record = std::make_unique<DecodeDataRecord>();
    // Fields not set below stay zero. data has to fit both the Data and RawData arrays of the
    // record.
    std::memset(record.get(), 0, sizeof *record);
    record->wCodeType = codeType;
    record->nDataLength = static_cast<uint32_t>(data.size());
    std::memcpy(record->Data, data.data(), data.size());
    // The raw bytes are given as identical to the decoded ones.
    record->nRawLength = record->nDataLength;
    std::memcpy(record->RawData, data.data(), data.size());
    std::u16string text;
    impl_->hub.CreateOutXml_BarcodeEvent(record.get(), &impl_->client, device.get(), text);
    return text;
}

std::u16string Service::PnpDirect(const Scanner& scanner, int32_t status) {
    DevicePtr d(MakeDevice(scanner, false));
    return impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_PnP(b, t, PNP_DIRECT_ONLY, status, d.get(),
                                                          nullptr);
    });
}

// The device is built with its whole cascade, just as for PnpCradleWithCascaded; only the kind
// passed to the writer tells the two apart.
std::u16string Service::PnpCradleOnly(const Scanner& cradle, int32_t status) {
    DevicePtr d(MakeDevice(cradle, false));
    return impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_PnP(b, t, PNP_CRADLE_ONLY, status, d.get(),
                                                          nullptr);
    });
}

std::u16string Service::PnpCradleWithCascaded(const Scanner& cradle, int32_t status) {
    DevicePtr d(MakeDevice(cradle, false));
    return impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_PnP(b, t, PNP_CRADLE_WITH_CASCADED, status,
                                                          d.get(), nullptr);
    });
}

// path holds the devices above the scanner, and its order is the order the writer receives. The
// devices are not linked to one another, so each is deleted once, by its own DevicePtr.
std::u16string Service::PnpCascadedOnly(const std::vector<Scanner>& path, const Scanner& scanner,
                                        int32_t status) {
    std::vector<DevicePtr> owned;
    std::vector<Device*> ancestors;
    for (const Scanner& s : path) {
        // Each ancestor is rebuilt as a cradle with its identity known and no cascade, whatever
        // its own flags and children say.
        owned.emplace_back(MakeDevice(Scanner{s.id, s.model, s.serial, true, true, {}}, false));
        ancestors.push_back(owned.back().get());
    }
    DevicePtr d(MakeDevice(scanner, true));
    return impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_PnPPath(
            b, t, ancestors.data(), static_cast<int32_t>(ancestors.size()), status, d.get());
    });
}

std::u16string Service::Firmware(const Scanner& scanner, int16_t code, int32_t count,
                                 int32_t status, int32_t component) {
    DevicePtr d(MakeDevice(scanner, false));
    const EventDetail detail{code, count, status, component};
    return impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_Event(b, t, XML_EVENT_FIRMWARE, d.get(),
                                                            &detail);
    });
}

std::u16string Service::AttributeNumbers(const Scanner& scanner, const std::vector<uint16_t>& ids) {
    DevicePtr d(MakeDevice(scanner, false));
    CommandResponse response;
    std::memset(&response, 0, sizeof response);
    // The extra element keeps the block from being empty when there are no ids and leaves a zero
    // after the last one.
    auto* list = static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, 2 * (ids.size() + 1)));
    std::memcpy(list, ids.data(), 2 * ids.size());
    response.nReplyCode = REPLY_ALL_ATTRIBUTE_NUMBERS;
    // A length in bytes, while the list count is in elements: three ids give 6 and 3.
    // AttributeValues sets both to the number of entries.
    response.nLength = static_cast<int32_t>(2 * ids.size());
    response.SetListCount(static_cast<uint16_t>(ids.size()));
    response.SetListPointer(list);
    std::string text;
    impl_->hub.CreateOutXml_CommandResponse(RSM_ATTR_GETALL, d.get(), &response, text);
    // The list is released through the response, under the opcode it was written with; adding a
    // GlobalFree here would free it twice.
    impl_->hub.FreeGlobalBuffers(RSM_ATTR_GETALL, &response, nullptr);
    return Wide(text);
}

std::u16string Service::AttributeValues(const Scanner& scanner,
                                        const std::vector<AttributeValue>& values) {
    DevicePtr d(MakeDevice(scanner, false));
    CommandResponse response;
    std::memset(&response, 0, sizeof response);
    auto* list = static_cast<AttributeEntry*>(
        GlobalAlloc(GMEM_ZEROINIT, sizeof(AttributeEntry) * (values.size() + 1)));
    for (std::size_t i = 0; i < values.size(); ++i) {
        AttributeEntry& e = list[i];
        // The entry's field is signed, so id 40000 is held as -25536; ReadRequest casts it back to
        // 40000.
        e.wAttribNum = static_cast<int16_t>(values[i].id);
        e.cType = values[i].type;
        VariantInit(&e.vValue);
        // The type letter picks the variant: 'S' takes text, the others number. Unlisted letters
        // become a 16-bit unsigned value. Numbers are cut to the variant's width, so 300 under 'B'
        // is stored as 44.
        switch (values[i].type) {
            case 'S':
                e.vValue.vt = VT_BSTR;
                e.vValue.bstrVal = plat::alloc_bstr(values[i].text);
                break;
            case 'F':
                e.vValue.vt = VT_BOOL;
                // VARIANT_TRUE is -1, not 1, so number can't be copied straight in.
                e.vValue.boolVal = values[i].number ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case 'B':
                e.vValue.vt = VT_UI1;
                e.vValue.bVal = static_cast<BYTE>(values[i].number);
                break;
            default:
                e.vValue.vt = VT_UI2;
                e.vValue.uiVal = static_cast<USHORT>(values[i].number);
        }
    }
    response.nReplyCode = REPLY_ATTRIBUTE_VALUES;
    response.nLength = static_cast<int32_t>(values.size());
    response.SetListCount(static_cast<uint16_t>(values.size()));
    response.SetListPointer(list);
    std::string text;
    impl_->hub.CreateOutXml_CommandResponse(RSM_ATTR_GET, d.get(), &response, text);
    impl_->hub.FreeGlobalBuffers(RSM_ATTR_GET, &response, nullptr);
    return Wide(text);
}

std::u16string Service::ScannerList(const std::vector<Scanner>& roots, std::vector<int32_t>* ids) {
    // Declared before registry, which only points at these devices, so they are destroyed after
    // it.
    std::vector<DevicePtr> owned;
    Registry registry;
    for (const Scanner& s : roots) {
        owned.emplace_back(MakeDevice(s, false));
        registry.roots.push_back(owned.back().get());
    }
    int32_t list[MAX_NUM_DEVICES] = {};
    int16_t count = 0;
    std::u16string text = impl_->Document([&](HGLOBAL b, std::string& t) {
        return impl_->hub.m_XMLProcessor.CreateOutXml_GetScanners(b, t, list, &count,
                                                                  &impl_->client, &registry);
    });
    // Replaces the old contents with the first count entries of list; the unused rest of the array
    // is left out. A null ids asks for the text alone.
    if (ids) ids->assign(list, list + count);
    return text;
}

Request Service::ReadRequest(int32_t opcode, std::u16string_view inXml) {
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof *request);
    request->nOpcode = opcode;
    BSTR in = plat::alloc_bstr(inXml);
    int32_t listCount = 0;
    Request r;
    // The fields below are copied even when the status is not 0; those the parser didn't reach
    // then hold the zeros set above.
    r.status = impl_->hub.ParseInXml(in, request.get(), &listCount);
    SysFreeString(in);
    r.scannerId = request->nScannerID;
    r.argInt = request->nArgInt;
    r.argString = request->wszArgString;
    // pArgList is read as entries only if it is recognised as an entry table; a block of another
    // kind is just freed at the end.
    AttributeEntry* entries =
        IsAttributeEntryTable(request->pArgList) ? request->ArgEntries() : nullptr;
    if (entries) {
        for (int32_t i = 0; i < request->nItemCount; ++i) {
            AttributeEntry& e = entries[i];
            // Starts with empty text and number 0, which an entry keeps if its variant is none of
            // the three types below.
            AttributeValue v{static_cast<uint16_t>(e.wAttribNum), e.cType, u"", 0};
            if (e.vValue.vt == VT_BSTR)
                v.text = plat::bstr_view(e.vValue.bstrVal);
            else if (e.vValue.vt == VT_BOOL)
                v.number = e.vValue.boolVal ? 1 : 0;
            else if (e.vValue.vt == VT_UI1)
                v.number = e.vValue.bVal;
            r.attributes.push_back(std::move(v));
            // Frees a string the variant owns, so it must follow the copy into v and precede the
            // GlobalFree below, which releases only the entries' own memory.
            VariantClear(&e.vValue);
        }
    } else if (opcode == RSM_ATTR_GET && r.status == 0) {
        // The numbers lie packed in ArgData, two bytes each: three items are read at offsets 0, 2
        // and 4. memcpy avoids relying on their alignment.
        for (int32_t i = 0; i < request->nItemCount; ++i) {
            uint16_t n;
            std::memcpy(&n, request->ArgData + 2 * i, 2);
            r.numbers.push_back(n);
        }
    }
    if (request->pArgList) GlobalFree(request->pArgList);
    return r;
}

}  // namespace service_docs
