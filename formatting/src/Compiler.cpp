// The script compiler: lines, keywords, blocks and the handler of every keyword.
#include "Compiler.h"

#include <climits>
#include <new>
#include <string_view>

namespace fenwick {

namespace {

constexpr WCHAR kEventSource[] = u"FENWICK";

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t';
}

class ScriptCompiler {
public:
    ScriptCompiler(Program& program, bool isKeyboardEmulator)
        : program_(program), isKeyboardEmulator_(isKeyboardEmulator) {}

    // Compiles every line of text; false at the first rejected line.
    bool Compile(WideTextSpan text);

private:
    using Handler = bool (ScriptCompiler::*)(WideTextSpan line);
    struct Keyword {
        std::u16string_view name;
        Handler handler;
    };
    static const Keyword kKeywords[];
    static const Keyword kSendKeywords[];

    bool CompileLine(WideTextSpan rest);

    // States.
    bool RuleOpenNoBlock() const {
        return program_.inRule && !program_.inCriteria && !program_.inAction;
    }
    bool InCriteriaBlock() const {
        return program_.inRule && program_.inCriteria && !program_.inAction &&
               program_.currentRule && program_.currentRule->criteria;
    }
    bool InActionBlock() const {
        return program_.inRule && !program_.inCriteria && program_.inAction &&
               program_.currentRule && program_.currentRule->actions;
    }

    // Reads the line's argument list into args_; false when it is malformed or does not
    // hold between min and max items.
    bool ReadArgs(WideTextSpan line, std::size_t min, std::size_t max) {
        args_.clear();
        return ReadArgumentList(line, args_) && args_.size() >= min && args_.size() <= max;
    }

    void AppendAction(std::unique_ptr<ActionBase> action) {
        program_.currentRule->actions->push_back(std::move(action));
    }

    // Block keywords.
    bool BeginRule(WideTextSpan line);
    bool SetRuleset(WideTextSpan line);
    bool BeginCriteria(WideTextSpan line);
    bool EndCriteria(WideTextSpan line);
    bool BeginAction(WideTextSpan line);
    bool EndAction(WideTextSpan line);
    bool EndRule(WideTextSpan line);

    // Criteria keywords.
    bool ReadCodeList(WideTextSpan line);
    bool CodeLength(WideTextSpan line);
    bool CodeMatch(WideTextSpan line);
    bool WildcardMatch(WideTextSpan line);
    bool ProtocolMatch(WideTextSpan line);

    // Action keywords by argument form.
    template <class A>
    bool NoArgument(WideTextSpan line);
    template <class A>
    bool Number(WideTextSpan line);
    template <class A, bool kEscapes>
    bool Text(WideTextSpan line);
    template <class A>
    bool TwoTexts(WideTextSpan line);
    template <class A, std::size_t kMaxItems>
    bool TextOrNumber(WideTextSpan line);

    Program& program_;
    const bool isKeyboardEmulator_;
    ArgList args_;
};

// The thirty keywords of every script, in the order they are tested.
const ScriptCompiler::Keyword ScriptCompiler::kKeywords[] = {
    {u"BEGIN_RULE", &ScriptCompiler::BeginRule},
    {u"SET_RULESET", &ScriptCompiler::SetRuleset},
    {u"BEGIN_CRITERIA", &ScriptCompiler::BeginCriteria},
    {u"CODE_LIST", &ScriptCompiler::ReadCodeList},
    {u"CODE_LENGTH", &ScriptCompiler::CodeLength},
    {u"CODE_MATCH", &ScriptCompiler::CodeMatch},
    {u"WILDCARD_MATCH", &ScriptCompiler::WildcardMatch},
    {u"PROTOCOL_MATCH", &ScriptCompiler::ProtocolMatch},
    {u"END_CRITERIA", &ScriptCompiler::EndCriteria},
    {u"BEGIN_ACTION", &ScriptCompiler::BeginAction},
    {u"PAD_SPACES", &ScriptCompiler::Number<CAction::PadSpace>},
    {u"PAD_ZEROS", &ScriptCompiler::Number<CAction::PadZero>},
    {u"REMOVE_SPACES", &ScriptCompiler::NoArgument<CAction::RemoveSpaces>},
    {u"REMOVE_ZEROS", &ScriptCompiler::NoArgument<CAction::RemoveZeros>},
    {u"CRUNCH_SPACES", &ScriptCompiler::NoArgument<CAction::CrunchSpaces>},
    {u"SKIP_START", &ScriptCompiler::NoArgument<CAction::SkipStart>},
    {u"SKIP_END", &ScriptCompiler::NoArgument<CAction::SkipEnd>},
    {u"SKIP_AHEAD", &ScriptCompiler::Number<CAction::SkipAhead>},
    {u"SKIP_BACK", &ScriptCompiler::Number<CAction::SkipBack>},
    {u"REPLACE_ALL", &ScriptCompiler::TwoTexts<CAction::ReplaceAll>},
    {u"REPLACE_FIRST", &ScriptCompiler::TwoTexts<CAction::ReplaceFirst>},
    {u"MOVE_BEFORE", &ScriptCompiler::Text<CAction::MoveBefore, true>},
    {u"MOVE_AFTER", &ScriptCompiler::Text<CAction::MoveAfter, true>},
    {u"APPEND", &ScriptCompiler::Text<CAction::Append, true>},
    {u"PREPEND", &ScriptCompiler::Text<CAction::Prepend, true>},
    {u"INSERT", &ScriptCompiler::Text<CAction::Insert, true>},
    {u"RULESET_ON", &ScriptCompiler::Number<CAction::RulesetOn>},
    {u"RULESET_OFF", &ScriptCompiler::Number<CAction::RulesetOff>},
    {u"END_ACTION", &ScriptCompiler::EndAction},
    {u"END_RULE", &ScriptCompiler::EndRule},
};

// The keystroke keywords, known only in the keyboard emulator's script.
const ScriptCompiler::Keyword ScriptCompiler::kSendKeywords[] = {
    {u"SEND_ALL", &ScriptCompiler::NoArgument<CAction::SendAll>},
    {u"SEND_REM", &ScriptCompiler::NoArgument<CAction::SendRem>},
    {u"SEND_UNTIL", &ScriptCompiler::Text<CAction::SendUntil, false>},
    {u"SEND_PAUSE", &ScriptCompiler::Number<CAction::SendPause>},
    {u"SEND_ASCII", &ScriptCompiler::TextOrNumber<CAction::SendAscii, 1>},
    {u"SEND_ALT", &ScriptCompiler::TextOrNumber<CAction::SendAlt, SIZE_MAX>},
    {u"SEND_FUNC", &ScriptCompiler::Number<CAction::SendFunc>},
    {u"SEND_EXTN", &ScriptCompiler::Text<CAction::SendExtn, false>},
    {u"SEND_WIN", &ScriptCompiler::TextOrNumber<CAction::SendWin, 1>},
    {u"SEND_CTRL", &ScriptCompiler::TextOrNumber<CAction::SendCtrl, 1>},
    {u"SEND_NPAD", &ScriptCompiler::Text<CAction::SendNumpad, false>},
};

bool StartsWith(WideTextSpan rest, std::u16string_view keyword) {
    return rest.count >= keyword.size() &&
           std::u16string_view(rest.data, keyword.size()) == keyword;
}

bool ScriptCompiler::Compile(WideTextSpan text) {
    std::uint64_t next = 0;
    while (next < text.count) {
        std::uint64_t end = next;
        while (end < text.count && text[end] != u'\r' && text[end] != u'\n') ++end;
        const WideTextSpan line = text.Sub(next, end - next);
        next = end < text.count ? end + 1 : end;

        std::uint64_t first = 0;
        while (first < line.count && IsBlank(line[first])) ++first;
        if (first == line.count) continue;
        if (!CompileLine(line.Sub(first, line.count - first))) return false;
    }
    return true;
}

bool ScriptCompiler::CompileLine(WideTextSpan rest) {
    for (const Keyword& k : kKeywords) {
        if (StartsWith(rest, k.name)) return (this->*k.handler)(rest);
    }
    if (isKeyboardEmulator_) {
        for (const Keyword& k : kSendKeywords) {
            if (StartsWith(rest, k.name)) return (this->*k.handler)(rest);
        }
    }
    return true;  // no keyword: the line is passed over
}

bool ScriptCompiler::BeginRule(WideTextSpan) {
    if (program_.inRule || program_.inCriteria || program_.inAction) return false;
    program_.currentRule = std::make_unique<Rule>();
    program_.inRule = true;
    return true;
}

bool ScriptCompiler::SetRuleset(WideTextSpan line) {
    LONG value = 0;
    if (!RuleOpenNoBlock() || !ReadArgs(line, 1, 1) || !ParseDecimal(args_[0], value)) {
        return false;
    }
    program_.currentRule->ruleset = value;
    return true;
}

bool ScriptCompiler::BeginCriteria(WideTextSpan) {
    if (!RuleOpenNoBlock() || program_.criteriaSeen) return false;
    program_.currentRule->criteria = std::make_unique<Criteria>();
    program_.inCriteria = true;
    program_.criteriaSeen = true;
    return true;
}

bool ScriptCompiler::EndCriteria(WideTextSpan) {
    if (!program_.inRule || !program_.inCriteria || program_.inAction) return false;
    program_.inCriteria = false;
    return true;
}

bool ScriptCompiler::BeginAction(WideTextSpan) {
    if (!RuleOpenNoBlock() || program_.actionSeen) return false;
    program_.currentRule->actions = std::make_unique<ActionList>();
    program_.inAction = true;
    program_.actionSeen = true;
    return true;
}

bool ScriptCompiler::EndAction(WideTextSpan) {
    if (!program_.inRule || program_.inCriteria || !program_.inAction) return false;
    program_.inAction = false;
    return true;
}

bool ScriptCompiler::EndRule(WideTextSpan) {
    if (!RuleOpenNoBlock()) return false;
    program_.rules.push_back(std::move(program_.currentRule));
    program_.inRule = false;
    program_.criteriaSeen = false;
    program_.actionSeen = false;
    return true;
}

bool ScriptCompiler::ReadCodeList(WideTextSpan line) {
    if (!InCriteriaBlock() || !ReadArgs(line, 1, SIZE_MAX)) return false;
    auto& codeList = program_.currentRule->criteria->codeList;
    for (const WideTextSpan& item : args_) {
        LONG code = 0;
        if (!ParseDecimal(item, code)) return false;
        codeList.push_back(code);
    }
    return true;
}

bool ScriptCompiler::CodeLength(WideTextSpan line) {
    LONG value = 0;
    if (!InCriteriaBlock() || !ReadArgs(line, 1, 1) || !ParseDecimal(args_[0], value)) {
        return false;
    }
    program_.currentRule->criteria->codeLength = value;
    return true;
}

bool ScriptCompiler::CodeMatch(WideTextSpan line) {
    if (!InCriteriaBlock() || !ReadArgs(line, 2, 2)) return false;
    Criteria& criteria = *program_.currentRule->criteria;
    Operand text;
    LONG position = 0;
    if (!ReadQuotedText(args_[0], text) || !ParseDecimal(args_[1], position)) return false;
    DecodeHexEscapes(text);
    criteria.matchString = std::move(text);
    criteria.matchPosition = position;
    return true;
}

bool ScriptCompiler::WildcardMatch(WideTextSpan line) {
    if (!InCriteriaBlock() || !ReadArgs(line, 1, 1)) return false;
    Operand pattern;
    if (!ReadQuotedText(args_[0], pattern)) return false;
    DecodeHexEscapes(pattern);
    program_.currentRule->criteria->SetWildcardPattern(std::move(pattern));
    return true;
}

bool ScriptCompiler::ProtocolMatch(WideTextSpan line) {
    LONG value = 0;
    if (!InCriteriaBlock() || !ReadArgs(line, 1, 1) || !ParseDecimal(args_[0], value)) {
        return false;
    }
    program_.currentRule->criteria->protocol = value;
    return true;
}

template <class A>
bool ScriptCompiler::NoArgument(WideTextSpan) {
    if (!InActionBlock()) return false;
    AppendAction(std::make_unique<A>());
    return true;
}

template <class A>
bool ScriptCompiler::Number(WideTextSpan line) {
    if (!InActionBlock() || !ReadArgs(line, 1, 1)) return false;
    auto action = std::make_unique<A>();
    if (!ParseDecimal(args_[0], action->number)) return false;
    AppendAction(std::move(action));
    return true;
}

template <class A, bool kEscapes>
bool ScriptCompiler::Text(WideTextSpan line) {
    if (!InActionBlock() || !ReadArgs(line, 1, 1)) return false;
    auto action = std::make_unique<A>();
    if (!ReadQuotedText(args_[0], action->operand1)) return false;
    if (kEscapes) DecodeHexEscapes(action->operand1);
    AppendAction(std::move(action));
    return true;
}

template <class A>
bool ScriptCompiler::TwoTexts(WideTextSpan line) {
    if (!InActionBlock() || !ReadArgs(line, 2, 2)) return false;
    auto action = std::make_unique<A>();
    if (!ReadQuotedText(args_[0], action->operand1) ||
        !ReadQuotedText(args_[1], action->operand2)) {
        return false;
    }
    DecodeHexEscapes(action->operand1);
    DecodeHexEscapes(action->operand2);
    AppendAction(std::move(action));
    return true;
}

template <class A, std::size_t kMaxItems>
bool ScriptCompiler::TextOrNumber(WideTextSpan line) {
    if (!InActionBlock() || !ReadArgs(line, 1, kMaxItems)) return false;
    auto action = std::make_unique<A>();
    if (!ReadTextOrNumber(args_[0], action->operand1)) return false;
    AppendAction(std::move(action));
    return true;
}

}  // namespace

bool CompileScript(Program& program, const WCHAR* text, bool isKeyboardEmulator) {
    if (!text) return false;
    program.currentRule.reset();
    program.inRule = program.inCriteria = program.inAction = false;
    program.criteriaSeen = program.actionSeen = false;

    std::uint64_t length = 0;
    while (text[length] != 0) ++length;

    bool ok = length <= INT32_MAX;  // every count of the compiled program fits 32 bits
    if (ok) {
        try {
            ok = ScriptCompiler(program, isKeyboardEmulator).Compile({length, text});
        } catch (const std::bad_alloc&) {
            ok = false;  // a script that cannot be held whole is not accepted in part
        }
    }

    const WCHAR* message = isKeyboardEmulator
                               ? (ok ? u"KEYBOARD EMULATOR TARN SCRIPT LOADED SUCCESSFULLY."
                                     : u"KEYBOARD EMULATOR TARN SCRIPT ERROR DETECTED.")
                               : (ok ? u"APPLICATION TARN SCRIPT LOADED SUCCESSFULLY."
                                     : u"APPLICATION TARN SCRIPT ERROR DETECTED.");
    ReportEventLogMessage(kEventSource, message);
    return ok;
}

}  // namespace fenwick
