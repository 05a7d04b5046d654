// The decode cache with its last-decode text and token splitter, the firmware-update
// status map with its rules, and the firmware-event queue.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "DecodeCache.h"
#include "FwUpdateStatusMap.h"
#include "FwupEventQueue.h"
#include "ScanDataHandler.h"
#include "ScannerKey.h"
#include "platform/text.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;

// A scan-data handler as a parse of one barcode event leaves it.
struct Scanned : CScanDataHandler {
    Scanned(std::u16string_view model, std::u16string_view serial, std::u16string_view type,
            std::u16string_view label) {
        auto element = [&](const char16_t* name, std::u16string_view text) {
            const std::u16string n(name);
            startElement(nullptr, 0, n.c_str(), static_cast<int>(n.size()), nullptr, 0, nullptr);
            characters(text.data(), static_cast<int>(text.size()));
            endElement(nullptr, 0, n.c_str(), static_cast<int>(n.size()), nullptr, 0);
        };
        element(u"modelnumber", model);
        element(u"serialnumber", serial);
        element(u"datatype", type);
        element(u"datalabel", label);
    }
};

TEST(DecodeCache, CountsAndLastDataPerScanner) {
    CDecodeCache* cache = CDecodeCache::GetInstance();
    EXPECT_EQ(cache, CDecodeCache::GetInstance());
    // The cache is the process's and keeps every scanner: each run of the case counts
    // scanners of serials of its own.
    static int runs = 0;
    const std::u16string run = u"-" + plat::to_utf16(std::to_string(++runs));
    const std::u16string s1 = u"S1" + run, s2 = u"S2" + run, c1 = u"C1" + run;
    const auto k1 = MakeScannerKey(u"M1", s1);
    EXPECT_EQ(cache->GetTotalDecodes(k1), 0);
    EXPECT_EQ(cache->GetLastDecodeData(k1), u"");
    cache->Update(Scanned(u"M1", s1, u"8", u"0x41 0x42"));
    cache->Update(Scanned(u"M1", s1, u"3", u"0x43"));
    EXPECT_EQ(cache->GetTotalDecodes(k1), 2);
    EXPECT_EQ(cache->GetTotalGoodDecodes(k1), 2);
    EXPECT_EQ(cache->GetLastDecodeData(k1), u"C");
    cache->Update(Scanned(u"M1", s1, u"", u""));
    EXPECT_EQ(cache->GetTotalDecodes(k1), 3);
    EXPECT_EQ(cache->GetLastDecodeData(k1), u"");
    // Other serials, letter case and joins that read alike are other scanners.
    EXPECT_EQ(cache->GetTotalDecodes(MakeScannerKey(u"M1", s2)), 0);
    EXPECT_EQ(cache->GetTotalDecodes(MakeScannerKey(u"m1", s1)), 0);
    cache->Update(Scanned(u"AB", c1, u"1", u"0x31"));
    cache->Update(Scanned(u"A", u"B" + c1, u"1", u"0x32"));
    EXPECT_EQ(cache->GetTotalDecodes(MakeScannerKey(u"AB", c1)), 1);
    EXPECT_EQ(cache->GetLastDecodeData(MakeScannerKey(u"AB", c1)), u"1");
    EXPECT_EQ(cache->GetLastDecodeData(MakeScannerKey(u"A", u"B" + c1)), u"2");
    // The scanner without model and serial is one scanner too.
    const int32_t unnamed = cache->GetTotalDecodes(MakeScannerKey(u"", u""));
    cache->Update(Scanned(u"", u"", u"", u"0x20"));
    EXPECT_EQ(cache->GetTotalDecodes(MakeScannerKey(u"", u"")), unnamed + 1);
    EXPECT_EQ(cache->GetLastDecodeData(MakeScannerKey(u"", u"")), u" ");
}

// A scanner's two counts rise together up to the largest 32-bit value and stay there.
TEST(DecodeCache, CountsStopAtTheLargest32BitValue) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 1}, {kMax - 2, kMax - 1}, {kMax - 1, kMax}, {kMax, kMax}};
    for (const auto& [before, after] : cases) {
        DecodeCacheRecord r;
        r.m_nTotalDecodes = r.m_nTotalGoodDecodes = before;
        r.Count();
        EXPECT_EQ(r.m_nTotalDecodes, after) << before;
        EXPECT_EQ(r.m_nTotalGoodDecodes, after) << before;
    }
}

TEST(DecodeCache, LastDecodeDataText) {
    CDecodeCache* cache = CDecodeCache::GetInstance();
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"0x41 0x42 0x43", u"ABC"},
        {u"41 42 43", u"ABC"},
        {u"0x6a 0x6A", u"jj"},
        {u" \t0x41 0x42\r\n ", u"AB"},
        {u"0x7F", u"\u007f"},
        {u"0x141", u"A"},
        {u"41 00 42", u"A"},
        {u"41  42", u"A"},
        {u"41zz 42", u"AB"},
        {u"zz 41", u""},
        {u"41 41", u"AA"},
        {u"0xE9 0x80 0xFF", u"\u00e9\u0080\u00ff"},
        {u"   ", u""},
    };
    for (const auto& [label, text] : cases) {
        cache->Update(Scanned(u"Text", u"1", u"0", label));
        EXPECT_EQ(cache->GetLastDecodeData(MakeScannerKey(u"Text", u"1")), text)
            << plat::to_utf8(label);
    }
}

TEST(DecodeCache, TokenSplitter) {
    struct Case {
        std::u16string text, delimiter, token, rest;
        bool found;
    } cases[] = {
        {u"41|42|43", u"|", u"41", u"42|43", true},
        {u"41", u"|", u"41", u"41", false},
        {u"", u"|", u"", u"", false},
        {u"|41", u"|", u"", u"41", true},
        {u"41|", u"|", u"41", u"", true},
        {u"|", u"|", u"", u"", true},
        {u"41||42", u"|", u"41", u"|42", true},
        {u"41::42", u"::", u"41", u":42", true},
        {u"41", u"", u"", u"1", true},
        {u"", u"", u"", u"", true},
        {u"41|41", u"|", u"41", u"41", true},
        {u"aA", u"A", u"a", u"", true},
    };
    for (Case& c : cases) {
        bool found = !c.found;
        std::u16string rest = c.text;
        EXPECT_EQ(CDecodeCache::GetNextToken(rest, c.delimiter, &found), c.token)
            << plat::to_utf8(c.text);
        EXPECT_EQ(rest, c.rest) << plat::to_utf8(c.text);
        EXPECT_EQ(found, c.found) << plat::to_utf8(c.text);
    }
}

// ---- Firmware-update status map ------------------------------------------------------

struct Entry {
    std::u16string text;
    int32_t code, ex, blocks, total, component;
    bool progress;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << plat::to_utf8(e.text) << " code " << e.code << " ex " << e.ex << " blocks " << e.blocks
        << " total " << e.total << " component " << e.component
        << (e.progress ? " in progress" : " ended");
}

Entry Read(CFwUpdateStatusMap* m, const std::u16string& key) {
    return {m->GetStatus(key),         m->GetStatusCode(key),  m->GetStatusCodeEx(key),
            m->GetBlockCount(key),     m->GetTotalBlocks(key), m->GetSoftwareComponent(key),
            m->IsUpdateInProgress(key)};
}

TEST(FwUpdateStatusMap, EntriesComeOnlyFromBeginUpdate) {
    CFwUpdateStatusMap* map = CFwUpdateStatusMap::GetInstance();
    const auto key = MakeScannerKey(u"Entries", u"1");
    const Entry none{u"", -1, -1, -1, -1, -1, false};
    EXPECT_EQ(Read(map, key), none);
    EXPECT_EQ(map->RecordEvent(key, 15, {0, 0, 0}), 0);  // a session end makes no entry
    EXPECT_EQ(Read(map, key), none);
    EXPECT_EQ(map->RecordEvent(key, 13, {0, 1, 10}), 0);
    EXPECT_EQ(Read(map, key), none);

    EXPECT_TRUE(map->TryBeginUpdate(key));
    EXPECT_EQ(Read(map, key), (Entry{u"", -1, -1, -1, -1, -1, true}));
    EXPECT_FALSE(map->TryBeginUpdate(key));
    EXPECT_EQ(map->RecordEvent(key, 13, {0, 1, 7}), 0);
    map->BeginUpdate(key);  // in progress: unchanged
    EXPECT_EQ(Read(map, key), (Entry{u"Download in Progress", 0, 0, 7, -1, 1, true}));
    EXPECT_EQ(map->RecordEvent(key, 15, {0, 0, 0}), 0);
    EXPECT_EQ(Read(map, key), (Entry{u"Session Ended", 0, 0, 7, -1, 1, false}));
    EXPECT_EQ(map->RecordEvent(key, 13, {0, 2, 8}), 0);  // events still reach an ended entry
    EXPECT_EQ(map->GetBlockCount(key), 8);
    EXPECT_FALSE(map->RemoveIfInProgress(key));  // an ended entry stays
    EXPECT_EQ(map->GetBlockCount(key), 8);
    map->BeginUpdate(key);  // ended: reset
    EXPECT_EQ(Read(map, key), (Entry{u"", -1, -1, -1, -1, -1, true}));
    EXPECT_TRUE(map->RemoveIfInProgress(key));
    EXPECT_EQ(Read(map, key), none);
    // Keys are exact.
    map->BeginUpdate(key);
    for (auto other : {MakeScannerKey(u"entries", u"1"), MakeScannerKey(u"Entries", u"1 "),
                       MakeScannerKey(u"Entrie", u"s1"), MakeScannerKey(u"Entries", u"")})
        EXPECT_FALSE(map->IsUpdateInProgress(other));
    map->Remove(MakeScannerKey(u"Entries", u""));
    EXPECT_TRUE(map->IsUpdateInProgress(key));
    map->Remove(key);
}

struct Step {
    int32_t type;
    FwUpdateEventValues values;
    int32_t sent;  // the status code the event's record carries
    Entry after;
};

struct Sequence {
    const char* what;
    std::vector<Step> steps;
};

// A case is shown by its name, so that its test's name is the same in every run.
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.what;
}

class FwRules : public testing::TestWithParam<Sequence> {};

TEST_P(FwRules, EachEventAsTheRulesSay) {
    CFwUpdateStatusMap* map = CFwUpdateStatusMap::GetInstance();
    const auto key = MakeScannerKey(u"Rules", plat::to_utf16(GetParam().what));
    // The map is the process's: an entry an earlier run left in progress would stay so.
    map->Remove(key);
    map->BeginUpdate(key);
    int n = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        EXPECT_EQ(map->RecordEvent(key, s.type, s.values), s.sent);
        EXPECT_EQ(Read(map, key), s.after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FwRules,
    testing::Values(
        Sequence{"clean update",
                 {{11, {0, 0, 250}, 0, {u"Session Started", 0, -1, -1, 250, -1, true}},
                  {12, {0, 1, 0}, 0, {u"Download Started", 0, -1, -1, 250, -1, true}},
                  {13, {0, 1, 10}, 0, {u"Download in Progress", 0, 0, 10, 250, 1, true}},
                  {13, {0, 2, 20}, 0, {u"Download in Progress", 0, 0, 20, 250, 2, true}},
                  {14, {0, 2, 0}, 0, {u"Download Ended", 0, 0, 20, 250, 2, true}},
                  {15, {0, 0, 0}, 0, {u"Session Ended", 0, 0, 20, 250, 2, false}}}},
        Sequence{"failed start",
                 {{11, {501, 0, 250}, 108, {u"Failed", 108, -1, -1, -1, -1, true}}}},
        Sequence{
            "resident and unknown downloads",
            {{12, {600, 1, 0}, 110, {u"Warning: Firmware Resident", 110, -1, -1, -1, -1, true}},
             {12, {500, 1, 0}, 109, {u"Warning: Firmware Unknown", 109, -1, -1, -1, -1, true}},
             {14, {500, 1, 0}, 111, {u"Warning: Firmware Unknown", 111, -1, -1, -1, -1, true}},
             {14, {502, 1, 0}, 106, {u"Download Failed", 106, -1, -1, -1, -1, true}}}},
        Sequence{"components follow the highest",
                 {{13, {0, 1, 1}, 0, {u"Download in Progress", 0, 0, 1, -1, 1, true}},
                  {13, {0, 1, 2}, 0, {u"Download in Progress", 0, 0, 2, -1, 1, true}},
                  {13, {0, 2, 3}, 0, {u"Download in Progress", 0, 0, 3, -1, 2, true}},
                  {13, {0, 1, 4}, 0, {u"Download in Progress", 0, 0, 4, -1, 2, true}}}},
        Sequence{
            "resident progress moves the component back",
            {{13, {600, 2, 5}, 110, {u"Warning: Firmware Resident", 110, 110, -1, -1, 2, true}},
             {13, {600, 1, 6}, 110, {u"Warning: Firmware Resident", 110, 110, -1, -1, 1, true}}}},
        Sequence{"resident after success keeps the component",
                 {{13, {0, 2, 5}, 0, {u"Download in Progress", 0, 0, 5, -1, 2, true}},
                  {13, {600, 1, 6}, 110, {u"Warning: Firmware Resident", 110, 0, 5, -1, 2, true}}}},
        Sequence{
            "unknown firmware on a new component",
            {{13, {500, 3, 1}, 111, {u"Warning: Firmware Unknown", 111, 111, -1, -1, 3, true}}}},
        Sequence{"unknown firmware after success",
                 {{13, {0, 3, 1}, 0, {u"Download in Progress", 0, 0, 1, -1, 3, true}},
                  {13, {500, 3, 2}, 109, {u"Warning: Firmware Unknown", 109, 0, 1, -1, 3, true}}}},
        Sequence{"failed end keeps the status as it came",
                 {{15, {501, 0, 0}, 108, {u"Session Failed", 501, -1, -1, -1, -1, false}},
                  {15, {0, 0, 0}, 0, {u"Session Ended", 0, -1, -1, -1, -1, false}}}},
        Sequence{
            "information after a clean step",
            {{12, {0, 1, 0}, 0, {u"Download Started", 0, -1, -1, -1, -1, true}},
             {16, {500, 0, 0}, 111, {u"Warning: Firmware Unknown", 111, 111, -1, -1, -1, false}}}},
        Sequence{"information after clean progress keeps its extended code",
                 {{13, {0, 1, 4}, 0, {u"Download in Progress", 0, 0, 4, -1, 1, true}},
                  {16, {500, 0, 0}, 111, {u"Warning: Firmware Unknown", 111, 0, 4, -1, 1, false}}}},
        Sequence{"information after a failure",
                 {{12, {502, 1, 0}, 106, {u"Download Failed", 106, -1, -1, -1, -1, true}},
                  {16, {500, 0, 0}, 109, {u"Failed", 109, -1, -1, -1, -1, false}}}},
        Sequence{"detached", {{16, {506, 0, 0}, 506, {u"Failed", 506, -1, -1, -1, -1, false}}}},
        Sequence{"other types change nothing",
                 {{10, {0, 0, 0}, -1, {u"", -1, -1, -1, -1, -1, true}},
                  {17, {0, 0, 0}, -1, {u"", -1, -1, -1, -1, -1, true}}}}),
    [](const testing::TestParamInfo<Sequence>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(FwUpdateStatusMap, UnknownFirmwareForAScannerWithoutEntry) {
    CFwUpdateStatusMap* map = CFwUpdateStatusMap::GetInstance();
    const auto key = MakeScannerKey(u"NoEntry", u"1");
    EXPECT_EQ(map->RecordEvent(key, 13, {500, 1, 0}), 111);
    EXPECT_EQ(map->RecordEvent(key, 16, {500, 0, 0}), 109);
    EXPECT_FALSE(map->IsUpdateInProgress(key));
    EXPECT_EQ(map->GetStatus(key), u"");
}

TEST(FwUpdateStatusMap, OneInstanceForEveryThread) {
    std::set<CFwUpdateStatusMap*> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto* p = CFwUpdateStatusMap::GetInstance();
            std::lock_guard lock(m);
            seen.insert(p);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 1u);
}

// ---- Firmware-event queue --------------------------------------------------------------

// Counts the records alive, to show the queue deletes what it refuses and what it keeps.
std::atomic<int> g_alive{0};
struct Counted : CFwUpdateEventRecord {
    explicit Counted(int32_t tag) : CFwUpdateEventRecord(nullptr, nullptr, nullptr, 1, tag, -1) {
        ++g_alive;
    }
    ~Counted() override { --g_alive; }
};

TEST(FwupEventQueue, FirstInFirstOutFromManyThreads) {
    CFwupEventQueue queue;
    CFwupEventQueue* q = &queue;
    EXPECT_TRUE(q->IsEmpty());
    EXPECT_EQ(q->Pop(), nullptr);
    for (int32_t t : {1, 2}) EXPECT_TRUE(q->Push(std::make_unique<Counted>(t)));
    EXPECT_EQ(q->Pop()->m_nStatus, 1);
    EXPECT_TRUE(q->Push(std::make_unique<Counted>(3)));
    EXPECT_TRUE(q->Push(nullptr));  // a null entry is carried like any other
    EXPECT_EQ(q->Pop()->m_nStatus, 2);
    EXPECT_EQ(q->Pop()->m_nStatus, 3);
    EXPECT_EQ(q->Pop(), nullptr);
    EXPECT_TRUE(q->IsEmpty());

    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([q, t] {
            for (int i = 0; i < kEach; ++i) q->Push(std::make_unique<Counted>(t * kEach + i));
        });
    for (auto& p : producers) p.join();
    std::vector<int> last(kThreads, -1);
    int popped = 0;
    while (auto r = q->Pop()) {
        const int t = r->m_nStatus / kEach, i = r->m_nStatus % kEach;
        EXPECT_GT(i, last[t]);  // each thread's records in the order it pushed them
        last[t] = i;
        ++popped;
    }
    EXPECT_EQ(popped, kThreads * kEach);
    EXPECT_EQ(g_alive, 0);
}

TEST(FwupEventQueue, BoundedAndOwning) {
    CFwupEventQueue queue;
    CFwupEventQueue* q = &queue;
    for (std::size_t i = 0; i < CFwupEventQueue::kMaxRecords; ++i)
        ASSERT_TRUE(q->Push(std::make_unique<Counted>(static_cast<int32_t>(i))));
    EXPECT_FALSE(q->Push(std::make_unique<Counted>(-1)));  // refused and deleted
    EXPECT_EQ(g_alive, static_cast<int>(CFwupEventQueue::kMaxRecords));
    EXPECT_EQ(q->Pop()->m_nStatus, 0);
    EXPECT_TRUE(q->Push(std::make_unique<Counted>(-2)));
    while (q->Pop()) {
    }
    EXPECT_EQ(g_alive, 0);
}

}  // namespace
