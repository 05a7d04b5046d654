// A run allocates its working copy and nothing per rule or action.
#include <gtest/gtest.h>

#include "GenericKeys.h"
#include "Program.h"
#include "TestSupport.h"
#include "platform/allocation.h"

namespace fenwick {
namespace {

int AllocationsOfOneRun(const std::u16string& script, std::string label,
                        bool keyboardEmulator = false) {
    Program program;
    EXPECT_TRUE(CompileScript(program, script.c_str(), keyboardEmulator));
    std::vector<BYTE> buffer(VOSK_FORMAT_CAPACITY);
    std::copy(label.begin(), label.end(), buffer.begin());
    const unsigned long long before = plat::allocation_count();
    const FormatResult r = ExecuteProgram(program, buffer.data(), static_cast<LONG>(label.size()),
                                          7, 6, VOSK_FORMAT_CAPACITY);
    const auto allocations = static_cast<int>(plat::allocation_count() - before);
    EXPECT_EQ(r.status, FORMAT_STATUS_DONE);
    return allocations;
}

TEST(Allocations, OnlyTheWorkingCopy) {
    std::string rules;
    for (int i = 0; i < 19; ++i) {
        rules +=
            "BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH('#', 0)\r\nWILDCARD_MATCH('A*B?C*')\r\n"
            "END_CRITERIA\r\nBEGIN_ACTION\r\nAPPEND('x')\r\nEND_ACTION\r\nEND_RULE\r\n";
    }
    rules +=
        "BEGIN_RULE\r\nBEGIN_ACTION\r\nREPLACE_ALL('-','')\r\nREPLACE_ALL('a','aa')\r\n"
        "CRUNCH_SPACES\r\nSKIP_START\r\nINSERT('[')\r\nPREPEND('ID:')\r\nPAD_ZEROS(4)\r\n"
        "APPEND('&#x0D;')\r\nREMOVE_SPACES\r\nMOVE_AFTER('=')\r\nSKIP_END\r\nEND_ACTION\r\n"
        "END_RULE\r\n";
    const std::u16string script = test::U16(rules);
    const std::string label = "0123-4567-89ab  cdef=ghij  klmn-opqr-stuv  wxyz-a#";
    EXPECT_EQ(AllocationsOfOneRun(script, label), 1);
    // Data that outgrows the first block: one more block, still nothing per action.
    EXPECT_EQ(AllocationsOfOneRun(script, std::string(200, 'a')), 2);
}

// Data that cannot grow: the run ends not formatted and the caller's label stays as it came.
TEST(Allocations, DataThatCannotGrowIsNotFormatted) {
    Program program;
    ASSERT_TRUE(CompileScript(program,
                              test::Script({"BEGIN_RULE", "BEGIN_ACTION", "REPLACE_ALL('a','aaa')",
                                            "END_ACTION", "END_RULE"})
                                  .c_str(),
                              false));
    // The working copy has room for twice the label: the action needs a larger block.
    const std::string label(400, 'a');
    std::vector<BYTE> buffer(VOSK_FORMAT_CAPACITY);
    std::copy(label.begin(), label.end(), buffer.begin());
    plat::fail_allocation_after(1);  // the working copy, then the larger block fails
    const FormatResult r = ExecuteProgram(program, buffer.data(), static_cast<LONG>(label.size()),
                                          7, 6, VOSK_FORMAT_CAPACITY);
    EXPECT_EQ(plat::fail_allocation_after(-1), -1) << "no allocation failed";
    EXPECT_EQ(r.status, FORMAT_STATUS_NOT_FORMATTED);
    EXPECT_EQ(r.length, static_cast<LONG>(label.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + label.size()), label);
}

// A key sender that takes the characters and types nothing.
class SilentKeys : public CGenericKeys {
public:
    void TypeCharacter(WCHAR, LONG) override { ++typed; }
    int typed = 0;
};

TEST(Allocations, TypingTheDataAllocatesNothing) {
    plat::reset_key_state();  // Caps Lock off: nothing but characters goes out
    SilentKeys keys;
    TransmitObject transmit{&keys, 0, 0};
    StoreTransmitObject(&transmit);
    const std::u16string script = test::Script(
        {"BEGIN_RULE", "BEGIN_ACTION", "SEND_ALL", "SKIP_AHEAD(3)", "SEND_REM", "SEND_UNTIL('#')",
         "SEND_ASCII('ab')", "SEND_ASCII(65)", "END_ACTION", "END_RULE"});
    const std::string label = "0123-4567-89ab  cdef=ghij  klmn-opqr-stuv  wxyz-a#";
    EXPECT_EQ(AllocationsOfOneRun(script, label, true), 1);
    EXPECT_EQ(keys.typed, 50 + 47 + 46 + 2 + 1);
    // A text longer than the conversion's stack room takes one block for itself.
    EXPECT_EQ(AllocationsOfOneRun(script, std::string(300, 'a'), true), 3);
    StoreTransmitObject(nullptr);
}

}  // namespace
}  // namespace fenwick
