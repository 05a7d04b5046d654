// The script compiler's readers: argument lists, literal conversion, escapes.
#pragma once

#include <vector>

#include "Program.h"

namespace fenwick {

using ArgList = std::vector<WideTextSpan>;

// Turns the characters of an argument item into bytes, one per character (U+0000 to
// U+00FF as the byte of that value, every other character as 0x00); a backslash right
// before an apostrophe is dropped.
void ConvertArgumentItem(Operand& target, WideTextSpan item);

// Replaces each escape &#xHH; (lower-case x, two hexadecimal digits) by its byte, in
// place; true when at least one was replaced. Six bytes of that form with a digit that
// is not hexadecimal are no escape and stay as they are.
bool DecodeHexEscapes(Operand& operand);

// Splits the list between the first '(' of the line and the last ')' after it into
// items (spans into the line, quotes kept); false when the list is malformed.
bool ReadArgumentList(WideTextSpan line, ArgList& list);

// A quoted item without its outer quotes, converted; false for anything unquoted.
bool ReadQuotedText(WideTextSpan item, Operand& out);

// A quoted item as ReadQuotedText (isNumeric 0), or an unquoted item's own characters
// (isNumeric 1).
bool ReadTextOrNumber(WideTextSpan item, Operand& out);

// A non-empty item of decimal digits whose value fits a signed 32-bit number.
bool ParseDecimal(WideTextSpan item, LONG& value);

// Writes the event-log entry of one compile under source; returns the result of
// closing the source, 0 when it could not be opened.
int ReportEventLogMessage(const WCHAR* source, const WCHAR* message);

}  // namespace fenwick
