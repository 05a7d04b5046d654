/*
 * Checks the keyboard calls against fixed codes and against the record and key state they leave.
 * That state outlives a single test, so the tests clear or reset what they count on and put back
 * the layout and the sleeper they changed.
 */
#include "platform/input.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base.h"

namespace {

// Fields not named here are zero; flags of 0 mean a key press.
INPUT key(WORD vk, DWORD flags = 0) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = flags;
    return in;
}

struct ScanCase {
    HKL layout;
    char16_t ch;
    int expected;  // shift state << 8 | vk, or -1
};

TEST(VkKeyScan, EnglishAndFrenchLayouts) {
    // The same character is tried on both layouts where they differ: '1' is plain on the US one
    // (0x031) and shifted on the French one (0x131). U+0100 is the first character past the
    // tables.
    const ScanCase cases[] = {
        {HKL_ENGLISH_US, u'a', 0x041},   {HKL_ENGLISH_US, u'A', 0x141},
        {HKL_ENGLISH_US, u'1', 0x031},   {HKL_ENGLISH_US, u'!', 0x131},
        {HKL_ENGLISH_US, u'%', 0x135},   {HKL_ENGLISH_US, u'/', 0x0BF},
        {HKL_ENGLISH_US, u'~', 0x1C0},   {HKL_ENGLISH_US, u'"', 0x1DE},
        {HKL_ENGLISH_US, u' ', 0x020},   {HKL_ENGLISH_US, u'\r', 0x00D},
        {HKL_ENGLISH_US, u'\t', 0x009},  {HKL_ENGLISH_US, u'\b', 0x008},
        {HKL_ENGLISH_US, u'\n', 0x20D},  {HKL_ENGLISH_US, u'\x03', 0x243},
        {HKL_ENGLISH_US, u'\u00E9', -1}, {HKL_ENGLISH_US, u'\u20AC', -1},
        {HKL_FRENCH, u'a', 0x041},       {HKL_FRENCH, u'Q', 0x151},
        {HKL_FRENCH, u'1', 0x131},       {HKL_FRENCH, u'&', 0x031},
        {HKL_FRENCH, u'\u00E9', 0x032},  {HKL_FRENCH, u'\u00E0', 0x030},
        {HKL_FRENCH, u'@', 0x630},       {HKL_FRENCH, u'#', 0x633},
        {HKL_FRENCH, u'\u20AC', 0x645},  {HKL_FRENCH, u'.', 0x1BE},
        {HKL_FRENCH, u'/', 0x1BF},       {HKL_FRENCH, u'!', 0x0DF},
        {HKL_FRENCH, u'%', 0x1C0},       {HKL_FRENCH, u'~', -1},
        {HKL_FRENCH, u'\u0100', -1},
    };
    for (const auto& c : cases) {
        // The SHORT widens with its sign, so a missing key compares equal to -1. The character is
        // printed as a number because C++20 streams refuse char16_t.
        EXPECT_EQ(VkKeyScanExW(c.ch, c.layout), c.expected)
            << "char " << static_cast<int>(c.ch) << " layout " << c.layout;
    }
    // With a layout that is neither of the two, even a plain letter has no key.
    EXPECT_EQ(VkKeyScanExW(u'a', reinterpret_cast<HKL>(0x04070407)), -1);
}

TEST(VkKeyScan, FollowsTheThreadsActiveLayout) {
    EXPECT_EQ(GetKeyboardLayout(0), HKL_ENGLISH_US);
    EXPECT_EQ(VkKeyScanW(u'1'), 0x031);
    EXPECT_EQ(ActivateKeyboardLayout(HKL_FRENCH, 0), HKL_ENGLISH_US);
    EXPECT_EQ(VkKeyScanW(u'1'), 0x131);
    EXPECT_EQ(VkKeyScanA('1'), 0x131);
    // The French layout has a key for U+00E9, but the CHAR version takes only bytes below 0x80.
    EXPECT_EQ(VkKeyScanA(static_cast<CHAR>(0xE9)), -1);
    // A new thread starts on the US layout although this one is on the French.
    std::thread([] { EXPECT_EQ(VkKeyScanW(u'1'), 0x031); }).join();
    EXPECT_EQ(ActivateKeyboardLayout(reinterpret_cast<HKL>(0x1), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refused handle left the French layout active, and later tests on this thread expect the
    // US one.
    ActivateKeyboardLayout(HKL_ENGLISH_US, 0);
}

TEST(SendInput, RecordsEachCallAndRefusesAWrongRecordSize) {
    plat::clear_recorded_inputs();
    INPUT first[2] = {key(0x41), key(0x41, KEYEVENTF_KEYUP)};
    INPUT second[1] = {key(VK_RETURN)};
    EXPECT_EQ(SendInput(2, first, sizeof(INPUT)), 2u);
    EXPECT_EQ(SendInput(1, second, sizeof(INPUT)), 1u);
    // Neither this call nor the null one below may be recorded, hence two calls in the list, not
    // four.
    EXPECT_EQ(SendInput(1, second, sizeof(INPUT) - 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SendInput(1, nullptr, sizeof(INPUT)), 0u);

    auto calls = plat::recorded_input_calls();
    // ASSERT stops the test here, as the indexing below needs these sizes.
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][1].ki.dwFlags, KEYEVENTF_KEYUP);
    EXPECT_EQ(calls[1][0].ki.wVk, VK_RETURN);
    EXPECT_EQ(plat::recorded_inputs().size(), 3u);
    plat::clear_recorded_inputs();
    EXPECT_TRUE(plat::recorded_inputs().empty());
}

TEST(SendInput, KeyStateFollowsTheRecordsAndCapsLockToggles) {
    plat::reset_key_state();
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 0);
    INPUT down = key(VK_CAPITAL);
    INPUT up = key(VK_CAPITAL, KEYEVENTF_KEYUP);
    SendInput(1, &down, sizeof(INPUT));
    // The cast drops the sign: with bit 15 set, the SHORT is negative and would not equal 0x8001.
    EXPECT_EQ(static_cast<unsigned short>(GetKeyState(VK_CAPITAL)), 0x8001u);
    SendInput(1, &up, sizeof(INPUT));
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);
    SendInput(1, &down, sizeof(INPUT));
    SendInput(1, &up, sizeof(INPUT));
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 0);
    // A plain key holds no toggle; a Unicode record changes no key state.
    INPUT a = key(0x41);
    // The character travels in wScan and the key code is 0, so the A key pressed just before must
    // still read as held, 0x8000.
    INPUT uni = key(0, KEYEVENTF_UNICODE);
    uni.ki.wScan = 0x41;
    SendInput(1, &a, sizeof(INPUT));
    SendInput(1, &uni, sizeof(INPUT));
    EXPECT_EQ(static_cast<unsigned short>(GetKeyState(0x41)), 0x8000u);
    plat::set_key_toggle(VK_CAPITAL, true);
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);
    // The A key was never sent up; set_key_toggle released it.
    EXPECT_EQ(GetKeyState(0x41), 0);
    plat::reset_key_state();
    plat::clear_recorded_inputs();
}

TEST(InputSleep, AnInstalledSleeperSeesTheRequestedTime) {
    std::vector<DWORD> slept;
    plat::set_input_sleeper([&](DWORD ms) { slept.push_back(ms); });
    plat::input_sleep(2000);
    plat::input_sleep(5);
    // The sleeper refers to the local slept, so it must be gone before the test returns. The next
    // sleep then adds nothing to the list.
    plat::set_input_sleeper(nullptr);
    plat::input_sleep(0);  // real sleep of nothing
    EXPECT_EQ(slept, (std::vector<DWORD>{2000, 5}));
}

}  // namespace
