#include "SdfSettings.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ConfigText.h"
#include "XMLTokenizer.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

// The text of the first element named name, or empty.
std::u16string ElementText(BSTR text, const std::u16string& name) {
    XMLTokenizer tokenizer;
    tokenizer.SetText(text);
    XMLElementEntry entry;
    entry.pszName = name.c_str();
    tokenizer.SetElementTable(&entry, 1);
    tokenizer.FindNextElement(nullptr);
    // (nDepth is no sign of a find: an element of the outermost level may carry -1.)
    if (entry.pValue == nullptr || entry.pValue == XMLTokenizer::kFoundWithoutText) return {};
    return std::u16string(entry.pValue, entry.nValueLength);
}

int32_t ToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

CSdfSettings::CSdfSettings(std::u16string folder) : m_folder(std::move(folder)) {}

bool CSdfSettings::Fail() {
    m_bFailed = true;
    return false;
}

bool CSdfSettings::Load() {
    m_bFailed = false;
    m_nSelectedCode = 0;
    m_tags.clear();
    m_definitions.clear();
    m_prefix.clear();
    m_suffix.clear();
    std::u16string file;
    const ConfigRead read = ReadConfigFile(m_folder + u"Config.xml", file);
    if (read == ConfigRead::NotUtf8) VX_LOG_ERROR("Config.xml is not UTF-8 text");
    if (read != ConfigRead::Ok) return false;
    BSTR text = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    if (text == nullptr) return false;
    struct Freer {
        BSTR text;
        ~Freer() { SysFreeString(text); }
    } freer{text};

    // Nothing selected: the data stay as they are, and nothing has failed.
    m_nSelectedCode = ToInt32(DecimalPrefix(ElementText(text, u"SDFSELECT")));
    if (m_nSelectedCode == 0) return false;

    // The tags, in the order of SDFTAGDEF.
    const std::u16string names = ElementText(text, u"SDFTAGDEF");
    for (std::u16string_view name : SplitDotted(names)) {
        Tag tag{std::u16string(name), {}};
        const std::u16string items = ElementText(text, tag.name);
        for (std::u16string_view item : SplitDotted(items)) {
            const int64_t value = DecimalPrefix(item);
            if (value < 0 || value > 255) {
                VX_LOG_ERROR(
                    "Config.xml: tag {} has the value {}, which is no byte; the tag is "
                    "not used",
                    plat::to_utf8(tag.name), value);
                tag.value.clear();
                break;
            }
            // A zero (or an item that is no number) ends the tag.
            if (value == 0 || tag.value.size() == kMaxTagBytes) break;
            tag.value.push_back(static_cast<uint8_t>(value));
        }
        m_tags.push_back(std::move(tag));
    }
    if (m_tags.empty()) return Fail();

    // The definitions, in document order.
    {
        XMLTokenizer tokenizer;
        tokenizer.SetText(text);
        XMLElementEntry entry;
        entry.pszName = u"SDFDEF";
        entry.apszAttributeName[0] = u"SdfCode";
        entry.apszAttributeName[1] = u"SdfFormat";
        tokenizer.SetElementTable(&entry, 1);
        const WCHAR* from = nullptr;
        while (true) {
            tokenizer.ClearElementTable();
            const WCHAR* next = tokenizer.FindNextElement(from);
            if (entry.pValue != nullptr || entry.apAttributeValue[0] != nullptr ||
                entry.apAttributeValue[1] != nullptr || entry.nDepth >= 0) {
                Definition d;
                if (entry.apAttributeValue[0] != nullptr)
                    d.code = ToInt32(DecimalPrefix(std::u16string_view(
                        entry.apAttributeValue[0], entry.anAttributeValueLength[0])));
                if (entry.apAttributeValue[1] != nullptr)
                    d.format.assign(entry.apAttributeValue[1], entry.anAttributeValueLength[1]);
                m_definitions.push_back(std::move(d));
            }
            if (next == nullptr) break;
            from = next;
        }
    }

    const auto selected =
        std::find_if(m_definitions.begin(), m_definitions.end(),
                     [this](const Definition& d) { return d.code == m_nSelectedCode; });
    if (selected == m_definitions.end()) return Fail();
    bool afterData = false;
    for (std::u16string_view item : SplitDotted(selected->format)) {
        if (item == u"DATA") {
            afterData = true;
            continue;
        }
        for (const Tag& tag : m_tags) {
            if (tag.name != item) continue;
            std::vector<uint8_t>& target = afterData ? m_suffix : m_prefix;
            target.insert(target.end(), tag.value.begin(), tag.value.end());
            break;
        }
    }
    return true;
}

bool CSdfSettings::ApplyToData(uint8_t* data, uint32_t* length) const {
    if (m_nSelectedCode == 0) return true;
    if (m_bFailed || data == nullptr || length == nullptr || *length > kMaxData) return false;
    const std::size_t total = m_prefix.size() + *length + m_suffix.size();
    if (total > kMaxData) return false;
    std::memmove(data + m_prefix.size(), data, *length);
    if (!m_prefix.empty()) std::memcpy(data, m_prefix.data(), m_prefix.size());
    if (!m_suffix.empty())
        std::memcpy(data + m_prefix.size() + *length, m_suffix.data(), m_suffix.size());
    *length = static_cast<uint32_t>(total);
    return true;
}

bool CSdfSettings::ApplyToPackedData(uint8_t* data, uint16_t* length) const {
    if (m_nSelectedCode == 0) return true;
    if (m_bFailed || data == nullptr || length == nullptr || *length > kMaxData) return false;
    if (m_prefix.empty() && m_suffix.empty()) return true;
    const std::size_t head = m_prefix.empty() ? 0 : m_prefix.size() + 3;
    const std::size_t tail = m_suffix.empty() ? 0 : m_suffix.size() + 3;
    const std::size_t total = head + *length + tail;
    if (total > kMaxData) return false;
    std::memmove(data + head, data, *length);
    auto block = [](uint8_t* at, const std::vector<uint8_t>& bytes) {
        at[0] = 0x01;
        at[1] = static_cast<uint8_t>(bytes.size() >> 8);
        at[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
        std::memcpy(at + 3, bytes.data(), bytes.size());
    };
    if (head != 0) block(data, m_prefix);
    if (tail != 0) block(data + head + *length, m_suffix);
    *length = static_cast<uint16_t>(total);
    return true;
}
