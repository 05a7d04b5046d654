// The editing, cursor, search and rule-set actions.
#include "Program.h"

namespace fenwick::CAction {

namespace {

// Deletes every byte b from the cursor to the end; the bytes before the cursor and the
// cursor stay.
void RemoveFromCursor(Buffer& buffer, BYTE b) {
    if (buffer.cursor < 0 || buffer.cursor >= buffer.length) return;
    LONG write = buffer.cursor;
    for (LONG read = buffer.cursor; read < buffer.length; ++read) {
        if (buffer.bytes[read] != b) buffer.bytes[write++] = buffer.bytes[read];
    }
    buffer.length = write;
}

// Moves the cursor by delta when the target is a byte of the data.
void MoveCursor(Buffer& buffer, std::int64_t delta) {
    const std::int64_t target = std::int64_t{buffer.cursor} + delta;
    if (target >= 0 && target < buffer.length) buffer.cursor = static_cast<LONG>(target);
}

void SetRuleset(Buffer& buffer, LONG number, LONG value) {
    if (number >= 1 && number <= 31) buffer.rulesetFlags[number] = value;
}

}  // namespace

void PadSpace::Execute(Buffer& buffer) const {
    buffer.PadEnd(number, 0x20);
}
void PadZero::Execute(Buffer& buffer) const {
    buffer.PadEnd(number, 0x30);
}
void RemoveSpaces::Execute(Buffer& buffer) const {
    RemoveFromCursor(buffer, 0x20);
}
void RemoveZeros::Execute(Buffer& buffer) const {
    RemoveFromCursor(buffer, 0x30);
}

void CrunchSpaces::Execute(Buffer& buffer) const {
    LONG write = 0;
    bool lastWasSpace = false;
    for (LONG read = 0; read < buffer.length; ++read) {
        const BYTE b = buffer.bytes[read];
        if (b != 0x20) {
            buffer.bytes[write++] = b;
            lastWasSpace = false;
        } else if (!lastWasSpace) {
            buffer.bytes[write++] = b;
            lastWasSpace = true;
        }
    }
    buffer.length = write;
}

void SkipStart::Execute(Buffer& buffer) const {
    buffer.cursor = 0;
}
void SkipEnd::Execute(Buffer& buffer) const {
    buffer.cursor = buffer.length - 1;
}
void SkipAhead::Execute(Buffer& buffer) const {
    MoveCursor(buffer, number);
}
void SkipBack::Execute(Buffer& buffer) const {
    MoveCursor(buffer, -std::int64_t{number});
}

void ReplaceAll::Execute(Buffer& buffer) const {
    buffer.ReplaceAllFromCursor(operand1, operand2);
}

void ReplaceFirst::Execute(Buffer& buffer) const {
    const LONG p = buffer.FindFromCursor(operand1);
    if (p < 0) return;
    buffer.cursor = p;
    buffer.InsertAtCursor(operand2, operand1.length());
}

void MoveBefore::Execute(Buffer& buffer) const {
    const LONG p = buffer.FindFromCursor(operand1);
    if (p >= 0) buffer.cursor = p;
}

void MoveAfter::Execute(Buffer& buffer) const {
    const LONG p = buffer.FindFromCursor(operand1);
    if (p >= 0) buffer.cursor = p + operand1.length();
}

void Append::Execute(Buffer& buffer) const {
    buffer.AppendBytes(operand1);
}
void Prepend::Execute(Buffer& buffer) const {
    buffer.PrependBytes(operand1);
}
void Insert::Execute(Buffer& buffer) const {
    buffer.InsertAtCursor(operand1, 0);
}

void RulesetOn::Execute(Buffer& buffer) const {
    SetRuleset(buffer, number, 1);
}
void RulesetOff::Execute(Buffer& buffer) const {
    SetRuleset(buffer, number, 0);
}

}  // namespace fenwick::CAction
