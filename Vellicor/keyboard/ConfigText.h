// Text helpers of keyboard emulation and the data-format settings: reading
// "Config.xml", decimal prefixes, dotted lists and the request templates of the
// keyboard-emulation opcodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oleauto.h"
#include "platform/types.h"

// Why a configuration file gave no text.
enum class ConfigRead { Ok, NotOpened, SizeUnknown, NotRead, NotUtf8 };

// Reads the whole file at path (shared read) as UTF-8 into text.
ConfigRead ReadConfigFile(const std::u16string& path, std::u16string& text);

// The leading decimal number of text: optional sign, then digits; 0 when text does not
// begin so. Saturates at the int64 limits.
int64_t DecimalPrefix(std::u16string_view text);

// The items of a list separated by '.', without empty ones.
std::vector<std::u16string_view> SplitDotted(std::u16string_view text);

// Text without the blanks (space, tab, CR, LF) at its end.
std::u16string_view TrimTrailingBlanks(std::u16string_view text);

// Whether a request matches its template. Blanks before the first '<' are skipped and
// the first other character must be '<'; then the request must follow the template
// character by character (element names exactly, with case), where blanks are skipped
// between tags, after a '<' and before a '>'; "+" in the template stands for a
// non-empty text up to the next '<' (blanks before it skipped); an element written in
// its empty form ("<name/>") stands for the template's "<name></name>" where nothing is
// expected between the two. What follows the template's end is not looked at.
bool MatchRequestTemplate(std::u16string_view request, std::u16string_view pattern);

// The text of the first element named name in xml (leading blanks removed, trailing
// ones too); false when there is no such element or it has no text.
bool FindElementText(BSTR xml, const WCHAR* name, std::u16string& text);
