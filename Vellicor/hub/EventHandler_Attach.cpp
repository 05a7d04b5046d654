// Device attach and detach: the plug-ins' WM_DEVICE_NOTIFICATION blocks become Device
// records of the registry (a directly attached scanner, a cradle or serial-port root with
// its cascade, or one scanner joining or leaving a cascade), removed scanners are parked
// in the backup list so that they keep their ids, and a new record retires the listed
// records it duplicates. Every path frees the block with its cascade arrays.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "CommLib.h"
#include "EventHandler.h"
#include "Logging.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "window_messages.h"

namespace {

// Text of a fixed field of a plug-in record, cut to the field.
template <std::size_t N>
std::string_view Field(const char (&field)[N]) {
    // The view points into the record's own bytes, so it ends with the block: whatever must
    // outlive FreeNotification has to be copied first. strnlen stops at the field's size, so a
    // 16-byte field with no terminator yields 16 characters and reads nothing beyond them.
    return std::string_view(field, strnlen(field, N));
}

void FreeNotification(PnPDeviceInfo* block) {
    ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
}

// Fills the four identity fields together. Whether a record's identity can be used is the caller's
// decision, made from bRSMDataUnavailable before the call where it matters.
void SetIdentity(Device& device, const PnPDeviceInfo& record) {
    device.SetSerialNumber(Field(record.SerialNumber));
    device.SetModelNumber(Field(record.ModelNumber));
    device.SetDoM(Field(record.DoM));
    device.SetFirmware(Field(record.Firmware));
}

// Unlinks child from parent's children; later entries move down one place.
bool RemoveChild(Device* parent, const Device* child) {
    // A false result means that nothing was changed. The child itself is not destroyed here, so
    // the caller must already have an owner for it, such as the backup list or a unique_ptr.
    if (parent == nullptr || parent->m_ppCascadedDevices == nullptr) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (parent->m_ppCascadedDevices[i] != child) continue;
        // With children A, B, C in slots 0 to 2, removing B copies C into slot 1 and the empty
        // slot 3 over slot 2, so the entries stay packed from the front.
        for (int32_t j = i; j + 1 < MAX_CASCADED_DEVICES; ++j)
            parent->m_ppCascadedDevices[j] = parent->m_ppCascadedDevices[j + 1];
        // The shift copies the last slot down but does not empty it. Without this line a full
        // array would list its last child twice.
        parent->m_ppCascadedDevices[MAX_CASCADED_DEVICES - 1] = nullptr;
        parent->m_nCascadedCount = std::max(parent->m_nCascadedCount - 1, 0);
        return true;
    }
    return false;
}

// Looks at the slots themselves rather than at m_nCascadedCount, so the answer does not depend on
// the count being kept in step.
bool HasChildren(const Device* device) {
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
        if (device->GetCascadedDevice(i) != nullptr) return true;
    return false;
}

}  // namespace

void CEventHandler::ClearAllMemory(PnPDeviceInfo* block) {
    ReleaseCascadeArrays(block);
}

// ---- Attach -------------------------------------------------------------------------------

bool CEventHandler::AttachDevice(PnPDeviceInfo* block, uint64_t hDevice) {
    // True is returned once an attach event has been handed to SendPnPEvent. False covers a
    // refused block, but also a record that was registered and whose document came out empty.
    if (block == nullptr) return false;
    std::unique_lock lock(m_crsDeviceList);
    // The record belongs to this pointer until the root list or a parent takes it over, so the
    // refusals on the way down need no cleanup of their own for it.
    auto device = std::make_unique<Device>();
    device->m_hDevice = hDevice;

    // Zero stands for a block that fits no known shape and is dropped. For a cradle, a topology
    // change with a count of 1 is a single joining scanner; a plain attach with a count of 0 is a
    // bare cradle; a count of 3 with no cascade array stays at zero.
    int32_t grouping = 0;
    const uint8_t type = block->byDevType;
    if (type == DEVTYPE_CRADLE || type == DEVTYPE_RS232) {
        if (block->bIsTopologyChange != 0)
            grouping = block->nDeviceCount == 1 ? PNP_CASCADED_ONLY : 0;
        else if (block->nDeviceCount == 0)
            grouping = PNP_CRADLE_ONLY;
        else if (block->nDeviceCount > 0 && block->pCascadedDevices != nullptr)
            grouping = PNP_CRADLE_WITH_CASCADED;
    } else if (type == DEVTYPE_DIRECT) {
        grouping = PNP_DIRECT_ONLY;
    }
    // Common exit for refusals: the list's lock is given up before the block is freed, and the
    // false result lets callers write "return drop()".
    auto drop = [&] {
        lock.unlock();
        FreeNotification(block);
        return false;
    };
    if (grouping == 0) return drop();

    // These values describe the block's own scanner. When a single scanner joins a cascade they
    // are overwritten further down with those of its slot, because there the block describes the
    // parent.
    SetHostTypeName(block->nScannerType, device.get());
    device->m_nScannerType = block->nScannerType;
    device->m_byDevType = block->byDevType;
    device->m_bRSMDataUnavailable = block->bRSMDataUnavailable;
    device->m_bSerialRoot = 0;
    Device* parent = nullptr;

    if (grouping == PNP_DIRECT_ONLY) {
        // A direct scanner's identity is also taken when management data is unavailable, provided
        // the block marks the identity itself as valid. The root branches below look at
        // bRSMDataUnavailable alone.
        if (block->bRSMDataUnavailable == 0 || block->bIdentityValid != 0)
            SetIdentity(*device, *block);
        device->m_bIdentityValid = block->bIdentityValid;
        device->m_wVID = block->wVID;
        device->m_wPID = block->wPID;
        // Bluetooth and IP scanners are known by their address and flagged as having no GUID.
        // Other direct scanners store the block's GUID, which RemoveDuplicates later compares with
        // the listed roots.
        if (block->nScannerType == SCANNER_TYPES_SSI_BT) {
            device->SetBTAddress(Field(block->BTAddress));
            device->m_bHasGUID = 0;
        } else if (block->nScannerType == SCANNER_TYPES_SSI_IP) {
            device->SetIPAddress(Field(block->IPAddress));
            device->m_bHasGUID = 0;
        } else {
            device->SetGUID(Field(block->GUID));
        }
        device->m_nParentID = PARENT_ID_ROOT;
    } else if (grouping != PNP_CASCADED_ONLY && type == DEVTYPE_CRADLE) {
        VX_LOG_INFO("+++++ Received a Attach event GUID = {} ", Field(block->GUID));
        // Without management data the identity fields are left unset, and the cradle is then
        // matched against the listed roots by its GUID.
        if (block->bRSMDataUnavailable == 0) SetIdentity(*device, *block);
        device->SetGUID(Field(block->GUID));
        device->m_wVID = block->wVID;
        device->m_wPID = block->wPID;
        device->m_nParentID = PARENT_ID_CASCADE_ROOT;
    } else if (grouping != PNP_CASCADED_ONLY) {
        VX_LOG_INFO("+++++ Received a Attach event PORT = {} ", block->nComPort);
        if (block->bRSMDataUnavailable == 0) SetIdentity(*device, *block);
        device->m_strBTAddress = Field(block->BTAddress);
        device->m_strIPAddress = Field(block->IPAddress);
        // A block with nComPort 5 gives the port name "COM5".
        device->m_strPort = "COM" + std::to_string(block->nComPort);
        device->m_nBaudRate = block->nBaudRate;
        device->m_bHasGUID = 0;
        device->m_nParentID = PARENT_ID_CASCADE_ROOT;
    } else {
        // One scanner joined the cascade of the block's scanner: the first slot.
        if (block->pCascadedDevices == nullptr) return drop();
        const PnPDeviceInfo& slot = block->pCascadedDevices[0];
        // The serial number is what duplicate search and a later detach use to find a cascaded
        // scanner, so a child without one is not entered.
        if (Field(slot.SerialNumber).empty()) {
            VX_LOG_WARN(
                "Received a topology change message. Child serial number is unknown. So ignore "
                "this.");
            return drop();
        }
        VX_LOG_INFO("Received a topology change message parent S/N = {} child S/N = {}",
                    Field(block->SerialNumber), Field(slot.SerialNumber));
        if (slot.bRSMDataUnavailable == 0) SetIdentity(*device, slot);
        SetHostTypeName(slot.nScannerType, device.get());
        device->m_nScannerType = slot.nScannerType;
        device->m_byDevType = slot.byDevType;
        device->m_bRSMDataUnavailable = slot.bRSMDataUnavailable;
        device->m_nParentID = PARENT_ID_ROOT;
        // Runs before the parent is looked up and the child linked. A scanner moved from one
        // cradle to another thus leaves its old cascade first, and one returning to a full cascade
        // frees its own slot before asking for one.
        RemoveDuplicates(device.get());

        // Tries the cascade roots in turn. The path array and m_pParentDevice are members shared
        // with FindCascadedParent and with the detach code, so they are set up afresh for each
        // root and used under the list's lock.
        for (Device* root : m_lstDevices) {
            if (root->m_byDevType != DEVTYPE_CRADLE && root->m_byDevType != DEVTYPE_RS232) continue;
            m_apDevicePath[0] = root;
            m_nDevicePathDepth = 1;
            m_pParentDevice = root;
            // A result of zero adds the parent found to the end of the path, as long as there is
            // room. The path goes from the root to the parent; the new scanner itself is passed
            // separately to the path document.
            if (FindCascadedParent(root, block) == 0 &&
                m_nDevicePathDepth < static_cast<int32_t>(MAX_SEARCH_DEPTH))
                m_apDevicePath[m_nDevicePathDepth++] = m_pParentDevice;
            // The serial number decides, whatever the search returned. This also covers the case
            // where the root itself is the scanner named by the block, since m_pParentDevice was
            // set to the root beforehand.
            if (Field(block->SerialNumber) == m_pParentDevice->m_szSerialNumber) {
                parent = m_pParentDevice;
                break;
            }
        }
        if (parent == nullptr) return drop();
        // A cascade holds eight scanners at most; a ninth is refused.
        if (!parent->AddCascadedDevice(device.get())) {
            VX_LOG_ERROR("Cascade of scanner {} is full; the scanner S/N = {} is not added",
                         parent->m_wScannerID, device->m_szSerialNumber);
            return drop();
        }
        // Replaces the provisional PARENT_ID_ROOT, now that the parent is known. The new child
        // also takes over the parent's lock, lock owner and firmware update state, so it joins a
        // claimed cascade as claimed.
        device->m_nParentID = static_cast<int16_t>(parent->m_wScannerID);
        device->m_bIsLocked = parent->m_bIsLocked;
        device->m_bIsFWUpdateLocked = parent->m_bIsFWUpdateLocked;
        device->m_pLockOwner = parent->m_pLockOwner;
        device->m_bIsFWUpdateInProgress = parent->m_bIsFWUpdateInProgress;
    }
    // The single-scanner case has already done this before linking. Doing it again here could
    // match the new record against itself, as it now sits in its parent's cascade.
    if (grouping != PNP_CASCADED_ONLY) RemoveDuplicates(device.get());

    Device* record = device.get();
    // A joining scanner is already linked to its parent at this point. If no id can be given it
    // must be unlinked first, because the unique_ptr destroys it on return and the parent would
    // keep a dangling pointer.
    if (!AssignDeviceId(&record)) {
        if (parent != nullptr) RemoveChild(parent, device.get());
        return drop();
    }
    // Has to follow the id assignment: each child stores its parent's scanner id as m_nParentID.
    if (grouping == PNP_CRADLE_WITH_CASCADED) AttachCascadedDevices(record, block, hDevice);

    // The document is built while the lock is still held, since it reads the records and the
    // shared path array. The argument 1 marks an arrival; the detach documents pass 0.
    std::string document;
    if (grouping == PNP_CASCADED_ONLY) {
        device.release();  // held by its parent
        CreateOutXml_PnPPathDocument(document, m_apDevicePath, m_nDevicePathDepth, 1, record);
    } else {
        // From here the root list holds the record, and the code goes on through the plain
        // pointer.
        AppendRootDevice(device.release());
        CreateOutXml_PnPDocument(document, grouping, 1, record, nullptr);
    }
    // Copies taken under the lock. Once it is released another thread may change or park the
    // record, so the event is sent from these locals alone.
    const std::string hostType = record->m_szHostType;
    const uint8_t noManagement = record->m_bRSMDataUnavailable;
    lock.unlock();
    FreeNotification(block);
    if (document.empty()) return false;
    SendPnPEvent(SCANNER_ATTACHED, std::move(document), hostType, noManagement, 0, std::string());
    return true;
}

// Builds the children of one record from its slots and calls itself for cradles among them. The
// parent must already have its scanner id, and the caller holds the list's lock.
void CEventHandler::AttachCascadedDevices(Device* parent, const PnPDeviceInfo* record,
                                          uint64_t hDevice, int depth) {
    if (parent == nullptr || record == nullptr || record->bHasCascadedDevices == 0 ||
        record->pCascadedDevices == nullptr)
        return;
    // Bounds the recursion, so a block nested too deeply loses its lower levels while the levels
    // above stay registered.
    if (depth >= static_cast<int>(MAX_SEARCH_DEPTH) - 1) {
        VX_LOG_WARN("Cascaded devices deeper than {} levels are ignored", MAX_SEARCH_DEPTH);
        return;
    }
    parent->AllocateCascadeArray();
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        const PnPDeviceInfo& slot = record->pCascadedDevices[i];
        // Occupied slots may have gaps between them, so an empty one is skipped and does not end
        // the loop.
        if (slot.bPresent != 1) continue;
        auto child = std::make_unique<Device>();
        child->m_hDevice = hDevice;
        SetIdentity(*child, slot);
        SetHostTypeName(slot.nScannerType, child.get());
        child->m_bRSMDataUnavailable = slot.bRSMDataUnavailable;
        child->m_byDevType = slot.byDevType;
        child->m_nScannerType = slot.nScannerType;
        child->m_nParentID = static_cast<int16_t>(parent->m_wScannerID);
        Device* placed = child.get();
        // The id comes first, then the place in the parent. If either is refused the loop goes on
        // with the next slot, so one rejected scanner does not cost the others their entry.
        if (!AssignDeviceId(&placed) || !parent->AddCascadedDevice(placed)) continue;
        child.release();
        VX_LOG_INFO("Cascaded device ID = {} S/N = {} inserterd to Scanner S/N {}",
                    placed->m_wScannerID, placed->m_szSerialNumber, parent->m_szSerialNumber);
        // Only a slot of cradle type is followed downwards, with its own slot record as the source
        // and the child just placed as the parent.
        if (slot.byDevType == DEVTYPE_CRADLE) {
            VX_LOG_INFO("Cascaded device is a cradle type one. Finding cascaded devices again");
            AttachCascadedDevices(placed, &slot, hDevice, depth + 1);
        }
    }
}

// ---- Detach -------------------------------------------------------------------------------

bool CEventHandler::DetachDevice(PnPDeviceInfo* block, uint64_t hDevice) {
    // True means the removal was carried out, even if its document was empty and no event went
    // out. False means a null block, an unknown handle, or a topology change whose child could not
    // be found.
    if (block == nullptr) return false;
    std::unique_lock lock(m_crsDeviceList);
    Device* root = nullptr;
    // Only roots are searched. Cascaded scanners are created with the same handle as their root,
    // so the handle leads to the root and the block's contents tell whether a child is meant.
    for (Device* d : m_lstDevices) {
        if (d->m_hDevice == hDevice) {
            root = d;
            break;
        }
    }
    auto fail = [&] {
        lock.unlock();
        FreeNotification(block);
        return false;
    };
    if (root == nullptr) return fail();

    std::string document;
    std::string firmwareDocument;
    uint8_t firmwareFlag = 0;
    // Defaults for the removal of a root. The topology branch replaces both with the values of the
    // child that left.
    std::string hostType = root->m_szHostType;
    uint8_t noManagement = root->m_bRSMDataUnavailable;
    bool directPause = false;
    // The firmware document of an update cut short by the removal.
    auto firmwareCutShort = [&](Device* device) {
        // The flag is set only when the document was really produced, so the event carries either
        // both or neither.
        if (device->m_bIsFWUpdateInProgress == 0) return;
        CreateOutXml_EventDocument(firmwareDocument, XML_EVENT_FW_NO_DEVICE, device, nullptr);
        if (!firmwareDocument.empty()) firmwareFlag = device->m_bIsFWUpdateInProgress;
    };
    // Takes a root out of the registry and the root list but keeps the record alive in the backup
    // list. Cascaded children are not in the root list, so they are parked separately.
    auto park = [&](Device* device) {
        g_DeviceList.Remove(device);
        m_lstDevices.remove(device);
        m_lstBackup.push_back(device);
    };

    const bool cascadeRoot =
        root->m_byDevType == DEVTYPE_CRADLE || root->m_byDevType == DEVTYPE_RS232;
    // A count of 1 in a topology change means that one child left: the root stays listed and only
    // the child is parked.
    if (cascadeRoot && block->bIsTopologyChange != 0 && block->nDeviceCount == 1) {
        if (block->pCascadedDevices == nullptr) return fail();
        const PnPDeviceInfo& slot = block->pCascadedDevices[0];
        m_apDevicePath[0] = root;
        m_nDevicePathDepth = 1;
        m_pParentDevice = root;
        if (FindCascadedParent(root, block) == 0 &&
            m_nDevicePathDepth < static_cast<int32_t>(MAX_SEARCH_DEPTH))
            m_apDevicePath[m_nDevicePathDepth++] = m_pParentDevice;
        Device* parent = m_pParentDevice;
        VX_LOG_INFO("Received a topology change message parent S/N = {} child S/N = {}",
                    Field(block->SerialNumber), Field(slot.SerialNumber));
        Device* child = nullptr;
        for (int32_t i = 0; i < MAX_CASCADED_DEVICES && child == nullptr; ++i) {
            Device* c = parent->GetCascadedDevice(i);
            // Serial number and model must both match, and only the direct children of the parent
            // found are compared.
            if (c != nullptr && Field(slot.SerialNumber) == c->m_szSerialNumber &&
                Field(slot.ModelNumber) == c->m_szModelNumber)
                child = c;
        }
        if (child == nullptr) return fail();
        if (slot.bFWUpdateInterrupted != 0) {
            VX_LOG_INFO("Firmware update is in progress for the detached device.");
            // Must come before the root's update state is reset, as it reads the child's
            // in-progress flag to decide whether a firmware document is due.
            firmwareCutShort(child);
            VX_LOG_INFO("Setting Firmware Update in progress to FALSE");
            root->SetFWUpdateInProgress(0);
            // The lock is released only when it goes together with a firmware lock. A root locked
            // for another purpose keeps its lock and owner.
            if (root->m_bIsLocked != 0 && root->m_bIsFWUpdateLocked != 0) {
                root->SetFWUpdateLocked(0);
                root->SetLocked(0);
                root->SetLockOwner(nullptr);
            }
        }
        // Written before the child is marked as parked and unlinked, so the document is made from
        // the place it still holds.
        CreateOutXml_PnPPathDocument(document, m_apDevicePath, m_nDevicePathDepth, 0, child);
        hostType = child->m_szHostType;
        noManagement = child->m_bRSMDataUnavailable;
        child->m_hDevice = 0;
        child->m_nParentID = PARENT_ID_PARKED;
        VX_LOG_INFO("Pushing Scanner ID {} to backup list S/N = {} Model = {}", child->m_wScannerID,
                    child->m_szSerialNumber, child->m_szModelNumber);
        m_lstBackup.push_back(child);
        // Unlinks without freeing; the backup list has taken the child over one line earlier.
        RemoveChild(parent, child);
    } else if (root->m_byDevType == DEVTYPE_CRADLE && block->bIsTopologyChange == 0) {
        VX_LOG_INFO("Received a Detach event GUID = {} ", Field(block->GUID));
        firmwareCutShort(root);
        if (!HasChildren(root)) {
            VX_LOG_INFO("Removed device doesnt have child scanners");
            CreateOutXml_PnPDocument(document, PNP_CRADLE_ONLY, 0, root, nullptr);
        } else {
            VX_LOG_INFO("Removed device has child scanners");
            CreateOutXml_PnPDocument(document, PNP_CRADLE_WITH_CASCADED, 0, root, nullptr);
            // Follows the document, which needs the children still attached: this call empties the
            // cascade.
            BackUpAndClearDevice(root);
        }
        VX_LOG_INFO("Adding GUID: {} to backup list", root->m_strGUID);
        park(root);
    } else {
        // Direct scanners and serial-port roots being removed end up here; for a root with a
        // cascade, the children are parked after the document is written.
        firmwareCutShort(root);
        CreateOutXml_PnPDocument(document, PNP_DIRECT_ONLY, 0, root, nullptr);
        // Its cascaded scanners are parked on their own, before it, so that each keeps its
        // id for its return: inside the root they would go with it when it matches again,
        // and every reconnect would spend new ids until none were left.
        if (HasChildren(root)) BackUpAndClearDevice(root);
        park(root);
        directPause = true;
    }
    lock.unlock();
    // The pause after a direct scanner's removal, with the list free: the window takes the
    // list's lock for every decode. A pause of its own, waiting on nobody: not timed.
    if (directPause) {
        const plat::UntimedHandling pause;
        Sleep(50);
    }
    if (!document.empty())
        SendPnPEvent(SCANNER_DETTACHED, std::move(document), hostType, noManagement, firmwareFlag,
                     std::move(firmwareDocument));
    FreeNotification(block);
    return true;
}

// Parks everything below the device, deepest level first, and leaves the device itself to the
// caller. The result is true in every case, including null.
bool CEventHandler::BackUpAndClearDevice(Device* device) {
    if (device == nullptr) return true;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = device->GetCascadedDevice(i);
        if (child == nullptr) continue;
        // Has to run before the child is parked: it empties the child's own cascade, so a parked
        // record holds no children and each of them is an entry of its own.
        BackUpAndClearDevice(child);
        child->m_hDevice = 0;
        child->m_nParentID = PARENT_ID_PARKED;
        VX_LOG_INFO("Pushing Scanner ID {} to backup list S/N = {} Model = {}", child->m_wScannerID,
                    child->m_szSerialNumber, child->m_szModelNumber);
        m_lstBackup.push_back(child);
        child->m_nCascadedCount = 0;
    }
    // Frees just the array of pointers; the Device records live on in the backup list. For a
    // device without an array this is a delete of null, which does nothing.
    delete[] device->m_ppCascadedDevices;
    device->m_ppCascadedDevices = nullptr;
    device->m_nCascadedCount = 0;
    return true;
}

// ---- Duplicates ---------------------------------------------------------------------------

void CEventHandler::RemoveDuplicates(Device* device) {
    // Called with the list's lock held and before the new record is linked anywhere. A root is
    // matched by GUID, a cascaded scanner by serial number and model.
    VX_LOG_INFO("Remove Duplicates: Started");
    const std::list<Device*> roots = m_lstDevices;  // the walk may park roots
    for (Device* listed : roots) {
        if (listed == nullptr) continue;
        VX_LOG_INFO("Remove Duplicates: GUID in the device list = {}", listed->m_strGUID);
        // An empty GUID must not count as a match, or a new record without one would retire the
        // first listed root that has none either.
        if (device->m_szGUID[0] != '\0' && listed->m_strGUID == device->m_szGUID) {
            VX_LOG_INFO("Remove Duplicates: GUID match found in device list");
            std::string document;
            if (!HasChildren(listed)) {
                VX_LOG_INFO("Remove Duplicates: Removed device doesnt have child scanners");
                CreateOutXml_PnPDocument(document, PNP_CRADLE_ONLY, 0, listed, nullptr);
            } else {
                VX_LOG_INFO("Remove Duplicates: Removed device has child scanners");
                CreateOutXml_PnPDocument(document, PNP_CRADLE_WITH_CASCADED, 0, listed, nullptr);
                BackUpAndClearDevice(listed);
            }
            // Sent before the record moves to the backup list, with the host type and management
            // flag of the old root rather than of the new record.
            if (!document.empty())
                SendPnPEvent(SCANNER_DETTACHED, std::move(document), listed->m_szHostType,
                             listed->m_bRSMDataUnavailable, 0, std::string());
            VX_LOG_INFO("Remove Duplicates: Adding GUID: {} to backup list", listed->m_strGUID);
            g_DeviceList.Remove(listed);
            m_lstDevices.remove(listed);
            m_lstBackup.push_back(listed);
            // One root at most is retired by GUID. Its children have just been parked along with
            // it, and the roots after it are not looked at.
            break;
        }
        // Without both model and serial number a cascaded duplicate cannot be told apart, so only
        // the GUID test applies to such a record.
        if (device->m_szModelNumber[0] == '\0' || device->m_szSerialNumber[0] == '\0') continue;
        m_apDuplicatePath[0] = listed;
        m_nDuplicatePathDepth = 1;
        // Cleared for every root, so a result left from the previous one cannot be taken for a
        // match in this one.
        m_pDuplicateParent = nullptr;
        m_nDuplicateIndex = -1;
        if (FindCascadedDuplicates(listed, device) != 0 || m_pDuplicateParent == nullptr) {
            VX_LOG_INFO("Remove Duplicates: No duplicates in cascaded layers");
            continue;
        }
        Device* duplicate = m_pDuplicateParent->GetCascadedDevice(m_nDuplicateIndex);
        if (duplicate == nullptr) continue;
        std::string document;
        CreateOutXml_PnPPathDocument(document, m_apDuplicatePath, m_nDuplicatePathDepth, 0, device);
        VX_LOG_INFO("Remove Duplicates: Pushing Scanner ID {} to backup list S/N = {} Model = {}",
                    duplicate->m_wScannerID, duplicate->m_szSerialNumber,
                    duplicate->m_szModelNumber);
        duplicate->m_hDevice = 0;
        duplicate->m_nParentID = PARENT_ID_PARKED;
        m_lstBackup.push_back(duplicate);
        // The parent and index found by the search remain valid until this call, which moves the
        // later children down one slot.
        RemoveChild(m_pDuplicateParent, duplicate);
        // An empty document also skips the command to the plug-in below; the duplicate has been
        // parked by then in any case.
        if (document.empty()) continue;
        SendPnPEvent(SCANNER_DETTACHED, std::move(document), device->m_szHostType,
                     device->m_bRSMDataUnavailable, 0, std::string());
        VX_LOG_INFO("Remove Duplicates: Sending DETACHE_DEVICE_RESPONSE for S/N = {}",
                    device->m_szSerialNumber);
        // The library is chosen by the root's host type because the command goes out on the root's
        // handle; the cascaded scanner is named by the serial number in the response block.
        CommLib* lib = FindCommLib(listed->m_szHostType, false);
        if (lib == nullptr || lib->m_pfnSendCommand == nullptr) continue;
        auto request = std::make_unique<CommandRequest>();
        // Both blocks are cleared so that the plug-in finds zeros in the fields not filled in
        // here.
        std::memset(request.get(), 0, sizeof(CommandRequest));
        request->nOpcode = DETACHE_DEVICE_RESPONSE;
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0, sizeof(CommandResponse));
        CopyFixedString(response->Identity.SerialNumber, device->m_szSerialNumber);
        lib->m_pfnSendCommand(listed->m_hDevice, request.get(), response.get());
    }
    VX_LOG_INFO("Remove Duplicates: Completed");
}
