#include "DecodeCache.h"

#include <limits>

#include "ScanDataHandler.h"
#include "ScannerKey.h"
#include "Trim.h"
#include "platform/text.h"

void DecodeCacheRecord::Count() {
    if (m_nTotalDecodes == std::numeric_limits<int32_t>::max()) return;
    ++m_nTotalDecodes;
    ++m_nTotalGoodDecodes;
}

CDecodeCache* CDecodeCache::GetInstance() {
    static CDecodeCache cache;
    return &cache;
}

void CDecodeCache::Update(const CScanDataHandler& handler) {
    const std::u16string key = MakeScannerKey(handler.ModelNumber(), handler.SerialNumber());
    std::lock_guard lock(m_crsLock);
    DecodeCacheRecord& r = m_mapRecords[key];
    r.Count();
    r.m_strDataType = handler.DataType();
    r.m_strDataLabel = handler.DataLabel();
}

int32_t CDecodeCache::GetTotalDecodes(const std::u16string& key) const {
    std::lock_guard lock(m_crsLock);
    auto it = m_mapRecords.find(key);
    return it == m_mapRecords.end() ? 0 : it->second.m_nTotalDecodes;
}

int32_t CDecodeCache::GetTotalGoodDecodes(const std::u16string& key) const {
    std::lock_guard lock(m_crsLock);
    auto it = m_mapRecords.find(key);
    return it == m_mapRecords.end() ? 0 : it->second.m_nTotalGoodDecodes;
}

std::u16string CDecodeCache::GetLastDecodeData(const std::u16string& key) const {
    std::u16string rest;
    {
        std::lock_guard lock(m_crsLock);
        auto it = m_mapRecords.find(key);
        if (it != m_mapRecords.end()) rest = it->second.m_strDataLabel;
    }
    TrimWideString(rest);
    std::u16string result;
    while (!rest.empty()) {
        bool found = false;
        const std::u16string token = GetNextToken(rest, u" ", &found);
        const ULONG value = wcstoul(token.c_str(), nullptr, 16);
        const char16_t c = static_cast<char16_t>(value & 0xFF);
        if (c == 0) break;
        result += c;
        if (!found) break;
    }
    return result;
}

std::u16string CDecodeCache::GetNextToken(std::u16string& text, std::u16string delimiter,
                                          bool* found) {
    const std::size_t at = text.find(delimiter);
    if (found) *found = at != std::u16string::npos;
    if (at == std::u16string::npos) return text;
    std::u16string token = text.substr(0, at);
    text = at + 1 < text.size() ? text.substr(at + 1) : std::u16string();
    return token;
}
