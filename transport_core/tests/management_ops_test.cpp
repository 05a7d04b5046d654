// The shared management operations over a scripted exchange: the tone status query (the
// request's bytes, the verdict on each reply, the lines it logs) and the action sequence
// (what goes out, the pauses, the removal of the scanner).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Attribute.h"
#include "ManagementOps.h"
#include "platform/oleauto.h"
#include "support/log_capture.h"
#include "transport_results.h"

namespace {

// One scripted answer: the exchange's result, the reply's status, and the item the reply
// fills (none when filled is false).
struct Answer {
    int rc = 0;
    int32_t status = 0;
    bool filled = true;
    int16_t number = 5017;
    char type = 'B';
    VARTYPE vt = VT_UI1;
    uint8_t value = 0;
};

// Records every request and answers it from a script.
class ScriptedExchange {
public:
    explicit ScriptedExchange(Answer answer) : m_answer(answer) {}

    ManagementExchange Exchange() {
        return [this](const RMDRequest* request, CommandResponse* reply) {
            m_requests.push_back(*request);
            if (request->nCommand == ATTR_GET && request->pData != nullptr)
                m_asked.push_back(*static_cast<const int16_t*>(request->pData));
            if (request->nCommand == ATTR_SET && request->pData != nullptr) {
                const auto* item = static_cast<const AttributeEntry*>(request->pData);
                m_sets.push_back({item->wAttribNum, item->cType, item->vValue.bVal});
            }
            reply->nStatus = m_answer.status;
            if (m_answer.rc == 0 && m_answer.filled && request->nCommand == ATTR_GET) {
                auto* item = reply->ListPointer<AttributeEntry>();
                item->wAttribNum = m_answer.number;
                item->cType = m_answer.type;
                item->vValue.vt = m_answer.vt;
                item->vValue.bVal = m_answer.value;
                reply->SetListCount(1);
            }
            return m_answer.rc;
        };
    }

    struct Set {
        int16_t number;
        char type;
        uint8_t value;
        bool operator==(const Set&) const = default;
    };
    std::vector<RMDRequest> m_requests;
    std::vector<int16_t> m_asked;
    std::vector<Set> m_sets;

private:
    Answer m_answer;
};

TEST(ToneStatus, EachReplyGivesItsResultAndItsLines) {
    constexpr char kFailed[] = "CheckToneStatus: ATTR_GET command Failed";
    constexpr char kOther[] =
        "CheckToneStatus: ATTR_GET command success.But received attribute not the one requested";
    constexpr char kStored[] = "CheckToneStatus: Valid audio file currently stored";
    constexpr char kNone[] = "CheckToneStatus: No audio file currently stored";
    constexpr char kGood[] =
        "CheckToneStatus: Previous audio file download successful. Returning TL_SUCCESS";
    constexpr char kBad[] =
        "CheckToneStatus: Previous audio file download failed. Returning TL_ERR_CMD_FAILED";
    struct Case {
        const char* name;
        int16_t asked;
        Answer answer;
        int result;
        std::vector<std::string> lines;  // after "CheckToneStatus: Starting"
    };
    const Case cases[] = {
        {"nothing stored",
         5017,
         {.value = 0x00},
         TL_SUCCESS,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5017 Value= 0", kNone, kGood}},
        {"stored",
         5017,
         {.value = 0x01},
         TL_SUCCESS,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5017 Value= 1", kStored, kGood}},
        {"download failed",
         5017,
         {.value = 0x02},
         TL_ERR_CMD_FAILED,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5017 Value= 2", kNone, kBad}},
        {"stored, download failed",
         5017,
         {.value = 0x03},
         TL_ERR_CMD_FAILED,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5017 Value= 3", kStored, kBad}},
        {"unused bits",
         5017,
         {.value = 0xFC},
         TL_SUCCESS,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5017 Value= 252", kNone, kGood}},
        {"fence tone",
         5027,
         {.number = 5027, .value = 0x01},
         TL_SUCCESS,
         {"CheckToneStatus: ATTR_GET command success. Att Number = 5027 Value= 1", kStored, kGood}},
        {"type X", 5017, {.type = 'X', .value = 0x01}, TL_ERR_CMD_FAILED, {kOther}},
        {"type F", 5017, {.type = 'F', .vt = VT_BOOL, .value = 0x01}, TL_ERR_CMD_FAILED, {kOther}},
        {"another attribute", 5027, {.number = 5017, .value = 0x01}, TL_ERR_CMD_FAILED, {kOther}},
        {"no item", 5017, {.filled = false}, TL_ERR_CMD_FAILED, {kOther}},
        {"mutex time-out", 5017, {.rc = TL_ERR_TIMEOUT}, TL_ERR_CMD_FAILED, {kFailed}},
        {"management error", 5017, {.rc = -1}, TL_ERR_CMD_FAILED, {kFailed}},
        {"refused", 5017, {.status = 1, .filled = false}, TL_ERR_CMD_FAILED, {kFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = vxtest::CaptureLog();
        ScriptedExchange scanner(c.answer);
        EXPECT_EQ(CheckToneStatus(scanner.Exchange(), c.asked), c.result);
        // One attribute get of the number asked; its packet is 00 06 02 00 then the number.
        ASSERT_EQ(scanner.m_requests.size(), 1u);
        EXPECT_EQ(scanner.m_requests[0].nCommand, ATTR_GET);
        EXPECT_EQ(scanner.m_requests[0].wLength, 6);
        EXPECT_EQ(scanner.m_requests[0].wCount, 1);
        EXPECT_EQ(scanner.m_asked, std::vector<int16_t>{c.asked});
        std::vector<std::string> expected{"CheckToneStatus: Starting"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log->Texts(), expected);
    }
}

TEST(ActionSequence, EachActionIsWrittenAndPausedAfter) {
    auto log = vxtest::CaptureLog();
    HANDLE removed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(removed, nullptr);
    uint16_t actions[] = {1, 257, 300};
    RMDRequest request{};
    request.wCount = 3;
    request.pData = actions;
    ScriptedExchange scanner({});
    EXPECT_EQ(SetActionSequence(scanner.Exchange(), removed, request, 0), TL_SUCCESS);
    // The low byte of each value, as an 'X' item of attribute 6000.
    EXPECT_EQ(scanner.m_sets, (std::vector<ScriptedExchange::Set>{
                                  {6000, 'X', 1}, {6000, 'X', 1}, {6000, 'X', 44}}));
    EXPECT_EQ(log->Count("SetActionSequence: Setting 44 to 6000."), 1u);
    EXPECT_EQ(log->Texts().back(), "SetActionSequence: Completed.");

    // Removed before the call: the first action still goes, the pause after it sees the
    // removal, the rest stays unsent.
    log->Clear();
    ScriptedExchange gone({});
    SetEvent(removed);
    EXPECT_EQ(SetActionSequence(gone.Exchange(), removed, request, 0), TL_ERR_CMD_FAILED);
    EXPECT_EQ(gone.m_sets.size(), 1u);
    EXPECT_EQ(log->Texts(), (std::vector<std::string>{
                                "SetActionSequence: Starting. Number of Actions = 3 Delay = 0",
                                "SetActionSequence: Setting 1 to 6000.",
                                "SetActionSequence: Device is available sending command.",
                                "SetActionSequence: Setting 1 to 6000.",
                                "SetActionSequence: Device removed. Quiting SetActionSequence.",
                                "SetActionSequence: Completed."}));

    // A write the scanner refuses is reported, and the sequence still plays to its end.
    ScriptedExchange refusing({.status = 1});
    EXPECT_EQ(SetActionSequence(refusing.Exchange(), removed, request, 0), TL_ERR_CMD_FAILED);
    EXPECT_EQ(refusing.m_sets.size(), 3u);

    // Past the bound: refused with nothing sent.
    ScriptedExchange held({});
    EXPECT_EQ(SetActionSequence(held.Exchange(), removed, request, 20001), TL_ERR_BAD_ARG);
    EXPECT_TRUE(held.m_requests.empty());

    // An empty list sends nothing.
    ScriptedExchange idle({});
    request.wCount = 0;
    EXPECT_EQ(SetActionSequence(idle.Exchange(), removed, request, 0), TL_SUCCESS);
    EXPECT_TRUE(idle.m_requests.empty());
    CloseHandle(removed);
}

TEST(ActionSequence, BoundCountsEveryPause) {
    const struct {
        uint32_t count;
        uint16_t delay;
        bool fits;
    } cases[] = {{0, 65535, true},  {1, 60000, true}, {1, 60001, false}, {2, 30000, true},
                 {2, 30001, false}, {65535, 0, true}, {60000, 1, true},  {60001, 1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(ActionSequenceFits(c.count, c.delay), c.fits) << c.count << " x " << c.delay;
}

}  // namespace
