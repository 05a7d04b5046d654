// Device information sets, device interfaces and properties, device-node status.
#include "platform/setupapi.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "backend.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/text.h"

using plat::fail;

namespace {

using plat::devices::DeviceEntry;
using plat::devices::Node;

// Builds lists of devices and answers questions about them. The SetupDiGetClassDevs calls filter
// the backend's nodes into a DeviceInfoSet, the enumeration calls hand out records tagged for that
// set, and the detail and property calls turn a tagged record back into its Member. These answers
// come from the snapshot, so they stay the same while devices come and go. Device numbers come
// from one process-wide DevNodes table, and CM_Get_DevNode_Status uses it to ask the backend for
// the present state instead. The W and A forms share one implementation each, a template where the
// character width matters.
constexpr DWORD kAllFlags =
    DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;

// Device-node numbers of this process: one per device node, never given to another.
class DevNodes {
public:
    // The number is the key's position in keys_ plus 1: the first key gets 1, the next new one 2.
    // try_emplace leaves a known key alone, so asking again returns the old number and keys_ does
    // not grow.
    DEVINST number_of(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto [it, added] = numbers_.try_emplace(key, static_cast<DEVINST>(keys_.size() + 1));
        if (added) keys_.push_back(key);
        return it->second;
    }
    std::optional<std::string> key_of(DEVINST n) {
        std::lock_guard lock(mutex_);
        // 0 is never given out, and testing it first keeps n - 1 from wrapping.
        if (n == 0 || n > keys_.size()) return std::nullopt;
        return keys_[n - 1];
    }

private:
    std::mutex mutex_;
    std::map<std::string, DEVINST> numbers_;
    // The inverse of numbers_: number n is at n - 1. Entries are never removed or moved, since
    // that would give old numbers to other devices.
    std::vector<std::string> keys_;
};
DevNodes& devnodes() {
    static auto* nodes = new DevNodes;  // never destroyed: sets may be used at exit
    return *nodes;
}

// A device as it was when its set was built. The same device in two sets has two Members, with
// equal devinst because both numbers come from the same key.
struct Member {
    Node node;
    DEVINST devinst;
};

// A snapshot of devices. The Reserved fields of the records it hands out carry the set's
// serial in the upper half and the member's index + 1 in the lower half.
class DeviceInfoSet : public plat::KernelObject {
public:
    explicit DeviceInfoSet(std::vector<Member> members) : members_(std::move(members)) {
        // Shared by all sets of the process, so that a record from one set is not accepted by
        // another; the first set gets 1.
        static std::atomic<std::uint32_t> serials{0};
        serial_ = ++serials;
    }

    const std::vector<Member>& members() const { return members_; }

    ULONG_PTR tag(std::size_t index) const {
        // Set 3 and index 0 give 0x0000000300000001. The shift needs a 64-bit ULONG_PTR.
        return (static_cast<ULONG_PTR>(serial_) << 32) | (index + 1);
    }
    // The member a record of this set names, or null.
    const Member* member(ULONG_PTR reserved) const {
        std::size_t index = static_cast<std::size_t>(reserved & 0xFFFFFFFFu);
        // The value 0x0000000300000002 gives members_[1] in set 3 and null in set 4. Index 0, as
        // in a zeroed record, must be refused before the subtraction below.
        if ((reserved >> 32) != serial_ || index == 0 || index > members_.size()) return nullptr;
        return &members_[index - 1];
    }

private:
    // Never changed after construction, so readers need no lock and pointers to its elements stay
    // valid as long as the set lives.
    std::vector<Member> members_;
    std::uint32_t serial_;
};

// Callers must keep the returned pointer while they use a Member of the set: it holds the snapshot
// even if the handle is destroyed meanwhile.
std::shared_ptr<DeviceInfoSet> set_from(HDEVINFO h) {
    auto set = plat::object_as<DeviceInfoSet>(h);
    if (!set) SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

// The member of a device record given to a call, or null with the last error set.
const Member* device_member(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (!data) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    // The size is checked before the other fields are read, as they have meaning only if the
    // caller uses this layout.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA))
        return SetLastError(ERROR_INVALID_USER_BUFFER), nullptr;
    const Member* m = set.member(data->Reserved);
    // The tag alone picks the member; comparing DevInst as well refuses a record whose fields no
    // longer belong together.
    if (!m || m->devinst != data->DevInst) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return m;
}

// m must be an element of set.members() itself, not a copy, because its index is found by pointer
// subtraction. A wrong cbSize fails before anything is written to the record.
bool fill_device(const DeviceInfoSet& set, const Member& m, SP_DEVINFO_DATA* out) {
    if (out->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    out->ClassGuid = m.node.entry.setup_class;
    out->DevInst = m.devinst;
    out->Reserved = set.tag(static_cast<std::size_t>(&m - set.members().data()));
    return true;
}

// "USB\X\1" gives "USB". Without a backslash find returns npos, and substr then gives the whole
// text.
std::string first_component(std::string_view instance_id) {
    return std::string(instance_id.substr(0, instance_id.find('\\')));
}

// Accepts the bus part of the instance ID, such as "USB", and for interface sets also the full ID,
// which selects a single device. Case is ignored for ASCII letters.
bool enumerator_matches(const std::string& enumerator, const DeviceEntry& e, bool interfaces) {
    if (plat::devices::iequals_ascii(first_component(e.instance_id), enumerator)) return true;
    return interfaces && plat::devices::iequals_ascii(e.instance_id, enumerator);
}

HDEVINFO get_class_devs(const GUID* cls, const std::optional<std::string>& enumerator,
                        DWORD flags) {
    if (flags & ~kAllFlags) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    bool all = flags & DIGCF_ALLCLASSES;
    bool interfaces = flags & DIGCF_DEVICEINTERFACE;
    // Only DIGCF_ALLCLASSES may go without a class; the filter below dereferences cls whenever
    // `all` is false.
    if (!cls && !all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<Member> members;
    for (auto& node : plat::devices::backend().nodes()) {
        const DeviceEntry& e = node.entry;
        // Without DIGCF_PRESENT, absent devices join the set too.
        if ((flags & DIGCF_PRESENT) && !node.state.present) continue;
        // An interface set leaves out nodes without an interface class, even when all classes are
        // asked for.
        if (interfaces && e.interface_class == GUID_NULL) continue;
        if (!all && (interfaces ? e.interface_class : e.setup_class) != *cls) continue;
        if (enumerator && !enumerator_matches(*enumerator, e, interfaces)) continue;
        // Must come before the move in the next step, which takes node.key away.
        DEVINST n = devnodes().number_of(node.key);
        members.push_back({std::move(node), n});
    }
    // No match still gives a valid, empty set; the caller learns of it from ERROR_NO_MORE_ITEMS at
    // index 0.
    return plat::make_handle(std::make_shared<DeviceInfoSet>(std::move(members)));
}

std::optional<std::string> optional_text(PCSTR s) {
    if (!s || !*s) return std::nullopt;
    return std::string(s);
}

// The interface record given to a call, or null with the last error set.
const Member* interface_member(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data) {
    if (!data) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return SetLastError(ERROR_INVALID_USER_BUFFER), nullptr;
    const Member* m = set.member(data->Reserved);
    // Comparing the class refuses a record whose GUID was changed after the enumeration filled it.
    if (!m || m->node.entry.interface_class != data->InterfaceClassGuid)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return m;
}

// The interface detail with the path in Ch units (char16_t for W, char for A).
template <class Ch, class Detail>
BOOL interface_detail(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data, Detail* detail, DWORD size,
                      PDWORD required, PSP_DEVINFO_DATA info) {
    auto set = set_from(h);
    if (!set) return FALSE;
    const Member* m = interface_member(*set, data);
    if (!m) return FALSE;
    std::basic_string<Ch> path;
    if constexpr (sizeof(Ch) == 2) {
        path = plat::to_utf16(m->node.entry.interface_path);
    } else {
        path = m->node.entry.interface_path;
    }
    // Counts from the start of DevicePath, not from sizeof(Detail), which already includes the
    // array's placeholder and padding. With DevicePath at offset 4, a path of 10 characters needs
    // 4 + 22 = 26 bytes in W and 4 + 11 = 15 in A.
    DWORD needed =
        static_cast<DWORD>(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Ch));
    // The size query: a null detail with size 0. It reports the size and the device and still
    // returns FALSE, with ERROR_INSUFFICIENT_BUFFER as the expected answer.
    if (!detail) {
        if (size != 0) return fail(ERROR_INVALID_USER_BUFFER);
        if (info && !fill_device(*set, *m, info)) return FALSE;
        if (required) *required = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize holds the size of the fixed structure, not of the caller's buffer. Testing size first
    // avoids reading cbSize from a buffer too small to hold it.
    if (size < sizeof(Detail) || detail->cbSize != sizeof(Detail))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (size < needed) {
        if (required) *required = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Filled before the path is copied, so a bad device record fails with the detail untouched.
    if (info && !fill_device(*set, *m, info)) return FALSE;
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Ch));
    if (required) *required = needed;
    return TRUE;
}

// A property as (type, value units); nullopt when the device has none.
struct Property {
    DWORD type;
    std::vector<std::string> values;  // REG_SZ: one; REG_MULTI_SZ: each string
};
// An empty result makes registry_property answer ERROR_INVALID_DATA, the sign that this device
// lacks the property.
std::optional<Property> property_of(const DeviceEntry& e, DWORD property) {
    auto single = [](const std::optional<std::string>& s) -> std::optional<Property> {
        if (!s) return std::nullopt;
        return Property{REG_SZ, {*s}};
    };
    auto multi = [](const std::vector<std::string>& ids) -> std::optional<Property> {
        // An empty list counts as a missing property, not as an empty REG_MULTI_SZ.
        if (ids.empty()) return std::nullopt;
        return Property{REG_MULTI_SZ, ids};
    };
    switch (property) {
        case SPDRP_DEVICEDESC:
            return single(e.description);
        case SPDRP_HARDWAREID:
            return multi(e.hardware_ids);
        case SPDRP_COMPATIBLEIDS:
            return multi(e.compatible_ids);
        case SPDRP_CLASSGUID: {
            if (e.setup_class == GUID_NULL) return std::nullopt;
            std::string text = plat::guid_to_string(e.setup_class);
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return Property{REG_SZ, {text}};
        }
        case SPDRP_MFG:
            return single(e.mfg);
        case SPDRP_FRIENDLYNAME:
            return single(e.friendly_name);
        case SPDRP_ENUMERATOR_NAME:
            return Property{REG_SZ, {first_component(e.instance_id)}};
    }
    return std::nullopt;
}

template <class Ch>
BOOL registry_property(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD property, PDWORD type, PBYTE buffer,
                       DWORD size, PDWORD required) {
    auto set = set_from(h);
    if (!set) return FALSE;
    const Member* m = device_member(*set, info);
    if (!m) return FALSE;
    // A number out of range gets its own error, apart from a valid property that the device does
    // not have.
    if (property >= SPDRP_MAXIMUM_PROPERTY) return fail(ERROR_INVALID_REG_PROPERTY);
    auto value = property_of(m->node.entry, property);
    if (!value) return fail(ERROR_INVALID_DATA);
    std::basic_string<Ch> data;
    for (auto& s : value->values) {
        if constexpr (sizeof(Ch) == 2) {
            data += plat::to_utf16(s);
        } else {
            data += s;
        }
        data += Ch{};
    }
    // The list ends with an extra terminator: "A1" and "B2" become A1, 0, B2, 0, 0, which is 7
    // units, or 14 bytes in W and 7 in A. A REG_SZ keeps just the one from the loop.
    if (value->type == REG_MULTI_SZ) data += Ch{};
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(Ch));
    // Type and size are written before the buffer is checked, so a call that fails for lack of
    // space still tells the caller what to allocate.
    if (type) *type = value->type;
    if (required) *required = bytes;
    if (!buffer && size != 0) return fail(ERROR_INVALID_USER_BUFFER);
    if (!buffer || size < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, data.data(), bytes);
    return TRUE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    std::optional<std::string> enumerator;
    // An empty enumerator means no filter, as optional_text does for the A form.
    if (Enumerator && *Enumerator) enumerator = plat::to_utf8(Enumerator);
    return get_class_devs(ClassGuid, enumerator, Flags);
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
    return get_class_devs(ClassGuid, optional_text(Enumerator), Flags);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // Closes the handle only after it proves to be a device set, so a handle of another kind is
    // left open.
    if (!set_from(DeviceInfoSet)) return FALSE;
    plat::close_handle(DeviceInfoSet);
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    auto set = set_from(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
    if (MemberIndex >= set->members().size()) return fail(ERROR_NO_MORE_ITEMS);
    return fill_device(*set, set->members()[MemberIndex], DeviceInfoData) ? TRUE : FALSE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    auto set = set_from(DeviceInfoSet);
    if (!set) return FALSE;
    if (!InterfaceClassGuid || !DeviceInterfaceData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    const Member* only = nullptr;
    // With a device given, the search is limited to it; the assignment inside the condition keeps
    // the member for the loop below.
    if (DeviceInfoData && !(only = device_member(*set, DeviceInfoData))) return FALSE;
    DWORD seen = 0;
    const auto& members = set->members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        // Comparing addresses works because device_member returns a pointer into this same vector.
        if ((only && &m != only) || m.node.entry.interface_class != *InterfaceClassGuid) continue;
        // MemberIndex counts matches, not positions. With matches at 1, 4 and 6 and a MemberIndex
        // of 1, position 1 raises seen to 1 and position 4 is returned.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = m.node.entry.interface_class;
        DeviceInterfaceData->Flags = m.node.state.present ? SPINT_ACTIVE : 0;
        // The tag takes the position i, since member() looks it up in the whole vector.
        DeviceInterfaceData->Reserved = set->tag(i);
        return TRUE;
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    return interface_detail<char16_t>(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                      DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    return interface_detail<char>(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                  DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    return registry_property<char16_t>(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                       PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    return registry_property<char>(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                   PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags) {
    auto set = set_from(DeviceInfoSet);
    if (!set) return FALSE;
    const Member* m = device_member(*set, DeviceInfoData);
    if (!m) return FALSE;
    if (Flags != 0) return fail(ERROR_INVALID_FLAGS);
    if (!PropertyKey || !PropertyType) return fail(ERROR_INVALID_USER_BUFFER);
    auto same = [&](const DEVPROPKEY& k) {
        return PropertyKey->fmtid == k.fmtid && PropertyKey->pid == k.pid;
    };
    const auto& e = m->node.entry;
    // Null means the key is not handled; a pointer to an empty optional means the device has no
    // such text. Both end in ERROR_NOT_FOUND.
    const std::optional<std::string>* value = nullptr;
    if (same(DEVPKEY_Device_DeviceDesc)) value = &e.description;
    if (same(DEVPKEY_Device_FriendlyName)) value = &e.friendly_name;
    if (same(DEVPKEY_Device_BusReportedDeviceDesc)) value = &e.bus_description;
    if (!value || !*value) return fail(ERROR_NOT_FOUND);
    const std::u16string text = plat::to_utf16(**value);
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    *PropertyType = DEVPROP_TYPE_STRING;
    if (RequiredSize) *RequiredSize = bytes;
    if (!PropertyBuffer && PropertyBufferSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
    if (!PropertyBuffer || PropertyBufferSize < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, text.c_str(), bytes);
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                               PSP_DEVINFO_DATA DeviceInfoData) {
    auto set = set_from(DeviceInfoSet);
    if (!set) return FALSE;
    const Member* m = device_member(*set, DeviceInfoData);
    if (!m) return FALSE;
    if (InstallFunction != DIF_REMOVE) return fail(ERROR_NOT_SUPPORTED);
    // Passes on the node as the set recorded it. The set itself does not change, so it still lists
    // the device after a removal.
    const DWORD error = plat::devices::backend().remove_node(m->node);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

CONFIGRET CM_Get_DevNode_Status(ULONG* pulStatus, ULONG* pulProblemNumber, DEVINST dnDevInst,
                                ULONG ulFlags) {
    if (ulFlags != 0) return CR_INVALID_FLAG;
    if (!pulStatus || !pulProblemNumber) return CR_INVALID_POINTER;
    auto key = devnodes().key_of(dnDevInst);
    if (!key) return CR_INVALID_DEVNODE;
    // Asks the backend anew instead of using a set, so a number that is still known gives
    // CR_NO_SUCH_DEVNODE once its device is gone.
    auto node = plat::devices::backend().node(*key);
    if (!node || !node->state.present) return CR_NO_SUCH_DEVNODE;
    *pulStatus = node->entry.status | (node->entry.problem ? DN_HAS_PROBLEM : 0);
    *pulProblemNumber = node->entry.problem;
    return CR_SUCCESS;
}

DWORD CMP_WaitNoPendingInstallEvents(DWORD dwTimeout) {
    return plat::devices::backend().wait_no_pending_installs(dwTimeout);
}
