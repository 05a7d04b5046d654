// The data-format settings of "Config.xml": named tags of bytes, format definitions
// that place tags before and after the data, and the definition selected; from them the
// prefix and the suffix that the hidden window inserts into decode data.
//
//   <SDFTAGDEF>STX.ETX</SDFTAGDEF>          the tag names
//   <STX>2</STX> <ETX>3</ETX>               each tag's bytes (decimal, '.'-separated)
//   <SDFDEF SdfCode="1" SdfFormat="STX.DATA.ETX"/>
//   <SDFSELECT>1</SDFSELECT>                the definition in use (0: none)
//
// Read once at start-up; afterwards only read, so the getters need no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

class CSdfSettings {
public:
    // A tag holds at most this many bytes.
    static constexpr std::size_t kMaxTagBytes = 31;
    // Data with prefix and suffix may not grow past this.
    static constexpr uint32_t kMaxData = 8192;

    // folder: where "Config.xml" is, with its trailing separator.
    explicit CSdfSettings(std::u16string folder);

    // Reads the settings; true when a definition was selected and applied. A file that
    // can not be read, or one that selects nothing, leaves the data unchanged; a
    // selection that can not be applied sets the failed flag.
    bool Load();

    // Inserts prefix and suffix into *length bytes at data (a buffer of kMaxData bytes);
    // false when they could not be inserted (data unchanged). True and unchanged while
    // nothing is selected.
    bool ApplyToData(uint8_t* data, uint32_t* length) const;
    // The same on packed data (blocks {0x01, length high, length low, bytes}): prefix
    // and suffix go in as blocks of their own.
    bool ApplyToPackedData(uint8_t* data, uint16_t* length) const;

    int32_t GetSelectedCode() const { return m_nSelectedCode; }
    bool HasFailed() const { return m_bFailed; }
    const std::vector<uint8_t>& GetPrefix() const { return m_prefix; }
    const std::vector<uint8_t>& GetSuffix() const { return m_suffix; }

private:
    struct Tag {
        std::u16string name;
        std::vector<uint8_t> value;
    };
    struct Definition {
        std::u16string format;
        int32_t code = 0;
    };

    bool Fail();

    const std::u16string m_folder;
    std::vector<Tag> m_tags;
    std::vector<Definition> m_definitions;
    int32_t m_nSelectedCode = 0;
    std::vector<uint8_t> m_prefix;
    std::vector<uint8_t> m_suffix;
    bool m_bFailed = false;
};
