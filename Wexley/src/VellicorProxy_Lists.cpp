/*
 * Builds the XML attribute lists for reads and stores, and maps status codes to return values.
 * Both lists follow fixed tables: FormatMOFAttribList joins the ids of one table with commas,
 * while FormatStoreAttribList walks the other and writes one element for each value that is set.
 * The row's type letter sends a value through BoolAttribToXml or ByteAttribToXml, and both build
 * their text in Element. Nothing is remembered between calls.
 */
#include <iterator>
#include <string>

#include "VellicorProxy.h"
#include "notification.h"
#include "platform/text.h"
#include "status_codes.h"

// Several statuses share one result, so the mapping cannot be reversed: ERROR_INVALID_SCANNERID
// and ERROR_DEVICE_UNAVAILABLE both give 112. A status without a case comes back unchanged, so the
// caller may get either a mapped code or the raw status.
int32_t MapStatusToReturnValue(const int32_t& status) {
    switch (status) {
        case ERROR_INVALID_ARG:
        case ERROR_INVALID_OPCODE:
        case ERROR_INVALID_TYPE:
        case ERROR_INVALID_INXML:
        case ERROR_XML_INVALID_ARG:
            return 114;
        case ERROR_INVALID_SCANNERID:
        case ERROR_DEVICE_UNAVAILABLE:
            return 112;
        case ERROR_COMMAND_FAILED:
            return 124;
        case ERROR_REQUEST_FAILED:
        case ERROR_XML_INXML_EXCEED_LENGTH:
        case ERROR_XML_EXCEED_BUFFER_LENGTH:
        case ERROR_FW_UPDATE_NOT_INPROGRESS:
            return 123;
        case ERROR_ALREADY_OPENED:
            return 104;
        case ERROR_FW_INVALID_DATFILE:
            return 109;
        case ERROR_FW_UPDATE_FAILED_IN_SCN:
            return 108;
        case ERROR_FW_READ_FAILED_DATFILE:
            return 106;
        case ERROR_FW_UPDATE_INPROGRESS:
            return 118;
        case STATUS_FW_SWCOMP_RESIDENT:
            return 110;
        default:
            return status;
    }
}

namespace {

// The attribute numbers of the property read, in its order.
constexpr int32_t kReadOrder[] = {
    533,   534, 535, 536, 614, 616, 20011, 20007, 20004, 20009, 20006, 128, 518, 25000,
    25001, 1,   2,   12,  4,   3,   37,    38,    85,    8,     292,   293, 588, 587,
    573,   15,  294, 227, 574, 589, 89,    90,    91,    92,    290,   291, 14,  0,
    13,    9,   10,  78,  28,  29,  18,    19,    26,    27,    77,    136, 145, 140,
};
static_assert(std::size(kReadOrder) == 56);

// The settable properties in the order of the store, with their type letters.
struct StoreRow {
    // Must be an id that FindMOFAttribute knows, because FormatStoreAttribList uses the result
    // directly.
    int32_t id;
    char16_t letter;  // 'F' boolean, 'B' byte
};
constexpr StoreRow kStoreOrder[] = {
    {128, u'F'}, {518, u'B'}, {1, u'F'},   {2, u'F'},   {12, u'F'},  {4, u'F'},   {3, u'F'},
    {37, u'F'},  {38, u'F'},  {85, u'F'},  {8, u'F'},   {14, u'F'},  {0, u'F'},   {13, u'F'},
    {9, u'F'},   {10, u'F'},  {78, u'B'},  {28, u'B'},  {29, u'B'},  {18, u'B'},  {19, u'B'},
    {26, u'B'},  {27, u'B'},  {77, u'B'},  {136, u'B'}, {145, u'B'}, {140, u'B'}, {292, u'F'},
    {293, u'F'}, {588, u'F'}, {587, u'F'}, {573, u'F'}, {15, u'F'},  {294, u'F'}, {227, u'F'},
    {574, u'F'}, {589, u'F'}, {89, u'F'},  {90, u'F'},  {91, u'F'},  {92, u'F'},  {290, u'F'},
    {291, u'F'},
};
static_assert(std::size(kStoreOrder) == 43);

// The long long parameter takes int32_t and uint32_t arguments alike without changing their value
// or sign.
std::u16string Decimal(long long v) {
    return plat::to_utf16(std::to_string(v));
}

// Inserts value without XML escaping; the two callers pass only True, False or a decimal number.
_bstr_t& Element(uint32_t id, char16_t letter, const std::u16string& value, _bstr_t& element) {
    const std::u16string text =
        u"\r\n\t<attribute>\r\n\t\t<id>" + Decimal(id) + u"</id>\r\n\t\t<datatype>" + letter +
        u"</datatype>\r\n\t\t<value>" + value + u"</value>\r\n\t</attribute>";
    element = _bstr_t(std::u16string_view(text));
    return element;
}

}  // namespace

void CVellicorProxy::FormatMOFAttribList(_bstr_t& list) {
    std::u16string text = u"<attrib_list>";
    for (std::size_t i = 0; i < std::size(kReadOrder); ++i) {
        if (i) text += u',';
        text += Decimal(kReadOrder[i]);
    }
    text += u"</attrib_list>";
    list = _bstr_t(std::u16string_view(text));
}

_bstr_t& CVellicorProxy::BoolAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element) {
    // An unset switch leaves element as it came. Of the set values only 1 becomes True; the others
    // become False.
    if (value == MOF_SWITCH_UNSET) return element;
    return Element(attributeId, u'F', value == 1 ? u"True" : u"False", element);
}

_bstr_t& CVellicorProxy::ByteAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element) {
    if (value == MOF_NUMBER_UNSET) return element;
    return Element(attributeId, u'B', Decimal(value), element);
}

// Appends to list without clearing it or adding an enclosing tag, so earlier content stays in
// front. A record with nothing set leaves list as it was.
void CVellicorProxy::FormatStoreAttribList(const MOFProperties& record, _bstr_t& list) {
    for (const StoreRow& row : kStoreOrder) {
        const MOFAttribute* a = FindMOFAttribute(row.id);
        // Made anew for each row: an unset value leaves it untouched, so one shared by the whole
        // loop would add the previous row's element again.
        _bstr_t element;
        const int32_t value = record.*(a->value);
        if (row.letter == u'F')
            BoolAttribToXml(value, static_cast<uint32_t>(row.id), element);
        else
            ByteAttribToXml(value, static_cast<uint32_t>(row.id), element);
        if (element.length()) list += element;
    }
}
