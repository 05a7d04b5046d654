// Wexley's sink of the service's events. This part: the readers of the event documents,
// which use none of the sink's state. Each parses the text it is given with a DOM
// document of its own and keeps nothing between calls; each returns 0 when it read what
// it reads, else 1, and writes an output only when its own element was read (a holder or
// number it does not reach keeps its value). The calling thread must have entered COM.
//
// Paths are absolute. A plug-and-play document lists its root-level scanner under
// "/outArgs/arg-xml/scanners/scanner" and the scanners cascaded behind a cradle as
// "scanner" elements inside it, nested one level more per cradle on the way down; the
// nested scanners are all of these, at any depth, in document order.
#pragma once

#include <cstdint>

#include "platform/comutil.h"

class CVellicorEventSink {
public:
    // The markup of the first child of the element at path (the payload under
    // "/outArgs/arg-xml") into out. A text that does not load also writes an Error record
    // with the whole text.
    static int32_t ExtractXmlData(BSTR xml, _bstr_t path, _bstr_t& out);

    // ---- Plug-and-play documents ---------------------------------------------------------
    // The root-level scanner and the event's status. Sets the holders to empty, status to
    // -1 and pnp to 1 first. "status" is required; a missing "pnp" is 1.
    static int32_t GetRootScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model, _bstr_t& serial,
                                      int32_t& status, int32_t& pnp);
    // The number of nested scanners; set to 0 first.
    static int32_t GetNestedScannerCount(BSTR xml, int32_t& count);
    // The first nested scanner.
    static int32_t GetNestedScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model,
                                        _bstr_t& serial, int32_t& pnp);
    // The nested scanner at index (from 0).
    static int32_t GetNestedScannerInfoAt(BSTR xml, int32_t index, _bstr_t& scannerId,
                                          _bstr_t& model, _bstr_t& serial, int32_t& pnp);

    // ---- Firmware-update documents (the payload element alone) ----------------------------
    // A missing software component or size is 0, with an Error record; every other field
    // is required, and reading stops at the first that is missing.
    static int32_t GetUFSessionStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status,
                                         int32_t* maxCount);
    static int32_t GetUFDownloadStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                          int32_t* component, int32_t* status);
    static int32_t GetUFDownloadProgressInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                             int32_t* component, int32_t* status,
                                             int32_t* progress);
    static int32_t GetUFDownloadEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                        int32_t* component, int32_t* status, int32_t* size);
    static int32_t GetUFSessionEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status);
    static int32_t GetUFSessionInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status);
};
