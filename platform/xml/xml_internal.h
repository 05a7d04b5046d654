// Helpers shared by the reader and the writer (not part of the public interface).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/comobject.h"
#include "platform/xmllite.h"

// The stream, reader and writer objects are plat::com::Object implementations.
VX_COM_INTERFACE(ISequentialStream, IUnknown, IID_ISequentialStream);
VX_COM_INTERFACE(IStream, ISequentialStream, IID_IStream);
VX_COM_INTERFACE(IXmlReader, IUnknown, IID_IXmlReader);
VX_COM_INTERFACE(IXmlWriter, IUnknown, IID_IXmlWriter);

namespace plat::xml {

// True when the bytes start (after a byte order mark) with "<?xml" and a blank, in
// UTF-8 or UTF-16 of either byte order.
bool starts_with_declaration(const char* bytes, std::size_t size);

// The pseudo-attributes of the XML declaration at the start of text (UTF-8), in order.
std::vector<std::pair<std::string, std::string>> declaration_attributes(std::string_view text);

// The parser hands attribute values with each '&' written as "&#38;": undo that.
std::u16string unescape_ampersands(std::u16string value);

// XML 1.0 characters: tab, line feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD,
// and supplementary characters (as valid surrogate pairs).
// The index of the first character of s that XML cannot hold, or npos.
std::size_t find_invalid_char(std::u16string_view s);

// True for a name without a prefix (no ':'): a letter, '_' or a non-ASCII character,
// then also digits, '-' and '.'.
bool is_ncname(std::u16string_view s);

}  // namespace plat::xml
