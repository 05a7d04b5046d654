// Parameter reads of a MERAK scanner on the bus: one read asks the scanner for seven
// numbers at most, so a request of up to 14 takes two, and its reply holds every number
// asked for, in order. (The simulated scanner answers every read with the same seven.)
#include <gtest/gtest.h>

#include <cstring>

#include "brindle_fixture.h"
#include "opcodes.h"

namespace {

using namespace brindletest;

using ParameterRead = MerakFixture;

TEST_F(ParameterRead, UpToFourteenNumbersAreAnsweredEveryOne) {
    // The scanner answers each read with these seven numbers and values, 16 bits each.
    device_->parameterWords.clear();
    for (uint8_t i = 0; i < 7; ++i)
        for (const uint8_t word : {static_cast<uint8_t>(10 + i), static_cast<uint8_t>(100 + i)}) {
            device_->parameterWords.push_back(word);
            device_->parameterWords.push_back(0);
        }
    for (const int count : {7, 14}) {
        SCOPED_TRACE(count);
        CommandResponse response{};
        ASSERT_EQ(Command(DEVICE_GET_PARAMETERS, &response,
                          [&](CommandRequest& r) {
                              for (int i = 0; i < count; ++i) {
                                  const int16_t number = static_cast<int16_t>(10 + i % 7);
                                  std::memcpy(r.ArgData + 2 * i, &number, sizeof number);
                              }
                              r.nItemCount = count;
                          }),
                  0);
        EXPECT_EQ(response.ListCount(), count);
        EXPECT_EQ(response.nLength, 4u * static_cast<unsigned>(count));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(response.ParameterNumber(i), 10 + i % 7);
            EXPECT_EQ(response.ParameterValue(i), 100 + i % 7);
        }
    }
}

}  // namespace
