// The one event-log entry of each compile.
#include "Compiler.h"
#include "platform/io.h"

namespace fenwick {

int ReportEventLogMessage(const WCHAR* source, const WCHAR* message) {
    // CR LF CR LF, then at most 251 characters of text: 255 characters in all.
    WCHAR text[260];
    text[0] = u'\r';
    text[1] = u'\n';
    text[2] = u'\r';
    text[3] = u'\n';
    int n = 4;
    for (const WCHAR* m = message; m && *m && n < 255; ++m) text[n++] = *m;
    text[n] = 0;

    HANDLE log = RegisterEventSourceW(nullptr, source);
    if (!log) return 0;
    LPCWSTR strings[] = {text};
    ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    return DeregisterEventSource(log);
}

}  // namespace fenwick
