// The provider's decode statistics, in memory only: per scanner key (MakeScannerKey of
// model and serial number) the count of barcode events since the module was loaded and
// the data type and data label of the latest one. The event sink writes it, the instance
// provider reads it. Its lock is the innermost of the provider: nothing else is called
// while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class CScanDataHandler;

struct DecodeCacheRecord {
    // One more barcode event: both counts rise together and stop at the largest 32-bit
    // value.
    void Count();

    int32_t m_nTotalGoodDecodes = 0;
    int32_t m_nTotalDecodes = 0;
    std::u16string m_strDataType;
    std::u16string m_strDataLabel;
};

class CDecodeCache {
public:
    // The one cache, made on first use.
    static CDecodeCache* GetInstance();

    // Counts one barcode event under the handler's model and serial number and keeps
    // its data type and label (empty ones too). The counts stop at the largest 32-bit
    // value.
    void Update(const CScanDataHandler& handler);

    // 0 for a key without events.
    int32_t GetTotalDecodes(const std::u16string& key) const;
    int32_t GetTotalGoodDecodes(const std::u16string& key) const;

    // The last data label turned back into text: the label ("0x41 0x42" or "41 42")
    // split at single blanks, each token read as a hexadecimal number whose low 8 bits
    // are one character (bytes 0x80 to 0xFF as U+0080 to U+00FF), up to the first
    // character 0. Empty for a key without events.
    std::u16string GetLastDecodeData(const std::u16string& key) const;

    // Cuts text at the first occurrence of delimiter: the token before it, and the text
    // left behind it with exactly one character dropped. When the delimiter does not
    // occur the token is the whole text, which stays as it was, and *found is false.
    static std::u16string GetNextToken(std::u16string& text, std::u16string delimiter,
                                       bool* found = nullptr);

    CDecodeCache(const CDecodeCache&) = delete;
    CDecodeCache& operator=(const CDecodeCache&) = delete;

private:
    CDecodeCache() = default;

    std::map<std::u16string, DecodeCacheRecord> m_mapRecords;
    mutable std::mutex m_crsLock;
};
