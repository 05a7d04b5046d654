// The request XML of ExecCommand (inXML) through each reader that takes it: the
// service's request reader (read for an opcode taken from the input), the element
// scan of ASSIGN_FORMATTING_SCRIPT, and the template match and element text of the
// keyboard-emulation opcodes. Input: two bytes of opcode (little-endian), then the text
// as UTF-8.
#include <cstring>

#include "ConfigText.h"
#include "EventHandlerXml.h"
#include "XMLTokenizer.h"
#include "fuzz_support.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {
struct Hub : CEventHandlerXml {};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const int32_t opcode = in.Byte() | (in.Byte() << 8);
    const std::vector<uint8_t> rest = in.Rest();
    const std::u16string text =
        plat::to_utf16(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));

    const auto blocks = plat::global_alloc_stats().live_blocks;
    const auto strings = plat::bstr_stats().live;
    {
        Hub hub;
        CommandRequest request;
        std::memset(&request, 0, sizeof request);
        request.nOpcode = opcode;
        int32_t listCount = 0;
        BSTR bstr = plat::alloc_bstr(text);
        hub.ParseInXml(bstr, &request, &listCount);

        XMLTokenizer tokenizer;
        tokenizer.SetText(bstr);
        XMLElementEntry entry;
        entry.pszName = u"arg-string";
        tokenizer.SetElementTable(&entry, 1);
        tokenizer.FindNextElement(nullptr);
        if (entry.nDepth >= 0 && entry.pValue != nullptr &&
            entry.pValue != XMLTokenizer::kFoundWithoutText) {
            const std::u16string value(tokenizer.CopyValue(entry.pValue, entry.nValueLength));
            if (value.size() > text.size()) std::abort();
        }

        const std::u16string_view view(bstr, text.size());
        for (const char16_t* pattern :
             {u"<inArgs><cmdArgs><arg-bool>+</arg-bool></cmdArgs></inArgs>",
              u"<inArgs><cmdArgs><arg-int>+</arg-int></cmdArgs></inArgs>", u"<inArgs></inArgs>"})
            MatchRequestTemplate(view, pattern);
        std::u16string value;
        FindElementText(bstr, u"arg-bool", value);
        FindElementText(bstr, u"arg-int", value);
        SysFreeString(bstr);
        // The request's owner gives its buffers back as a command does when it ends: an
        // attribute table with every value cleared, or a list of attribute numbers.
        if (request.pArgList != nullptr) {
            if (GlobalSize(request.pArgList) == ARG_LIST_BYTES) {
                for (std::size_t i = 0; i < MAX_ATTRIBUTE_ITEMS; ++i)
                    VariantClear(&request.ArgEntries()[i].vValue);
            }
            GlobalFree(request.pArgList);
        }
    }
    // Every block and string the reader made is released with the request.
    if (plat::global_alloc_stats().live_blocks != blocks || plat::bstr_stats().live != strings)
        std::abort();
    return 0;
}
