// The property attribute list, the stored-attribute list and the status translation.
#include <gtest/gtest.h>

#include "VellicorProxy.h"
#include "platform/text.h"

namespace {

TEST(Lists, PropertyAttributeList) {
    // The earlier text must be gone afterwards: the list replaces the content and is not appended
    // to it.
    _bstr_t list(u"something before");
    CVellicorProxy::FormatMOFAttribList(list);
    const std::u16string expected =
        u"<attrib_list>533,534,535,536,614,616,20011,20007,20004,20009,20006,128,518,25000,25001,"
        u"1,2,12,4,3,37,38,85,8,292,293,588,587,573,15,294,227,574,589,89,90,91,92,290,291,14,0,"
        u"13,9,10,78,28,29,18,19,26,27,77,136,145,140</attrib_list>";
    EXPECT_EQ(list.view(), expected);
    EXPECT_EQ(list.length(), 230u);
    // Every attribute of the record is asked for, once.
    for (const MOFAttribute& a : MOFAttributeTable()) {
        const std::u16string id = plat::to_utf16(std::to_string(a.id));
        const auto text = list.view();
        // The separators belong to the search, so id 1 is not found inside 12 or 128. The first
        // number follows a closing bracket and the last precedes an opening one, hence the two
        // other searches.
        const std::size_t at = text.find(u"," + id + u",");
        const bool first = text.find(u">" + id + u",") != std::u16string_view::npos;
        const bool last = text.find(u"," + id + u"<") != std::u16string_view::npos;
        EXPECT_TRUE(at != std::u16string_view::npos || first || last) << a.id;
    }
}

// Builds the expected text of one stored attribute, including its line breaks and tabs, which are
// part of the comparison.
std::u16string Element(uint32_t id, char16_t letter, std::u16string_view value) {
    return u"\r\n\t<attribute>\r\n\t\t<id>" + plat::to_utf16(std::to_string(id)) +
           u"</id>\r\n\t\t<datatype>" + letter + u"</datatype>\r\n\t\t<value>" +
           std::u16string(value) + u"</value>\r\n\t</attribute>";
}

TEST(Lists, StoredAttributeElements) {
    _bstr_t element(u"kept");
    // -1 marks a switch that is not set and 255 such a number. Nothing is appended for them, and
    // the text already there stays.
    EXPECT_EQ(CVellicorProxy::BoolAttribToXml(-1, 1, element).view(), u"kept");
    EXPECT_EQ(CVellicorProxy::ByteAttribToXml(255, 140, element).view(), u"kept");
    // Only 1 is written as True; 2 gives False. A number is written as it is, with its sign.
    const struct {
        bool boolean;
        int32_t value;
        uint32_t id;
        std::u16string text;
    } cases[] = {
        {true, 1, 0, Element(0, u'F', u"True")},       {true, 0, 128, Element(128, u'F', u"False")},
        {true, 2, 1, Element(1, u'F', u"False")},      {false, 0, 518, Element(518, u'B', u"0")},
        {false, 254, 140, Element(140, u'B', u"254")}, {false, -3, 77, Element(77, u'B', u"-3")},
    };
    for (const auto& c : cases) {
        _bstr_t e;
        if (c.boolean)
            CVellicorProxy::BoolAttribToXml(c.value, c.id, e);
        else
            CVellicorProxy::ByteAttribToXml(c.value, c.id, e);
        EXPECT_EQ(e.view(), c.text);
    }
}

TEST(Lists, StoredAttributeBody) {
    _bstr_t list(u"<attrib_list>");
    CVellicorProxy::FormatStoreAttribList(MOFProperties(), list);
    // A new record has nothing set, so no element is added. The opening tag stays, and the closing
    // tag is left to the caller.
    EXPECT_EQ((list + _bstr_t(u"\r\n</attrib_list>")).view(), u"<attrib_list>\r\n</attrib_list>");

    MOFProperties r;
    r.UPCA = 1;
    r.EAN8 = 0;
    r.BeeperVolume = 2;
    r.RasterMode = 2;
    r.InCradle = 1;       // reported only: never stored
    r.OperationMode = 0;  // the same
    _bstr_t some;
    CVellicorProxy::FormatStoreAttribList(r, some);
    // The order is that of the body and not of the assignments: 518 comes first although it was
    // set after 140.
    EXPECT_EQ(some.view(), Element(518, u'B', u"2") + Element(1, u'F', u"True") +
                               Element(4, u'F', u"False") + Element(140, u'B', u"2"));

    // Every setting set, booleans false and bytes of three digits: the longest body.
    MOFProperties all;
    int elements = 0;
    for (const MOFAttribute& a : MOFAttributeTable()) {
        // "False" is one character longer than "True". For numbers 254 has three digits and avoids
        // 255, which would leave the attribute out.
        if (a.kind == MOFKind::Switch) all.*(a.value) = 0;
        if (a.kind == MOFKind::Number) all.*(a.value) = 254;
    }
    _bstr_t body;
    CVellicorProxy::FormatStoreAttribList(all, body);
    // Moving one character past each match keeps the search from finding the same element again.
    for (std::size_t at = 0; (at = body.view().find(u"<attribute>", at)) != std::u16string::npos;
         ++at)
        ++elements;
    EXPECT_EQ(elements, 43);
    // The fixed markup of one element has 87 characters, so 43 elements take 3741; the ids and
    // values make up the other 286.
    EXPECT_EQ(body.length(), 4027u);
    // Both ids are in the requested list above, but they are not stored even with every switch and
    // number set.
    EXPECT_EQ(body.view().find(u"<id>25000</id>"), std::u16string_view::npos);
    EXPECT_EQ(body.view().find(u"<id>25001</id>"), std::u16string_view::npos);
}

TEST(Lists, StatusToReturnValue) {
    // Several statuses share one return value, such as 107, 113 and 300, which give 114. A status
    // without a translation comes back unchanged, as 10 and 506 do.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 0},     {-1, -1},   {107, 114}, {113, 114}, {114, 114}, {300, 114}, {308, 114},
        {108, 112}, {112, 112}, {117, 124}, {118, 123}, {310, 123}, {311, 123}, {504, 123},
        {200, 104}, {500, 109}, {501, 108}, {502, 106}, {503, 118}, {600, 110}, {10, 10},
        {101, 101}, {116, 116}, {119, 119}, {120, 120}, {506, 506}, {202, 202},
    };
    for (auto [status, value] : cases) EXPECT_EQ(MapStatusToReturnValue(status), value) << status;
}

}  // namespace
