// The fixed-capacity ring: runs that wrap, oversized writes that keep their newest
// part, reads, peeks and consumes bounded by what is stored, and the single-element
// form that overwrites the oldest element.
#include "circular_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using Ring = CCircularBuffer<uint8_t, 1200>;

// The values are bytes and wrap after 255, so element 256 equals element 0 when first is 0. Long
// runs therefore repeat every 256 elements.
std::vector<uint8_t> Sequence(std::size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The ring's state after a case, checked as a whole.
void ExpectState(const Ring& ring, uint32_t used, uint32_t readIndex, uint32_t writeIndex) {
    // The counts are checked along with the indexes because equal indexes alone are ambiguous: an
    // empty ring and a full one both have read and write at the same place.
    EXPECT_EQ(ring.get_countUsed(), used);
    EXPECT_EQ(ring.get_countFree(), Ring::Capacity() - used);
    EXPECT_EQ(ring.get_readIndex(), readIndex);
    EXPECT_EQ(ring.get_writeIndex(), writeIndex);
}

TEST(CircularBuffer, OversizedWriteKeepsItsNewestPart) {
    Ring ring;
    const auto data = Sequence(1300);
    // The result is the number stored, not the number offered: of 1300 elements the first 100 are
    // dropped.
    EXPECT_EQ(ring.Write(data.data(), 1300), 1200u);
    ExpectState(ring, 1200, 0, 0);  // full: read and write meet
    // Asks for more than the ring holds; the resize below then cuts the buffer to the 1200
    // elements really delivered.
    std::vector<uint8_t> out(1300);
    EXPECT_EQ(ring.Read(out.data(), 1300), 1200u);
    out.resize(1200);
    EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 100, data.end()));
    ExpectState(ring, 0, 0, 0);
}

TEST(CircularBuffer, WritesThatStoreNothing) {
    struct Case {
        const char* what;
        uint32_t prefill;
        bool nullSource;
        uint32_t count;
    };
    const Case cases[] = {
        {"count 0", 10, false, 0},
        {"null source", 10, true, 5},
        {"full ring", 1200, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring;
        const auto fill = Sequence(c.prefill);
        ASSERT_EQ(ring.Write(fill.data(), c.prefill), c.prefill);
        // Taken after the prefill, so the state check below proves that a refused write moves
        // neither index.
        const uint32_t read = ring.get_readIndex(), write = ring.get_writeIndex();
        const auto more = Sequence(5, 200);
        // A full ring refuses a run outright. Stored elements are not pushed out to make room,
        // which is what sets Write apart from WriteItem.
        EXPECT_EQ(ring.Write(c.nullSource ? nullptr : more.data(), c.count), 0u);
        ExpectState(ring, c.prefill, read, write);
        std::vector<uint8_t> out(c.prefill);
        // Peek shows that the earlier content survived without changing the ring.
        EXPECT_EQ(ring.Peek(out.data(), c.prefill), c.prefill);
        EXPECT_EQ(out, fill);
    }
}

TEST(CircularBuffer, WriteSplitsAtTheEndOfTheStorage) {
    Ring ring;
    // Move both positions to 1160: 40 slots remain before the end.
    const auto pad = Sequence(1160);
    ASSERT_EQ(ring.Write(pad.data(), 1160), 1160u);
    // Consume advances the read index without copying, which leaves an empty ring whose indexes
    // are not 0.
    ASSERT_EQ(ring.Consume(1160), 1160u);
    ExpectState(ring, 0, 1160, 1160);

    const auto data = Sequence(100, 7);
    EXPECT_EQ(ring.Write(data.data(), 100), 100u);
    // The write index wraps to 1160 + 100 - 1200 = 60.
    ExpectState(ring, 100, 1160, 60);  // 40 at the end, 60 at the start
    std::vector<uint8_t> out(100);
    EXPECT_EQ(ring.Read(out.data(), 100), 100u);
    // The two pieces must come back joined in their original order.
    EXPECT_EQ(out, data);
    ExpectState(ring, 0, 60, 60);
}

TEST(CircularBuffer, ReadPeekAndConsumeAreBoundedByWhatIsStored) {
    enum class Op { Read, Peek, Consume };
    struct Case {
        Op op;
        uint32_t stored;
        uint32_t asked;
        uint32_t expected;
        uint32_t usedAfter;
    };
    const Case cases[] = {
        {Op::Read, 30, 100, 30, 0},    {Op::Read, 30, 10, 10, 20},    {Op::Read, 0, 10, 0, 0},
        {Op::Read, 30, 0, 0, 30},      {Op::Peek, 30, 100, 30, 30},   {Op::Peek, 30, 10, 10, 30},
        {Op::Consume, 30, 100, 30, 0}, {Op::Consume, 30, 12, 12, 18}, {Op::Consume, 0, 5, 0, 0},
        {Op::Consume, 30, 0, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " stored " << c.stored
                                        << " asked " << c.asked);
        Ring ring;
        const auto data = Sequence(c.stored, 1);
        ring.Write(data.data(), c.stored);
        const uint32_t readBefore = ring.get_readIndex();
        // One slot more than asked for serves as a guard behind the output. It also keeps the
        // buffer non-empty when asked is 0, so the pointer passed is not null. The stored values
        // run from 1 to at most 30 and cannot be mistaken for 0xEE.
        std::vector<uint8_t> out(c.asked + 1, 0xEE);
        uint32_t got = 0;
        switch (c.op) {
            case Op::Read:
                got = ring.Read(out.data(), c.asked);
                break;
            case Op::Peek:
                got = ring.Peek(out.data(), c.asked);
                break;
            case Op::Consume:
                got = ring.Consume(c.asked);
                break;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(ring.get_countUsed(), c.usedAfter);
        // Consume has no output to compare.
        if (c.op != Op::Consume) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + got),
                      std::vector<uint8_t>(data.begin(), data.begin() + got));
            EXPECT_EQ(out[got], 0xEE);  // nothing written past what was taken
        }
        if (c.op == Op::Peek) {
            // Peek copies but must leave the read index alone, so the same elements can be taken
            // again.
            EXPECT_EQ(ring.get_readIndex(), readBefore);
        }
        if (c.usedAfter == 0) {
            EXPECT_EQ(ring.get_readIndex(), ring.get_writeIndex());
        }
    }
}

TEST(CircularBuffer, ReadIntoNullTakesNothing) {
    Ring ring;
    const auto data = Sequence(4);
    ring.Write(data.data(), 4);
    // A null destination must not count as a way to discard data; all four elements remain stored.
    EXPECT_EQ(ring.Read(nullptr, 4), 0u);
    EXPECT_EQ(ring.Peek(nullptr, 4), 0u);
    EXPECT_EQ(ring.get_countUsed(), 4u);
}

struct Event {
    int id;
};

TEST(CircularBuffer, SingleItemsOverwriteTheOldestWhenFull) {
    CCircularBuffer<Event*, 3> ring;
    // The ring stores addresses, so the events have to exist for as long as items are read from
    // it.
    Event events[5] = {{1}, {2}, {3}, {4}, {5}};
    EXPECT_EQ(ring.ReadItem(), nullptr);  // empty: a null value, nothing changes
    EXPECT_EQ(ring.get_countUsed(), 0u);

    for (int i = 0; i < 3; ++i) ring.WriteItem(&events[i]);
    EXPECT_EQ(ring.get_countUsed(), 3u);
    EXPECT_EQ(ring.get_readIndex(), ring.get_writeIndex());

    // With three slots and both indexes at 0, event 4 goes into slot 0 and the read index moves to
    // 1; event 5 goes into slot 1 and it moves to 2. Reading then starts at slot 2 with event 3.
    ring.WriteItem(&events[3]);  // overwrites 1
    ring.WriteItem(&events[4]);  // overwrites 2
    EXPECT_EQ(ring.get_countUsed(), 3u);
    EXPECT_EQ(ring.ReadItem()->id, 3);
    EXPECT_EQ(ring.ReadItem()->id, 4);
    EXPECT_EQ(ring.ReadItem()->id, 5);
    EXPECT_EQ(ring.ReadItem(), nullptr);
    EXPECT_EQ(ring.get_countFree(), 3u);
}

TEST(CircularBuffer, ItemsAndRunsShareOneOrder) {
    // Traced: 10, 11 and 12 fill slots 0 to 2, 13 fills slot 3, and reading 10 frees slot 0 for
    // 14. The final Read runs through slots 1 to 3 and then slot 0, giving 11, 12, 13, 14.
    CCircularBuffer<uint32_t, 4> ring;
    const uint32_t run[] = {10, 11, 12};
    ring.Write(run, 3);
    ring.WriteItem(13);
    EXPECT_EQ(ring.get_countFree(), 0u);
    EXPECT_EQ(ring.ReadItem(), 10u);
    ring.WriteItem(14);  // wraps to the slot just freed
    uint32_t out[4] = {};
    EXPECT_EQ(ring.Read(out, 4), 4u);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[3], 14u);
}

// The one-element Write refuses an element that does not fit.
TEST(CircularBuffer, OneElementWriteRefusesWhenFull) {
    struct Case {
        const char* what;
        uint32_t prefill;  // elements written before, from index 0
        uint32_t consumed;
        uint32_t result;
        uint32_t used;
        uint32_t readIndex;
        uint32_t writeIndex;
    };
    const Case cases[] = {
        {"empty ring", 0, 0, 1, 1, 0, 1},
        {"one slot free", 1199, 0, 1, 1200, 0, 0},
        {"full", 1200, 0, 0, 1200, 0, 0},
        {"into the last slot of the storage", 1199, 1199, 1, 1, 1199, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring;
        const auto data = Sequence(c.prefill);
        ring.Write(data.data(), c.prefill);
        // Consuming 1199 of 1199 elements leaves an empty ring with both indexes on the last slot.
        // The next element goes there and the write index wraps to 0. In the other rows nothing is
        // consumed.
        ring.Consume(c.consumed);
        const uint8_t item = 0xEE;
        // The overload without a count reports 1 for stored and 0 for refused, so the return value
        // is how a caller learns that the ring was full.
        EXPECT_EQ(ring.Write(&item), c.result);
        ExpectState(ring, c.used, c.readIndex, c.writeIndex);
    }
    CCircularBuffer<uint8_t, 8192> big;
    const uint8_t item = 0x42;
    EXPECT_EQ(big.Write(&item), 1u);
    uint8_t out = 0;
    EXPECT_EQ(big.Read(&out, 1), 1u);
    EXPECT_EQ(out, 0x42);
}

// Every operation checks the ring's invariants; on a ring that keeps them no check ever
// reports, whatever runs of operations come.
int g_reports = 0;
// The counter sits at namespace level because a plain function has no state of its own to carry
// it.
void CountReport(const char*, const char*, int) {
    ++g_reports;
}

TEST(CircularBuffer, ChecksNeverReportOnAConsistentRing) {
    // The hook is shared state outside the ring, so it is set before the first operation and put
    // back to null at the end; otherwise later rings would report here too.
    vxring::ReportHook() = &CountReport;
    g_reports = 0;
    Ring ring;
    // A fixed seed makes every run repeat the same operations, so a failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so bits 16 to 30 are used,
        // giving 0 to 32767.
        return (seed >> 16) & 0x7FFF;
    };
    std::vector<uint8_t> buffer(1500);
    for (int i = 0; i < 20000; ++i) {
        // Lengths go up to 1399, above the capacity of 1200, so oversized requests occur too; the
        // buffer of 1500 covers every length.
        const uint32_t n = next() % 1400;
        switch (next() % 5) {
            case 0:
                ring.Write(buffer.data(), n);
                break;
            case 1:
                ring.Write(buffer.data());
                break;
            case 2:
                ring.Read(buffer.data(), n);
                break;
            case 3:
                ring.Peek(buffer.data(), n);
                break;
            default:
                ring.Consume(n);
                break;
        }
        ASSERT_EQ(ring.get_countUsed() + ring.get_countFree(), Ring::Capacity());
    }
    EXPECT_EQ(g_reports, 0);
    vxring::ReportHook() = nullptr;
}

}  // namespace
