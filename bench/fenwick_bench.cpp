// The formatting engine's two costs: assigning (compiling) a 20-rule script, and
// formatting one 50-byte label with it, the work done for every barcode.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Fenwick.h"

namespace {

// Twenty rules: nineteen that select by code type, length, text or pattern and do not
// match the label below, and a last one without criteria that edits it.
std::u16string TwentyRuleScript() {
    std::string s;
    for (int i = 0; i < 19; ++i) {
        s += "BEGIN_RULE\r\nBEGIN_CRITERIA\r\n";
        switch (i % 4) {
            case 0:
                s += "CODE_LIST(" + std::to_string(100 + i) + ", 200)\r\n";
                break;
            case 1:
                s += "CODE_LENGTH(" + std::to_string(60 + i) + ")\r\n";
                break;
            case 2:
                s += "CODE_MATCH('#" + std::to_string(i) + "#', 4)\r\n";
                break;
            case 3:
                s += "WILDCARD_MATCH('X*Y?Z" + std::to_string(i) + "')\r\n";
                break;
        }
        s += "END_CRITERIA\r\nBEGIN_ACTION\r\nPREPEND('<')\r\nAPPEND('>&#x0D;')\r\n"
             "END_ACTION\r\nEND_RULE\r\n";
    }
    s += "BEGIN_RULE\r\nBEGIN_ACTION\r\nREPLACE_ALL('-','')\r\nCRUNCH_SPACES\r\n"
         "SKIP_START\r\nMOVE_AFTER('=')\r\nINSERT('[')\r\nSKIP_END\r\nREMOVE_SPACES\r\n"
         "REPLACE_FIRST('ab','AB')\r\nPAD_ZEROS(4)\r\nPREPEND('ID:')\r\nAPPEND('&#x0D;&#x0A;')\r\n"
         "END_ACTION\r\nEND_RULE\r\n";
    return {s.begin(), s.end()};
}

const std::string kLabel = "0123-4567-89ab  cdef=ghij  klmn-opqr-stuv  wxyz-AB";
static_assert(sizeof("0123-4567-89ab  cdef=ghij  klmn-opqr-stuv  wxyz-AB") == 51);

const GUID kId = {0xB3C4D5E6, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

void BM_AssignTwentyRuleScript(benchmark::State& state) {
    const std::u16string script = TwentyRuleScript();
    std::u16string text;
    for (auto _ : state) {
        text = script;  // an inline script is decoded in place
        if (!Vosk_AssignScript(&kId, text.data())) state.SkipWithError("script refused");
    }
    state.SetLabel(std::to_string(script.size()) + " characters");
}
BENCHMARK(BM_AssignTwentyRuleScript);

void BM_ExecuteOnFiftyByteLabel(benchmark::State& state) {
    std::u16string text = TwentyRuleScript();
    if (!Vosk_AssignScript(&kId, text.data())) {
        state.SkipWithError("script refused");
        return;
    }
    std::vector<BYTE> buffer(VOSK_FORMAT_CAPACITY);
    for (auto _ : state) {
        std::memcpy(buffer.data(), kLabel.data(), kLabel.size());
        FormatResult r = Vosk_Execute(&kId, buffer.data(), static_cast<LONG>(kLabel.size()), 7, 6);
        benchmark::DoNotOptimize(r);
        if (r.status != FORMAT_STATUS_DONE) state.SkipWithError("not formatted");
    }
    // Show what one run makes of the label.
    std::memcpy(buffer.data(), kLabel.data(), kLabel.size());
    const FormatResult r =
        Vosk_Execute(&kId, buffer.data(), static_cast<LONG>(kLabel.size()), 7, 6);
    std::string shown(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(r.length));
    for (char& c : shown) {
        if (c == '\r' || c == '\n') c = '~';
    }
    state.SetLabel(shown);
}
BENCHMARK(BM_ExecuteOnFiftyByteLabel);

}  // namespace
