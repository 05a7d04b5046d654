// White space removed from both ends of wide text, in place. White space is tab, line
// feed, vertical tab, form feed, carriage return and space; characters between the
// first and the last other character are never touched.
#pragma once

#include <cstdint>
#include <string>

bool IsWhiteSpace(char16_t c);

// Trims the NUL-terminated text at text: the first count characters, or all of it when
// count is 0 or less. A text of white space only becomes empty.
void TrimWhitespace(char16_t* text, int32_t count);

// Trims the string's text up to its first NUL; the string then holds exactly that.
void TrimWideString(std::u16string& text);
