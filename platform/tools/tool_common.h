// Small helpers shared by the command-line tools.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace vxtool {

// Matches option words, turns error codes into English and asks for confirmation on the terminal.
// The case-blind comparison is the base of the others: the option test uses it on the text after
// the leading character, and the prompt uses it on the typed answer. It compares the lengths
// first, so the walk over both texts cannot run past the shorter one. Nothing here keeps state
// between calls.
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters for bytes above 127: where char is signed they are negative, and
               // toupper is undefined for such values.
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// "/name" or "-name", in any case.
inline bool is_option(std::string_view arg, std::string_view name) {
    // The length test comes first, so arg[0] exists when it is read, even for an empty argument.
    // "/v" matches the name "v" (2 == 1 + 1), while "--help" does not match "help" (6 against 5).
    return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') &&
           iequals(arg.substr(1), name);
}

// A lone "/" or "-" is no option. A negative number such as "-1" does count as one.
inline bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-');
}

// The system's text for an error code.
inline const char* error_text(DWORD code) {
    // An unlisted code gets the general sentence, so the result is never null. The texts are
    // literals and the caller frees nothing.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough memory resources are available to process this command.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_BAD_PATHNAME:
            return "The specified path is invalid.";
        case ERROR_CANTREAD:
            return "The configuration registry database could not be read.";
        case ERROR_CANTWRITE:
            return "The configuration registry database could not be written.";
        case ERROR_REGISTRY_CORRUPT:
            return "The structure of one of the files containing registry data is corrupt, or "
                   "the file is not a registry file.";
        case ERROR_KEY_DELETED:
            return "Illegal operation attempted on a registry key that has been marked for "
                   "deletion.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely "
                   "fashion.";
        case ERROR_SERVICE_ALREADY_RUNNING:
            return "An instance of the service is already running.";
        case ERROR_SERVICE_DISABLED:
            return "The service cannot be started, either because it is disabled or because it "
                   "has no enabled devices associated with it.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_SERVICE_DEPENDENCY_FAIL:
            return "The dependency service or group failed to start.";
        case ERROR_SERVICE_MARKED_FOR_DELETE:
            return "The specified service has been marked for deletion.";
        case ERROR_SERVICE_EXISTS:
            return "The specified service already exists.";
        case ERROR_PROCESS_ABORTED:
            return "The process terminated unexpectedly.";
        case ERROR_NO_SUCH_USER:
            return "The specified account does not exist.";
        case ERROR_CTX_WINSTATION_NOT_FOUND:
            return "The specified session cannot be found.";
        default:
            return "The operation failed.";
    }
}

// Asks a yes/no question on the terminal; true for "y" or "yes".
inline bool confirm(const std::string& question) {
    std::fputs(question.c_str(), stdout);
    // The question may end without a newline, and would then stay in the buffer while the program
    // waits for input.
    std::fflush(stdout);
    char line[64];
    // End of input or a read error counts as no, so a run without a terminal changes nothing
    // unless the caller skips the question.
    if (!std::fgets(line, sizeof line, stdin)) return false;
    std::string answer(line);
    // Takes off the newline that fgets keeps, and other trailing blanks. Leading blanks stay, so "
    // y" is a no.
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) {
        answer.pop_back();
    }
    return iequals(answer, "y") || iequals(answer, "yes");
}

}  // namespace vxtool
