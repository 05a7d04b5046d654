// One parse of a text with a new MSXML SAX reader, the caller's content handler and the
// provider's error handler (which logs what the reader reports). The handlers are plain
// objects of the caller; the reader is released before this returns. An exception that
// ended a callback stopped the reader and is thrown again here, once the reader has
// returned.
#pragma once

#include "ContentHandlerImpl.h"
#include "platform/comutil.h"

// The step at which a parse stopped.
enum class SaxStep { CreateReader, ContentHandler, ErrorHandler, Parse, Done };

SaxStep SaxParse(CContentHandlerImpl& handler, const _bstr_t& text);
