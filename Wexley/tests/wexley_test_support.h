// Helpers of Wexley's tests. The log is the module's, opened once and kept open: each case
// starts with it closed, its settings as at load and an empty folder of its own, and
// leaves them so, whether its program runs it alone or after other cases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ErrorHandlerImpl.h"
#include "WexleyLog.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comutil.h"
#include "platform/msxml.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace wexley_test {

// COM on the thread, and a current folder of the test's own for the log.
class WexleyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        folder = plat::machine_path("cwd");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        CloseLogFile();
        SetLogSizeLimit(0);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll");
        std::filesystem::current_path(folder.parent_path());
        std::filesystem::remove_all(folder);
        CoUninitialize();
    }

    // The bytes of the log (or of its backup).
    std::string Log(const char* name = "wexley.log") const {
        std::ifstream in(folder / name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The messages of the log's records, in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        const std::string log = Log();
        const std::string start = "\r\r\n[";
        for (std::size_t at = log.find(start); at != std::string::npos;) {
            const std::size_t next = log.find(start, at + start.size());
            std::string record =
                log.substr(at, (next == std::string::npos ? log.size() : next) - at);
            record = record.substr(record.find("] ") + 2);
            if (record.size() >= 2 && record.substr(record.size() - 2) == "\r\n")
                record.resize(record.size() - 2);
            out.push_back(record);
            at = next;
        }
        return out;
    }

    std::filesystem::path folder;
};

inline _bstr_t B(std::u16string_view s) {
    return _bstr_t(s);
}

// Parses text with a new SAX reader, the handler and the provider's error handler.
inline HRESULT Parse(ISAXContentHandler* handler, std::u16string_view text) {
    CErrorHandlerImpl errors;  // outlives the reader, which holds it uncounted
    plat::com::ComPtr<ISAXXMLReader> reader;
    HRESULT hr = CoCreateInstance(CLSID_SAXXMLReader, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                  reader.put_void());
    if (FAILED(hr)) return hr;
    reader->putContentHandler(handler);
    reader->putErrorHandler(&errors);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = plat::alloc_bstr(text);
    hr = reader->parse(v);
    VariantClear(&v);
    return hr;
}

}  // namespace wexley_test
