// The compiled form of a Tarn script and the working record of one execution: operands,
// the edit buffer, criteria, the action classes, rules and the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Fenwick.h"
#include "Spans.h"

namespace fenwick {

// A byte-string argument of an action or of a rule's criteria. isNumeric is 1 when the
// argument was written as a bare number (its bytes are then the digit characters).
struct Operand {
    std::vector<BYTE> bytes;
    LONG isNumeric = 0;

    LONG length() const { return static_cast<LONG>(bytes.size()); }
    const BYTE* data() const { return bytes.data(); }
    bool empty() const { return bytes.empty(); }
};

// The working copy of one Vosk_Execute call. The data lives in a block with spare
// capacity: edits work in place and allocate only when the data outgrows the block.
// The data never grows past the limit; an edit that would fails the whole run.
class Buffer {
public:
    Buffer(const BYTE* data, LONG length, LONG codeType, LONG protocol, LONG* rulesetFlags,
           LONG limit);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Replaces replaceCount bytes at the cursor (-1 counts as 0; a cursor beyond the end
    // counts as the end) by the operand; the cursor ends just behind the operand. A count
    // beyond the data changes nothing.
    void InsertAtCursor(const Operand& operand, LONG replaceCount);
    // Adds the operand after the last byte; the cursor ends at the new length.
    bool AppendBytes(const Operand& operand);
    // Puts the operand in front; the cursor ends on the first old byte when the old data
    // is longer than the operand, else at 0.
    bool PrependBytes(const Operand& operand);
    // Adds n fill bytes after the last byte when 0 <= n <= length; the cursor ends on the
    // last byte.
    void PadEnd(LONG n, BYTE fill);
    // Replaces every occurrence of search from the cursor on, left to right, without
    // searching inserted bytes again (REPLACE_ALL).
    void ReplaceAllFromCursor(const Operand& search, const Operand& replacement);
    // Lowest position p >= max(cursor, 0) where needle lies wholly inside the data; -1
    // when none (also for an empty needle or a cursor at or past the end).
    LONG FindFromCursor(const Operand& needle) const;

    // True once an edit could not be made: the data would pass the limit or memory ran
    // out. The run is then abandoned.
    bool Failed() const { return failed_; }

    BYTE* bytes = nullptr;
    LONG cursor = 0;
    LONG length = 0;
    LONG codeType = 0;
    LONG protocol = 0;
    LONG* rulesetFlags = nullptr;

private:
    // Makes room for newLength bytes; false (and Failed) when it cannot.
    bool Reserve(std::int64_t newLength);

    std::unique_ptr<BYTE[]> storage_;
    LONG capacity_ = 0;
    LONG limit_ = 0;
    bool failed_ = false;
};

// One token of a wildcard pattern: a literal run, '*' or '?'.
struct WildcardToken {
    enum Kind : BYTE { Literal, Star, Question };
    Kind kind = Literal;
    std::uint32_t offset = 0;  // into the pattern
    std::uint32_t length = 0;
};

struct Criteria {
    std::vector<LONG> codeList;
    LONG codeLength = -1;
    Operand matchString;
    LONG matchPosition = -1;
    Operand wildcardPattern;
    LONG protocol = -1;
    // The pattern cut into tokens once, when it is set.
    std::vector<WildcardToken> wildcardTokens;

    bool Matches(const Buffer& buffer) const;
    bool MatchesWildcard(ByteSpan data) const;
    // Stores the pattern and cuts it into tokens.
    void SetWildcardPattern(Operand pattern);
};

struct ActionBase {
    virtual void Execute(Buffer&) const {}
    virtual ~ActionBase() = default;

    Operand operand1;
    Operand operand2;
};

namespace CAction {

#define FENWICK_ACTION(Name)                         \
    struct Name final : ActionBase {                 \
        void Execute(Buffer& buffer) const override; \
    }
#define FENWICK_NUMBER_ACTION(Name)                  \
    struct Name final : ActionBase {                 \
        void Execute(Buffer& buffer) const override; \
        LONG number = 0;                             \
    }

FENWICK_NUMBER_ACTION(PadSpace);
FENWICK_NUMBER_ACTION(PadZero);
FENWICK_ACTION(RemoveSpaces);
FENWICK_ACTION(RemoveZeros);
FENWICK_ACTION(CrunchSpaces);
FENWICK_ACTION(SkipStart);
FENWICK_ACTION(SkipEnd);
FENWICK_NUMBER_ACTION(SkipAhead);
FENWICK_NUMBER_ACTION(SkipBack);
FENWICK_ACTION(ReplaceAll);
FENWICK_ACTION(ReplaceFirst);
FENWICK_ACTION(MoveBefore);
FENWICK_ACTION(MoveAfter);
FENWICK_ACTION(Append);
FENWICK_ACTION(Prepend);
FENWICK_ACTION(Insert);
FENWICK_NUMBER_ACTION(RulesetOn);
FENWICK_NUMBER_ACTION(RulesetOff);
FENWICK_ACTION(SendAll);
FENWICK_ACTION(SendRem);
FENWICK_ACTION(SendUntil);
FENWICK_NUMBER_ACTION(SendPause);
FENWICK_ACTION(SendAscii);
FENWICK_ACTION(SendAlt);
FENWICK_NUMBER_ACTION(SendFunc);
FENWICK_ACTION(SendExtn);
FENWICK_ACTION(SendWin);
FENWICK_ACTION(SendCtrl);
FENWICK_ACTION(SendNumpad);

#undef FENWICK_ACTION
#undef FENWICK_NUMBER_ACTION

}  // namespace CAction

using ActionList = std::vector<std::unique_ptr<ActionBase>>;

struct Rule {
    LONG ruleset = 0;
    std::unique_ptr<Criteria> criteria;
    std::unique_ptr<ActionList> actions;
};

struct Program {
    Program() {
        for (LONG& flag : rulesetFlags) flag = 1;
    }

    std::vector<std::unique_ptr<Rule>> rules;
    std::unique_ptr<Rule> currentRule;
    LONG rulesetFlags[32];
    bool inRule = false;
    bool inCriteria = false;
    bool inAction = false;
    bool criteriaSeen = false;
    bool actionSeen = false;

    // Runs of one program take turns: they share the rule-set flags and, in the keyboard
    // emulator's program, the key sender.
    std::mutex runLock;
};

// Longest data a run may build, unless the data passed in is longer still.
inline constexpr LONG kWorkingLimit = 1 << 20;

// Runs the program over the caller's length bytes at data, whose buffer holds capacity
// bytes; the formatted data is copied back only when it fits.
FormatResult ExecuteProgram(Program& program, BYTE* data, LONG length, LONG codeType, LONG protocol,
                            LONG capacity);

// Compiles text (NUL-terminated) into program and writes the one event-log entry of the
// compile. A null text gives false with nothing reported.
bool CompileScript(Program& program, const WCHAR* text, bool isKeyboardEmulator);

// The transmit object stored by Vosk_SetTransmitObject; null when none is.
TransmitObject* StoredTransmitObject();
void StoreTransmitObject(TransmitObject* object);

}  // namespace fenwick
