/*
 * Checks GUID text conversion in both directions through the COM, RPC and plat functions, using
 * one sample value whose text is known, and then checks freshly created GUIDs. The three families
 * differ in braces, letter case and error codes, so each is tested against its own form.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

constexpr GUID kSample{
    0x2105896C, 0x2B38, 0x4031, {0xBD, 0x0B, 0x7A, 0x9C, 0x4A, 0x39, 0xFB, 0x93}};

TEST(Guid, StringFormsRoundTrip) {
    WCHAR buf[39];
    // The text is 38 characters with braces and hyphens, plus the NUL, so 39 is the smallest
    // buffer that works.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
    ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{2105896C-2B38-4031-BD0B-7A9C4A39FB93}");

    LPOLESTR task = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &task), S_OK);
    EXPECT_EQ(std::u16string(task), buf);
    CoTaskMemFree(task);

    struct Parse {
        const char16_t* text;
        bool ok;
    };
    // The rejected forms are, in order: no braces, one digit short, no closing brace, a misplaced
    // hyphen and a digit that is not hexadecimal. Letter case does not matter.
    for (const Parse& p : {Parse{u"{2105896C-2B38-4031-BD0B-7A9C4A39FB93}", true},
                           Parse{u"{2105896c-2b38-4031-bd0b-7a9c4a39fb93}", true},
                           Parse{u"2105896C-2B38-4031-BD0B-7A9C4A39FB93", false},
                           Parse{u"{2105896C-2B38-4031-BD0B-7A9C4A39FB9}", false},
                           Parse{u"{2105896C-2B38-4031-BD0B-7A9C4A39FB93", false},
                           Parse{u"{2105896C-2B38-4031-BD0B7-A9C4A39FB93}", false},
                           Parse{u"{2105896G-2B38-4031-BD0B-7A9C4A39FB93}", false}}) {
        SCOPED_TRACE(plat::to_utf8(p.text));
        CLSID c{};
        IID i{};
        // Both parsers accept the same texts but report a bad one with different codes.
        EXPECT_EQ(CLSIDFromString(p.text, &c), p.ok ? S_OK : CO_E_CLASSSTRING);
        EXPECT_EQ(IIDFromString(p.text, &i), p.ok ? S_OK : E_INVALIDARG);
        EXPECT_EQ(c, p.ok ? kSample : GUID_NULL);
    }
    // Starts from a non-zero value, which shows that a null string succeeds and clears the output.
    CLSID c = kSample;
    EXPECT_EQ(CLSIDFromString(nullptr, &c), S_OK);
    EXPECT_EQ(c, GUID_NULL);

    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&kSample, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "2105896c-2b38-4031-bd0b-7a9c4a39fb93");
    UUID back{};
    EXPECT_EQ(UuidFromStringA(text, &back), RPC_S_OK);
    EXPECT_EQ(back, kSample);
    RpcStringFreeA(&text);
    EXPECT_EQ(text, nullptr);
    // The RPC parser takes only the form without braces, the opposite of CLSIDFromString.
    unsigned char braced[] = "{2105896c-2b38-4031-bd0b-7a9c4a39fb93}";
    EXPECT_EQ(UuidFromStringA(braced, &back), RPC_S_INVALID_STRING_UUID);

    EXPECT_EQ(plat::guid_to_string(kSample), "{2105896C-2B38-4031-BD0B-7A9C4A39FB93}");
    EXPECT_EQ(plat::guid_to_string(kSample, plat::GuidFormat::plain_lower),
              "2105896c-2b38-4031-bd0b-7a9c4a39fb93");
    EXPECT_EQ(plat::parse_guid("2105896C-2b38-4031-bd0b-7a9c4a39fb93"), kSample);
    EXPECT_EQ(plat::parse_guid(u"{2105896C-2B38-4031-BD0B-7A9C4A39FB93}"), kSample);
    // parse_guid takes the text with or without braces, but not with only one of them.
    EXPECT_EQ(plat::parse_guid("{2105896C-2B38-4031-BD0B-7A9C4A39FB93"), std::nullopt);
}

TEST(Guid, CreatedGuidsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g{};
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);         // version
        // The top two bits must be binary 10. In the sample, 0xBD & 0xC0 is 0x80.
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);  // variant
        seen.insert(plat::guid_to_string(g));
    }
    // The set drops duplicates, so 64 entries mean that all created values differ.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
