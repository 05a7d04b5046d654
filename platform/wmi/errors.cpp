// Names of WMI results.
#include <cstdio>

#include "platform/wmi.h"

namespace plat::wmi {

// Turns a result into text for people to read: the symbolic name when it is in the list, otherwise
// the number in hexadecimal.
std::string error_name(HRESULT hr) {
// #code uses the argument as it is spelled, before macro expansion, so the text is the constant's
// name and not its value.
#define VX_NAME(code) \
    case code:        \
        return #code
    // Case values must differ, so a constant equal to one already listed does not compile. S_OK
    // has the value of WBEM_S_NO_ERROR and is reported under that name.
    switch (hr) {
        VX_NAME(WBEM_S_NO_ERROR);
        VX_NAME(WBEM_S_FALSE);
        VX_NAME(WBEM_S_TIMEDOUT);
        VX_NAME(WBEM_E_FAILED);
        VX_NAME(WBEM_E_NOT_FOUND);
        VX_NAME(WBEM_E_ACCESS_DENIED);
        VX_NAME(WBEM_E_PROVIDER_FAILURE);
        VX_NAME(WBEM_E_TYPE_MISMATCH);
        VX_NAME(WBEM_E_OUT_OF_MEMORY);
        VX_NAME(WBEM_E_INVALID_CONTEXT);
        VX_NAME(WBEM_E_INVALID_PARAMETER);
        VX_NAME(WBEM_E_NOT_AVAILABLE);
        VX_NAME(WBEM_E_CRITICAL_ERROR);
        VX_NAME(WBEM_E_NOT_SUPPORTED);
        VX_NAME(WBEM_E_PROVIDER_NOT_FOUND);
        VX_NAME(WBEM_E_PROVIDER_LOAD_FAILURE);
        VX_NAME(WBEM_E_TRANSPORT_FAILURE);
        VX_NAME(WBEM_E_INVALID_NAMESPACE);
        VX_NAME(WBEM_E_INVALID_OBJECT);
        VX_NAME(WBEM_E_INVALID_CLASS);
        VX_NAME(WBEM_E_INVALID_OPERATION);
        VX_NAME(WBEM_E_INVALID_QUERY);
        VX_NAME(WBEM_E_INVALID_QUERY_TYPE);
        VX_NAME(WBEM_E_ALREADY_EXISTS);
        VX_NAME(WBEM_E_ILLEGAL_OPERATION);
        VX_NAME(WBEM_E_INVALID_SYNTAX);
        VX_NAME(WBEM_E_READ_ONLY);
        VX_NAME(WBEM_E_PROVIDER_NOT_CAPABLE);
        VX_NAME(WBEM_E_ILLEGAL_NULL);
        VX_NAME(WBEM_E_INVALID_METHOD);
        VX_NAME(WBEM_E_INVALID_METHOD_PARAMETERS);
        VX_NAME(WBEM_E_CALL_CANCELLED);
        VX_NAME(WBEM_E_SHUTTING_DOWN);
        VX_NAME(WBEM_E_INVALID_OBJECT_PATH);
        VX_NAME(WBEM_E_BUFFER_TOO_SMALL);
        VX_NAME(WBEM_E_NOT_EVENT_CLASS);
        VX_NAME(E_OUTOFMEMORY);
        VX_NAME(E_INVALIDARG);
        VX_NAME(E_NOINTERFACE);
        VX_NAME(E_POINTER);
        VX_NAME(E_FAIL);
        VX_NAME(E_ACCESSDENIED);
        VX_NAME(RPC_E_DISCONNECTED);
        VX_NAME(RPC_E_TIMEOUT);
        VX_NAME(REGDB_E_CLASSNOTREG);
        // Written out by hand because the macro would return the whole HRESULT_FROM_WIN32(...)
        // expression as the name.
        case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
            return "RPC_S_SERVER_UNAVAILABLE";
        default:
            break;
    }
#undef VX_NAME
    // Ten characters and the terminator fit well: E_UNEXPECTED, which is not listed, becomes
    // "0x8000FFFF".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace plat::wmi
