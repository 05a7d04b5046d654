// The documents of XMLProcessor that describe devices: the scanner list of GetScanners,
// the topologies, the scanner-type and cascade-count replies, the version and last-id
// replies, the event documents and the plug-and-play documents.
#include <cstdio>
#include <mutex>
#include <string>

#include "Device.h"
#include "Logging.h"
#include "XMLProcessor.h"
#include "XMLProcessorDocument.h"
#include "host_types.h"
#include "notification.h"
#include "platform/io.h"
#include "status_codes.h"
#include "window_messages.h"

namespace {

// Cascades are never deeper than this; a deeper chain is not followed.
constexpr int kMaxCascadeDepth = 8;

// The array size bounds the read, so a name that fills the field to its last byte without a NUL
// ends there.
std::u16string HostType(const Device* d) {
    return FieldText(d->m_szHostType, sizeof d->m_szHostType);
}

// The children of a record, in slot order.
template <class Fn>
void ForEachChild(const Device* d, Fn&& fn) {
    // A record without a slot array has no children and is passed over. Slots may have gaps: with
    // children in slots 0 and 2, fn runs for 0 and then 2, and the empty slot 1 does not end the
    // walk.
    if (!d->m_ppCascadedDevices) return;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
        if (Device* child = d->m_ppCascadedDevices[i]) fn(child);
}

bool IsCascadeRoot(const Device* d) {
    // Decides which roots are refreshed through the client and which have their children written.
    // The connection type of the root plays no part here, only its device type.
    return d->m_byDevType == DEVTYPE_CRADLE || d->m_byDevType == DEVTYPE_RS232;
}

bool Admitted(IXmlClient* client, const Device* d) {
    // Without a client there is no filter and every device passes. The client call answers 0 for
    // "admitted", hence the comparison with 0 rather than a plain truth test.
    return !client ||
           client->IsScannerTypeExcluded(d->m_strHostType, d->m_bRSMDataUnavailable) == 0;
}

void DateAndFirmware(XmlDocument& doc, const Device* d) {
    doc.Element(u"DoM", FieldText(d->m_szDoM, sizeof d->m_szDoM));
    doc.Element(u"firmware", FieldText(d->m_szFirmware, sizeof d->m_szFirmware));
}

// The elements every cascaded scanner shows.
void CascadedIdentity(XmlDocument& doc, const Device* d) {
    // The order is serial number before model number. IdentityGroup writes the two the other way
    // round, so the fragments cannot replace each other without changing the documents.
    ScannerId(doc, d);
    doc.Element(u"serialnumber", FieldText(d->m_szSerialNumber, SERIAL_NUMBER_SIZE));
    doc.Element(u"modelnumber", FieldText(d->m_szModelNumber, MODEL_NUMBER_SIZE));
    DateAndFirmware(doc, d);
}

// ---- GetScanners -------------------------------------------------------------------------

struct ScannerList {
    XmlDocument& doc;
    int32_t* ids;
    int16_t* count;
    // Index of the next free entry in ids. It rises together with *count, which the caller starts
    // at 0, so ids[0] to ids[*count - 1] are the scanners listed so far.
    std::size_t next = 0;

    // Called just before the scanner's element is started, which keeps ids in document order.
    // Entries are not taken back when a later write fails: after an error status, ids and *count
    // describe no document and must not be used.
    void Add(const Device* d) {
        ids[next++] = d->m_wScannerID;
        ++*count;
    }

    // Flat, depth first, each child typed with its parent's host type.
    void Cascade(const Device* parent, int depth) {
        // The children of a root are written at depth 0, so depths 0 to 7 give at most eight
        // levels below the root. The limit also ends the recursion should a chain of records ever
        // lead back to itself.
        if (depth >= kMaxCascadeDepth) return;
        ForEachChild(parent, [&](const Device* child) {
            // ForEachChild cannot be left early, so after a failed write each remaining child
            // returns here. Without this check the writes would do nothing, but ids would go on
            // filling.
            if (!doc.ok()) return;
            Add(child);
            doc.Start(u"scanner");
            doc.Attribute(u"type", HostType(parent));
            CascadedIdentity(doc, child);
            // The child's own type decides whether port and baud are shown, while the values come
            // from the parent, the record that holds the connection. Here SCANNER_TYPES_SSI_BT and
            // SCANNER_TYPES_SSI_IP children get them too, unlike roots of those types.
            const int32_t code = child->m_nScannerType;
            if (code == SCANNER_TYPES_SSI || code == SCANNER_TYPES_NIXMODB ||
                code == SCANNER_TYPES_SSI_BT || code == SCANNER_TYPES_SSI_IP) {
                doc.ElementNarrow(u"port", parent->m_strPort, parent->m_strPort.size());
                doc.Element(u"baud", static_cast<int64_t>(parent->m_nBaudRate));
            }
            // The element is closed before the grandchildren are written, which makes them
            // siblings in the list. TopologyChildren recurses before its End and so nests them.
            doc.End();
            Cascade(child, depth + 1);
        });
    }

    void Root(const Device* d) {
        Add(d);
        doc.Start(u"scanner");
        doc.Attribute(u"type", HostType(d));
        ScannerId(doc, d);
        doc.Element(u"serialnumber", FieldText(d->m_szSerialNumber, SERIAL_NUMBER_SIZE));
        // The scanner type picks one way to address the root: port and baud, Bluetooth address, IP
        // address, or GUID with VID and PID for all other types.
        switch (d->m_nScannerType) {
            case SCANNER_TYPES_SSI:
            case SCANNER_TYPES_NIXMODB:
                // Passing the text's own byte length as the limit means nothing is cut: UTF-8 text
                // never becomes more UTF-16 characters than it has bytes.
                doc.ElementNarrow(u"port", d->m_strPort, d->m_strPort.size());
                doc.Element(u"baud", static_cast<int64_t>(d->m_nBaudRate));
                break;
            case SCANNER_TYPES_SSI_BT:
                doc.ElementNarrow(u"bluetoothAddress", d->m_strBTAddress, d->m_strBTAddress.size());
                break;
            case SCANNER_TYPES_SSI_IP:
                doc.ElementNarrow(u"ipAddress", d->m_strIPAddress, d->m_strIPAddress.size());
                break;
            default:
                doc.Element(u"GUID", FieldText(d->m_szGUID, GUID_STRING_SIZE));
                doc.Element(u"VID", static_cast<int64_t>(d->m_wVID));
                doc.Element(u"PID", static_cast<int64_t>(d->m_wPID));
                break;
        }
        // Model, date and firmware are left out only when management data is unavailable and the
        // identity is not marked valid either. The element then ends after the address elements.
        if (!d->m_bRSMDataUnavailable || d->m_bIdentityValid) {
            doc.Element(u"modelnumber", FieldText(d->m_szModelNumber, MODEL_NUMBER_SIZE));
            DateAndFirmware(doc, d);
        }
        doc.End();
        // Stricter than the test above: a root whose identity is valid but whose management data
        // is unavailable shows its model and firmware, yet none of its children.
        if (IsCascadeRoot(d) && !d->m_bRSMDataUnavailable && d->m_nCascadedCount > 0) Cascade(d, 0);
    }
};

// ---- Topology ----------------------------------------------------------------------------

void TopologyChildren(XmlDocument& doc, const Device* parent, int depth) {
    // Same limit as in the scanner list: eight levels below the root. No ok() check is needed,
    // since this walk fills nothing but the document and writes after a failure do nothing.
    if (depth >= kMaxCascadeDepth) return;
    ForEachChild(parent, [&](const Device* child) {
        doc.Start(u"scanner");
        doc.Attribute(u"type", HostType(parent));
        CascadedIdentity(doc, child);
        // Runs before End, so the grandchildren land inside this child's element and the document
        // mirrors the cascade.
        TopologyChildren(doc, child, depth + 1);
        doc.End();
    });
}

// Walks the root list again for the scales, so the device-list lock must be held for the whole
// call, not just while d is looked up.
void Topology(XmlDocument& doc, const Device* d, IDeviceRegistry* devices) {
    doc.Start(u"scanner");
    doc.Attribute(u"type", HostType(d));
    ScannerId(doc, d);
    IdentityGroup(doc, d);
    doc.Element(u"VID", static_cast<int64_t>(d->m_wVID));
    doc.Element(u"PID", static_cast<int64_t>(d->m_wPID));
    DateAndFirmware(doc, d);
    // Unlike the scanner list, this does not ask whether management data is available: the
    // children of such a root are still shown.
    if (IsCascadeRoot(d) && d->m_nCascadedCount > 0) TopologyChildren(doc, d, 0);
    if (d->m_nScannerType == SCANNER_TYPES_IBMTT) {
        // The scales of the table-top scanner: same GUID.
        for (const Device* scale : devices->RootDevices()) {
            // Scales are roots of their own in the registry. Both topology operations skip them as
            // top-level elements, so this is the one place where a topology shows a scale, nested
            // in the scanner that shares its GUID.
            if (scale->m_nScannerType != SCANNER_TYPES_IBMSCALE || scale->m_strGUID != d->m_strGUID)
                continue;
            doc.Start(u"scanner");
            doc.Attribute(u"type", HostType(scale));
            CascadedIdentity(doc, scale);
            doc.End();
        }
    }
    doc.End();
}

// ---- Plug-and-play --------------------------------------------------------------------------

// A scanner element; pnp < 0 writes no pnp element. inner writes nested elements.
template <class Inner>
void PnPScanner(XmlDocument& doc, const Device* d, int pnp, Inner&& inner) {
    // inner runs between the element's own fields and its end tag, so whatever it writes is
    // nested. A pnp of 0 or 1 is written as an element; callers pass -1 to leave it out.
    doc.Start(u"scanner");
    doc.Attribute(u"type", HostType(d));
    ScannerId(doc, d);
    IdentityGroup(doc, d);
    if (pnp >= 0) doc.Element(u"pnp", static_cast<int64_t>(pnp));
    inner();
    doc.End();
}

void PnPCradle(XmlDocument& doc, const Device* d, int depth) {
    PnPScanner(doc, d, -1, [&] {
        // The check sits inside the element: a cradle at depth 8 is still written, only without
        // its children.
        if (depth >= kMaxCascadeDepth) return;
        ForEachChild(d, [&](const Device* child) {
            // Only children of type DEVTYPE_CRADLE are followed further. Any other child,
            // DEVTYPE_RS232 included, is written as a leaf even if it has children of its own.
            if (child->m_byDevType == DEVTYPE_CRADLE)
                PnPCradle(doc, child, depth + 1);
            else
                PnPScanner(doc, child, -1, [] {});
        });
    });
}

// Expects the ancestors outermost first and nests one per call. With ancestors A, B and a device C
// the result is A (pnp 0) holding B (pnp 0) holding C (pnp 1). With a count of 0 the device stands
// alone. Its pnp of 1 marks it as the subject of the event, for arrivals and removals alike.
void PnPPath(XmlDocument& doc, Device* const* ancestors, int32_t count, const Device* device) {
    if (count <= 0) {
        if (device) PnPScanner(doc, device, 1, [] {});
        return;
    }
    PnPScanner(doc, ancestors[0], 0, [&] { PnPPath(doc, ancestors + 1, count - 1, device); });
}

// The element name for a firmware event code. Null means the code has no element, and
// FirmwareEvent then writes nothing at all. An error shares the name sess_info with the document
// for an update cut short.
const char16_t* FirmwareElement(int32_t code) {
    switch (code) {
        case SCANNER_UF_SESS_START:
            return u"sess_start";
        case SCANNER_UF_DL_START:
            return u"dl_start";
        case SCANNER_UF_DL_PROGRESS:
            return u"dl_progress";
        case SCANNER_UF_DL_END:
            return u"dl_end";
        case SCANNER_UF_SESS_END:
            return u"sess_end";
        case SCANNER_UF_DL_ERROR:
            return u"sess_info";
        default:
            return nullptr;
    }
}

void FirmwareEvent(XmlDocument& doc, const Device* d, const EventDetail* detail) {
    const char16_t* element = detail ? FirmwareElement(detail->nCode) : nullptr;
    // Also covers a missing detail record, so detail can be read freely below. The document is
    // still completed, with an empty arg-xml.
    if (!element) return;
    doc.Start(element);
    IdentityGroup(doc, d);
    // nCount changes its meaning with the code: maxcount at session start, progress during a
    // download, size at its end. Session start always reports status 0, whatever nStatus holds.
    switch (detail->nCode) {
        case SCANNER_UF_SESS_START:
            doc.Element(u"maxcount", static_cast<int64_t>(detail->nCount));
            doc.Element(u"status", static_cast<int64_t>(0));
            break;
        case SCANNER_UF_DL_START:
            doc.Element(u"software_component", static_cast<int64_t>(detail->nComponent));
            doc.Element(u"status", static_cast<int64_t>(detail->nStatus));
            break;
        case SCANNER_UF_DL_PROGRESS:
            doc.Element(u"software_component", static_cast<int64_t>(detail->nComponent));
            doc.Element(u"progress", static_cast<int64_t>(detail->nCount));
            doc.Element(u"status", static_cast<int64_t>(detail->nStatus));
            break;
        case SCANNER_UF_DL_END:
            doc.Element(u"software_component", static_cast<int64_t>(detail->nComponent));
            doc.Element(u"size", static_cast<int64_t>(detail->nCount));
            doc.Element(u"status", static_cast<int64_t>(detail->nStatus));
            break;
        // Reached by SCANNER_UF_SESS_END and SCANNER_UF_DL_ERROR, since codes without an element
        // have already returned.
        default:
            doc.Element(u"status", static_cast<int64_t>(detail->nStatus));
            break;
    }
    doc.End();
}

void ImageEvent(XmlDocument& doc, const Device* d, const EventDetail* detail) {
    IdentityGroup(doc, d);
    if (!detail) return;
    if (detail->nCode == static_cast<int32_t>(WM_ISO15434)) {
        // Only the low byte names the channel, so 0x0103 counts as 3 and gives "serial". An
        // unlisted value such as 2 still writes the channel element, but empty.
        switch (detail->nComponent & 0xFF) {
            case 0:
                doc.Element(u"channel", u"usb_HID");
                break;
            case 1:
                doc.Element(u"channel", u"usb_BULK");
                break;
            case 3:
                doc.Element(u"channel", u"serial");
                break;
            default:
                doc.Element(u"channel", u"");
                break;
        }
    } else if (detail->nCode == static_cast<int32_t>(WM_XFERSTATUS)) {
        // The second count arrives in nStatus, so progress is read from there and not from nCount
        // as in firmware events. For any other message the document holds the identity alone.
        doc.Element(u"maxcount", static_cast<int64_t>(detail->nCount));
        doc.Element(u"progress", static_cast<int64_t>(detail->nStatus));
    }
}

// The scanner-type code of a host-type name, for GET_SCANNER_TYPE.
int32_t ScannerTypeCode(std::string_view name) {
    // Names are compared whole and with case: "SSI" does not match "SSI_BT", and "ssi" is not
    // found. A name outside the table gives 0.
    static constexpr struct {
        std::string_view name;
        int32_t code;
    } kCodes[] = {{"MERAK", 2},    {"USBIBMHID", 6}, {"USBOPOS", 13},
                  {"USBHIDKB", 8}, {"USBIBMTT", 9},  {"NIXMODB", 7},
                  {"SSI", 3},      {"SSI_BT", 11},   {"SSI_IP", 15}};
    for (const auto& c : kCodes)
        if (c.name == name) return c.code;
    return 0;
}

}  // namespace

// ---- Shared fragments ----------------------------------------------------------------------

void ScannerId(XmlDocument& doc, const Device* d) {
    doc.Element(u"scannerID", static_cast<int64_t>(d->m_wScannerID));
}

void IdentityGroup(XmlDocument& doc, const Device* d) {
    doc.Element(u"modelnumber", FieldText(d->m_szModelNumber, MODEL_NUMBER_SIZE));
    doc.Element(u"serialnumber", FieldText(d->m_szSerialNumber, SERIAL_NUMBER_SIZE));
    // Just one form of address is written, and the GUID flag is asked first: a Bluetooth or IP
    // scanner that has a GUID shows only the GUID.
    if (d->m_bHasGUID) {
        doc.Element(u"GUID", FieldText(d->m_szGUID, GUID_STRING_SIZE));
    } else if (d->m_nScannerType == SCANNER_TYPES_SSI_BT) {
        doc.ElementNarrow(u"bluetoothAddress", d->m_strBTAddress, 13);
    } else if (d->m_nScannerType == SCANNER_TYPES_SSI_IP) {
        doc.ElementNarrow(u"ipAddress", d->m_strIPAddress, 50);
    } else {
        // These limits cut, where the scanner list writes the port in full: "COM123" fits,
        // "COM1234" becomes "COM123". The baud rate goes through text to get a limit of seven
        // characters, enough for 115200.
        doc.ElementNarrow(u"port", d->m_strPort, 6);
        doc.ElementNarrow(u"baud", std::to_string(d->m_nBaudRate), 7);
    }
}

// ---- The operations ---------------------------------------------------------------------------

int32_t XMLProcessor::CreateOutXml_GetScanners(HGLOBAL block, std::string& out, int32_t* ids,
                                               int16_t* count, IXmlClient* client,
                                               IDeviceRegistry* devices) {
    if (!ids || !count || !devices) return ERROR_NULL_POINTER;
    if (client) {
        {
            // The inner block frees the registry before the wait below. SettleRefreshedTopology
            // must run without the lock, because the changes it waits for have to get into the
            // list that the lock guards.
            std::lock_guard registry(devices->DeviceListLock());
            for (Device* root : devices->RootDevices())
                if (IsCascadeRoot(root)) client->GetCascadScanners(root);
        }
        // What the refreshes changed is listed: the list is read once it is in.
        client->SettleRefreshedTopology();
    }
    // Registry first, then writer lock: every operation keeps this order, and taking them the
    // other way round could deadlock. Both are held until the text is handed back, so no record
    // can change halfway through the document.
    std::lock_guard registry(devices->DeviceListLock());
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    ScannerList list{doc, ids, count};
    doc.Start(u"scanners");
    for (const Device* root : devices->RootDevices()) {
        // Stops the walk after a failed write, so no further ids are added. HandBack then reports
        // the failure.
        if (!doc.ok()) break;
        // The client's filter is applied to roots only. Cascaded scanners are listed or left out
        // together with their root.
        if (Admitted(client, root)) list.Root(root);
    }
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_DeviceTopology(HGLOBAL block, std::string& out,
                                                  IXmlClient* client, IDeviceRegistry* devices) {
    if (!devices) return ERROR_NULL_POINTER;
    // The registry lock is already held by the caller, which gives the same order as in
    // CreateOutXml_GetScanners.
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    for (const Device* root : devices->RootDevices()) {
        if (!doc.ok()) break;
        if (root->m_nScannerType != SCANNER_TYPES_IBMSCALE && Admitted(client, root))
            Topology(doc, root, devices);
    }
    doc.End();
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_GetDeviceTopology(HGLOBAL block, std::string& out, int32_t id,
                                                     IXmlClient* client, IDeviceRegistry* devices) {
    if (!devices) return ERROR_NULL_POINTER;
    // Compares roots only, so the id of a cascaded scanner is not found. Both calls are made under
    // the device-list lock, and the pointer found by the first is not used after that lock is
    // released.
    auto findRoot = [&]() -> Device* {
        for (Device* d : devices->RootDevices())
            if (d->m_wScannerID == id) return d;
        return nullptr;
    };
    if (client) {
        bool refreshed = false;
        {
            std::lock_guard registry(devices->DeviceListLock());
            Device* root = findRoot();
            // Every root the scanner list refreshes, a Bluetooth cradle (DEVTYPE_RS232)
            // among them: a leave its plug-in has not taken in yet (still in its queue, or
            // not yet read off the link) is then not in the answer. One whose firmware is
            // being updated is not refreshed: the answer waits for the changes posted.
            if (root && IsCascadeRoot(root) && root->m_bIsFWUpdateInProgress == 0) {
                // Only asks for the refresh; the sending and the wait follow in
                // SettleRefreshedTopology. The flag carries that choice out of the locked block.
                client->GetCascadScanners(root);
                refreshed = true;
            }
        }
        // The refresh and the wait for what it found run with the registry free: the
        // window and the plug-and-play thread take it meanwhile. Without a refresh the
        // answer still holds every change the plug-in reported before the call.
        if (refreshed)
            client->SettleRefreshedTopology();
        else
            client->SettleDeviceChanges();
    }
    std::lock_guard registry(devices->DeviceListLock());
    // The scanner may have left and come back during the refresh: it is found again.
    Device* root = findRoot();
    VX_LOG_DEBUG("CreateOutXml_GetDeviceTopology: Waiting Completed. bDevFound = {}", root ? 1 : 0);
    if (!root) {
        VX_LOG_DEBUG(
            "CreateOutXml_GetDeviceTopology: Device has removed while we were waiting. XML has "
            "not created");
        return ERROR_NULL_POINTER;
    }
    VX_LOG_DEBUG("CreateOutXml_GetDeviceTopology: All good. Creating XML started");
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    // A scale, or a root the client's filter excludes, gives a complete document with an empty
    // scanners element and no error status.
    if (root->m_nScannerType != SCANNER_TYPES_IBMSCALE && Admitted(client, root))
        Topology(doc, root, devices);
    doc.End();
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_ScannerType(HGLOBAL block, std::string& out, Device* device) {
    if (!device) return ERROR_NULL_POINTER;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    ScannerId(doc, device);
    doc.Start(u"arg-xml");
    // The code is looked up from the host-type name in the record, not from m_nScannerType. A name
    // without a code is reported as 0, not as an error.
    doc.Element(u"arg-int", static_cast<int64_t>(ScannerTypeCode(
                                FixedText(device->m_szHostType, sizeof device->m_szHostType))));
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_CascadedDeviceCount(HGLOBAL block, std::string& out,
                                                       Device* device) {
    if (!device) return ERROR_NULL_POINTER;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    ScannerId(doc, device);
    doc.Start(u"arg-xml");
    // The count stored in the record, not a count of filled slots. A device without a cascade
    // answers too.
    doc.Element(u"arg-int", static_cast<int64_t>(device->m_nCascadedCount));
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_Event(HGLOBAL block, std::string& out, int32_t kind,
                                         Device* device, const EventDetail* detail) {
    // The two replies describe the service, so they need no device and carry no scannerID. All
    // other kinds return -1 without one, before any lock is taken.
    const bool reply = kind == XML_EVENT_VERSION || kind == XML_EVENT_LAST_SCANNER_ID;
    if (!reply && !device) return -1;
    std::string version;
    if (kind == XML_EVENT_VERSION) {
        char path[MAX_PATH] = {};
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        // A length of 0 means the call failed, and MAX_PATH means the path was cut, so neither is
        // used. The fixed text below then stands in, as it does for a file without a version. This
        // runs before the writer lock, so reading the file holds up no other document.
        if (n > 0 && n < MAX_PATH) version = GetVersionText(path);
        if (version.empty()) version = "01.02.00";
    }
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    if (!reply) ScannerId(doc, device);
    doc.Start(u"arg-xml");
    switch (kind) {
        case XML_EVENT_VERSION:
            doc.ElementNarrow(u"arg-string", version, version.size());
            break;
        case XML_EVENT_LAST_SCANNER_ID:
            // Without a detail record the reply is 0.
            doc.Element(u"arg-int", static_cast<int64_t>(detail ? detail->nCode : 0));
            break;
        case XML_EVENT_FW_NO_DEVICE:
            doc.Start(u"sess_info");
            IdentityGroup(doc, device);
            doc.Element(u"status", static_cast<int64_t>(FW_FAILED_NULL_DEV_HANDLE));
            doc.End();
            break;
        case XML_EVENT_FIRMWARE:
            FirmwareEvent(doc, device, detail);
            break;
        case XML_EVENT_VIDEO:
        case XML_EVENT_NOTIFICATION:
            IdentityGroup(doc, device);
            break;
        case XML_EVENT_IMAGE:
            ImageEvent(doc, device, detail);
            break;
        // An unknown kind is not refused: the document has the scannerID and an empty arg-xml.
        default:
            break;
    }
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_PnP(HGLOBAL block, std::string& out, int32_t grouping,
                                       int32_t status, Device* device, Device* second) {
    if (!device) return -1;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t code = doc.Begin()) return code;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    switch (grouping) {
        case PNP_CASCADED_ONLY:
            // Here device is the parent, shown with pnp 0, and second is the scanner that came or
            // went, nested with pnp 1. The other groupings do not read second and write no pnp
            // element.
            PnPScanner(doc, device, 0, [&] {
                if (second) PnPScanner(doc, second, 1, [] {});
            });
            break;
        case PNP_CRADLE_ONLY:
        case PNP_DIRECT_ONLY:
            PnPScanner(doc, device, -1, [] {});
            break;
        case PNP_CRADLE_WITH_CASCADED:
            PnPCradle(doc, device, 0);
            break;
        default:
            break;
    }
    doc.End();
    // Written after scanners is closed, so it applies to the event as a whole and is present even
    // when the grouping is unknown and the list is empty.
    doc.Element(u"status", static_cast<int64_t>(status));
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_PnPPath(HGLOBAL block, std::string& out,
                                           Device* const* ancestors, int32_t ancestorCount,
                                           int32_t status, Device* device) {
    // A null ancestors pointer is allowed as long as the count is 0 or less, because PnPPath then
    // never reads it.
    if (!device || (ancestorCount > 0 && !ancestors)) return -1;
    // Bounds the recursion in PnPPath. The outermost ancestors are kept: of ten, entries 0 to 7
    // are written and the device is nested directly in entry 7.
    if (ancestorCount > kMaxCascadeDepth) ancestorCount = kMaxCascadeDepth;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t code = doc.Begin()) return code;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    PnPPath(doc, ancestors, ancestorCount, device);
    doc.End();
    doc.Element(u"status", static_cast<int64_t>(status));
    doc.End();
    doc.End();
    return doc.HandBack(out);
}
