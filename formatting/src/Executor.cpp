// The rule walk of one execution.
#include <algorithm>
#include <cstring>
#include <new>

#include "Program.h"

namespace fenwick {

namespace {

bool IsActive(const Rule& rule, const LONG* flags) {
    return rule.ruleset == 0 ||
           (rule.ruleset >= 1 && rule.ruleset <= 31 && flags[rule.ruleset] == 1);
}

// Runs every action of the list; false when the buffer failed on the way.
bool RunActions(const ActionList& actions, Buffer& buffer) {
    for (const auto& action : actions) {
        action->Execute(buffer);
        if (buffer.Failed()) return false;
    }
    return true;
}

}  // namespace

FormatResult ExecuteProgram(Program& program, BYTE* data, LONG length, LONG codeType, LONG protocol,
                            LONG capacity) {
    FormatResult result{data, length, FORMAT_STATUS_EMPTY_RULE, 0};
    std::lock_guard lock(program.runLock);
    try {
        Buffer buffer(data, length, codeType, protocol, program.rulesetFlags, kWorkingLimit);
        bool normalEnd = true;
        for (const auto& rule : program.rules) {
            if (!rule->actions) {
                result.status = FORMAT_STATUS_NO_ACTION_BLOCK;
                normalEnd = false;
                break;
            }
            if (!IsActive(*rule, program.rulesetFlags)) {
                result.status = FORMAT_STATUS_EMPTY_RULE;
                continue;
            }
            if (!rule->criteria) {
                if (rule->actions->empty()) {
                    normalEnd = false;
                    break;
                }
                if (!RunActions(*rule->actions, buffer)) {
                    result.status = FORMAT_STATUS_NOT_FORMATTED;
                    return result;
                }
                continue;
            }
            if (!rule->criteria->Matches(buffer)) {
                result.status = FORMAT_STATUS_EMPTY_RULE;
                continue;
            }
            result.status = FORMAT_STATUS_DONE;
            if (rule->actions->empty()) {
                normalEnd = false;
                break;
            }
            if (!RunActions(*rule->actions, buffer)) {
                result.status = FORMAT_STATUS_NOT_FORMATTED;
                return result;
            }
            break;
        }
        if (!normalEnd) return result;
        if (buffer.length > capacity) {
            result.status = FORMAT_STATUS_NOT_FORMATTED;
            return result;
        }
        if (buffer.length > 0)
            std::memcpy(data, buffer.bytes, static_cast<std::size_t>(buffer.length));
        result.length = buffer.length;
        result.status = FORMAT_STATUS_DONE;
    } catch (const std::bad_alloc&) {
        result = {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
    }
    return result;
}

}  // namespace fenwick
