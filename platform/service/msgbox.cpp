// Message boxes: nobody sees one here, so the text goes to standard error and the
// event log.
#include <cstdio>

#include "platform/io.h"
#include "platform/service.h"
#include "platform/text.h"

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT) {
    LPCWSTR caption = lpCaption ? lpCaption : u"Error";
    LPCWSTR text = lpText ? lpText : u"";
    std::string line = plat::to_utf8(caption) + ": " + plat::to_utf8(text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    if (HANDLE log = RegisterEventSourceW(nullptr, caption)) {
        ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, &text, nullptr);
        DeregisterEventSource(log);
    }
    return IDOK;
}
