// Records the service reads after a post, without handing them back: each post takes
// the next slot of a small ring, with a buffer of its own, so that the record and the
// bytes it points to stay as posted until kSlots later posts. The service copies what
// it needs while it handles the message or completion, long before that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_records.h"

template <class Record, std::size_t kSlots>
class CKeptRecords {
public:
    struct Slot {
        Record record{};
        std::vector<uint8_t> bytes;
    };
    // The next slot, its record cleared; its buffer keeps its capacity.
    Slot& Next() {
        Slot& slot = m_Slots[m_nNext];
        m_nNext = (m_nNext + 1) % kSlots;
        slot.record = Record{};
        slot.bytes.clear();
        return slot;
    }

private:
    std::array<Slot, kSlots> m_Slots;
    std::size_t m_nNext = 0;
};

using CKeptImageRecords = CKeptRecords<ImageEventRecord, 8>;
