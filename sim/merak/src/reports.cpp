#include "merak/reports.h"

#include <algorithm>

namespace sim::merak {

namespace {

Bytes Report(std::initializer_list<uint8_t> head) {
    Bytes r(head);
    r.resize(kReportLength, 0);
    return r;
}

void PutLE16(Bytes& r, std::size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(Bytes& r, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<Bytes> DecodeReports(uint8_t codeType, const Bytes& data, bool longForm,
                                 std::string* error) {
    const std::size_t piece = longForm ? kLongPiece : kShortPiece;
    const std::size_t count = std::max<std::size_t>(1, (data.size() + piece - 1) / piece);
    if (count > (longForm ? 0xFFFFu : 0xFFu)) {
        *error = "a decode of " + std::to_string(data.size()) + " bytes does not fit";
        return {};
    }
    std::vector<Bytes> reports;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * piece;
        const std::size_t n = std::min(piece, data.size() - std::min(at, data.size()));
        Bytes r(kReportLength, 0);
        std::size_t dataAt;
        if (longForm) {
            r[0] = kLongDecode;
            PutLE16(r, 1, static_cast<uint16_t>(count));
            PutLE16(r, 3, static_cast<uint16_t>(i));
            r[5] = static_cast<uint8_t>(n);
            PutLE16(r, 6, codeType);
            dataAt = 8;
        } else {
            r[0] = kShortDecode;
            r[1] = static_cast<uint8_t>(count);
            r[2] = static_cast<uint8_t>(i);
            r[3] = static_cast<uint8_t>(n);
            PutLE16(r, 4, codeType);
            dataAt = 6;
        }
        std::copy_n(data.begin() + static_cast<long>(at), n, r.begin() + static_cast<long>(dataAt));
        reports.push_back(std::move(r));
    }
    return reports;
}

Bytes MultiDecodePayload(uint8_t codeType, const std::vector<Bytes>& decodes) {
    Bytes p{codeType, static_cast<uint8_t>(decodes.size())};
    for (const Bytes& d : decodes) {
        const std::size_t n = std::min<std::size_t>(d.size(), 255);
        p.insert(p.end(), {0, 0, static_cast<uint8_t>(n)});
        p.insert(p.end(), d.begin(), d.begin() + static_cast<long>(n));
    }
    return p;
}

std::vector<Bytes> ManagementFragments(const Bytes& packet) {
    std::vector<Bytes> reports;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kManagementPiece, packet.size() - at);
        Bytes r(kReportLength, 0);
        r[0] = kManagement;
        r[1] = at + n < packet.size() ? 0x10 : 0x00;
        r[2] = static_cast<uint8_t>(n);
        std::copy_n(packet.begin() + static_cast<long>(at), n, r.begin() + 3);
        reports.push_back(std::move(r));
        at += n;
    } while (at < packet.size());
    return reports;
}

Bytes NotificationReport(uint8_t code) {
    return Report({kNotification, code});
}

Bytes AckNakReport(uint8_t id, bool ack) {
    return Report({kAckNak, id, static_cast<uint8_t>(ack ? 1 : 0), 0});
}

Bytes ParameterReport(const std::vector<uint16_t>& words) {
    const std::size_t w = std::min<std::size_t>(words.size(), (kReportLength - 4) / 2);
    Bytes r = Report({kParameters});
    PutLE16(r, 2, static_cast<uint16_t>(w));
    for (std::size_t i = 0; i < w; ++i) PutLE16(r, 4 + 2 * i, words[i]);
    return r;
}

ManagementAssembler::Result ManagementAssembler::Take(const uint8_t* report, std::size_t length,
                                                      Bytes* packet) {
    if (length < 4 || report[0] != kHostManagement) return Result::Bad;
    const uint8_t flags = report[1];
    const std::size_t n = report[3];
    if (n < 1 || n > kHostManagementPiece || 4 + n > length) {
        m_inProgress = false;
        return Result::Bad;
    }
    const bool first = flags == 0x40 || flags == 0xC0;
    const bool last = flags == 0x40 || flags == 0x00;
    if ((flags != 0x40 && flags != 0xC0 && flags != 0x80 && flags != 0x00) ||
        (!first && !m_inProgress)) {
        m_inProgress = false;
        return Result::Bad;
    }
    if (first) m_packet.clear();
    m_packet.insert(m_packet.end(), report + 4, report + 4 + n);
    m_inProgress = !last;
    if (!last) return Result::More;
    *packet = std::move(m_packet);
    m_packet.clear();
    return Result::Packet;
}

Bytes SyntheticImage(ImageKind kind, std::size_t bytes, uint32_t seed) {
    Bytes head, tail;
    switch (kind) {
        case ImageKind::Jpeg:
            // SOI, a JFIF APP0 segment; EOI at the end.
            head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
            tail = {0xFF, 0xD9};
            break;
        case ImageKind::Bmp:
            head = {'B', 'M'};
            break;
        case ImageKind::Tiff:
            head = {0x4D, 0x4D, 0x00, 0x2A};
            break;
    }
    Bytes image = head;
    const std::size_t fill =
        bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < fill; ++i) {
        x = x * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(x >> 24);
        image.push_back(b == 0xFF ? 0xFE : b);  // no marker inside the data
    }
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

uint8_t ImageFormat(ImageKind kind) {
    switch (kind) {
        case ImageKind::Jpeg:
            return 1;
        case ImageKind::Bmp:
            return 3;
        case ImageKind::Tiff:
            return 4;
    }
    return 0;
}

Bytes ImageStream(uint8_t format, const Bytes& data) {
    Bytes s(32, 0);
    PutLE32(s, 0, static_cast<uint32_t>(data.size()));
    s[8] = format;
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

Bytes VideoHeader(uint32_t frameSize) {
    Bytes h(32, 0);
    PutLE32(h, 0, frameSize);
    return h;
}

}  // namespace sim::merak
