// The property record and the event records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "EventRecords.h"
#include "MOFProperties.h"
#include "platform/oleauto.h"

namespace {

// Walks the attribute table through its member pointers, so a field is checked for its unset value
// only if the table has an entry for it.
TEST(MOFPropertiesRecord, StartsUnsetAndCopiesWhole) {
    MOFProperties fresh;
    int texts = 0, switches = 0, numbers = 0;
    for (const MOFAttribute& a : MOFAttributeTable()) {
        switch (a.kind) {
            case MOFKind::Text:
                ++texts;
                EXPECT_TRUE((fresh.*(a.text)).empty());
                break;
            case MOFKind::Switch:
                ++switches;
                EXPECT_EQ(fresh.*(a.value), MOF_SWITCH_UNSET);
                break;
            case MOFKind::Number:
                ++numbers;
                EXPECT_EQ(fresh.*(a.value), MOF_NUMBER_UNSET);
                break;
        }
        // Comparing addresses also proves the ids unique: with a duplicate id, one of the two
        // entries would not be the one found.
        EXPECT_EQ(FindMOFAttribute(a.id), &a);
    }
    // Adding or removing a table entry, or changing its kind, means adjusting these counts, 56
    // entries in all.
    EXPECT_EQ(texts, 11);
    EXPECT_EQ(switches, 31);
    EXPECT_EQ(numbers, 14);
    EXPECT_EQ(FindMOFAttribute(999), nullptr);

    MOFProperties a, b;
    a.PartNumber = u"A model number longer than a short string keeps";
    a.SerialNumber = u"S";
    a.UPCA = 300;
    a.RasterMode = -5;
    b.PartNumber = u"short";
    // The source leaves this field empty, so the assignment has to clear the old text, not just
    // copy the fields that are set.
    b.DeviceClass = u"a long device class text that must go away";
    b = a;
    EXPECT_EQ(b.PartNumber, a.PartNumber);
    EXPECT_EQ(b.DeviceClass, u"");
    EXPECT_EQ(b.UPCA, 300);
    EXPECT_EQ(b.RasterMode, -5);
    // Changing the source afterwards shows that the copy shares no storage with it.
    a.PartNumber = u"x";
    a.UPCA = 1;
    EXPECT_EQ(b.PartNumber, u"A model number longer than a short string keeps");
    EXPECT_EQ(b.UPCA, 300);
    b = b;
    EXPECT_EQ(b.SerialNumber, u"S");
    b = MOFProperties();
    EXPECT_EQ(b.PartNumber, u"");
    EXPECT_EQ(b.UPCA, -1);
    EXPECT_EQ(b.Code93Length2, 255);
}

// The length counts bytes, so embedded zeros and odd lengths survive; whoever receives the string
// must free it.
BSTR Bytes(const char* bytes, UINT length) {
    return SysAllocStringByteLen(bytes, length);
}

TEST(EventRecords, OwnTheirStringsAndCopyThemOut) {
    // Baseline for the leak checks below, which compare differences because other strings may be
    // live in the process.
    const auto live = plat::bstr_stats().live;
    {
        // The record takes over the three strings passed in; nothing here frees them.
        std::unique_ptr<CEventRecord> r(new CFwUpdateEventRecord(
            SysAllocString(u"M"), Bytes("a\0b\0c", 5), SysAllocString(u""), 3, 0, 1, 40));
        BSTR serial = r->GetSerialNumber();
        BSTR again = r->GetSerialNumber();
        // Each call hands out a new copy that the caller frees.
        EXPECT_NE(serial, again);
        EXPECT_EQ(SysStringByteLen(serial), 5u);
        EXPECT_EQ(std::memcmp(serial, "a\0b\0c", 5), 0);
        BSTR data = r->GetEventData();
        // An empty string stays distinct from a null one.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(SysStringLen(data), 0u);
        for (BSTR s : {serial, again, data}) SysFreeString(s);
        // With the three copies freed, only the record's own three strings remain.
        EXPECT_EQ(plat::bstr_stats().live, live + 3);
    }
    EXPECT_EQ(plat::bstr_stats().live, live);  // deleted through the base: each string once

    CDiscoveryEventRecord none(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(none.GetModelNumber(), nullptr);
    EXPECT_EQ(none.GetSerialNumber(), nullptr);
    EXPECT_EQ(none.GetEventData(), nullptr);
    for (int32_t status : {-1, 0, 1, 300})
        EXPECT_EQ(CDiscoveryEventRecord(nullptr, nullptr, nullptr, status).GetStatus(), status);
    EXPECT_EQ(plat::bstr_stats().live, live);
}

struct FwCase {
    const char* what;
    std::unique_ptr<CFwUpdateEventRecord> record;
    int32_t status, component, progress, size;
};

TEST(EventRecords, FirmwareFormsSetTheirValues) {
    // The number of trailing values picks the constructor: three are type, status and size; four
    // are type, status, component and a value whose use depends on the type.
    auto make = [](auto... args) {
        return std::make_unique<CFwUpdateEventRecord>(nullptr, nullptr, nullptr, args...);
    };
    // The fourth value 40 becomes the progress for a progress event, 0 becomes the size for a
    // download end, and 77 is dropped for other types; fields not set read -1.
    const FwCase cases[] = {
        {"session start", make(FWUP_EVENT_SESSION_STARTED, 0, 300), 0, -1, -1, 300},
        {"session end", make(FWUP_EVENT_SESSION_ENDED, 109, -1), 109, -1, -1, -1},
        {"progress", make(FWUP_EVENT_DOWNLOAD_PROGRESS, 0, 1, 40), 0, 1, 40, -1},
        {"end with size 0", make(FWUP_EVENT_DOWNLOAD_ENDED, 0, 2, 0), 0, 2, -1, 0},
        {"start drops the value", make(FWUP_EVENT_DOWNLOAD_STARTED, 110, 2, 77), 110, 2, -1, -1},
        {"another type drops it", make(13, 0, 70000, 77), 0, 70000, -1, -1},
        {"negative progress kept", make(FWUP_EVENT_DOWNLOAD_PROGRESS, 0, -5, -3), 0, -5, -3, -1},
    };
    for (const FwCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.record->m_nStatus, c.status);
        EXPECT_EQ(c.record->m_nSoftwareComponent, c.component);
        EXPECT_EQ(c.record->m_nProgress, c.progress);
        EXPECT_EQ(c.record->m_nSize, c.size);
    }
}

}  // namespace
