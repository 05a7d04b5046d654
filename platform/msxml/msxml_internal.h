// What the SAX reader and the DOM share (not part of the public interface).
#pragma once

#include <libxml/parser.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/msxml.h"

namespace plat::msxml {

// Bounds of a document: characters of text, and elements open at once.
inline constexpr std::size_t kDefaultMaxChars = 8u * 1024 * 1024;  // 16 MiB of UTF-16
inline constexpr int kDefaultMaxDepth = 256;

// Options of every parse: no network, no messages of the parser's own.
inline constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2's global state, set up once per process.
void init_libxml();

// UTF-8 of the parser as UTF-16 (ASCII copied directly).
void assign_utf16(std::u16string& out, const xmlChar* s, std::size_t n);
inline void assign_utf16(std::u16string& out, const xmlChar* s) {
    assign_utf16(out, s, s ? std::char_traits<char>::length(reinterpret_cast<const char*>(s)) : 0);
}
std::u16string utf16(const xmlChar* s);

// True when text starts (after a byte order mark) with an XML declaration.
bool has_declaration(std::u16string_view text);

// The parser's message of an error, without its trailing line end.
std::u16string error_message(const xmlError* error);

}  // namespace plat::msxml
