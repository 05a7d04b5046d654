// The kinds of the MERAK transport: a MERAK imager (HID and WinUSB interfaces under one
// serial number) and a MERAK cradle with cordless scanners in its slots.
#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "cradle_commands.h"
#include "kinds.h"
#include "merak/scanner.h"

namespace vxsim {

namespace {

class MerakDevice : public SimDevice {
public:
    MerakDevice(std::shared_ptr<sim::ibm::Node> root, sim::merak::ScannerOptions options,
                sim::merak::SimulatedScanner::Log log)
        : m_scanner(std::move(root), std::move(options), std::move(log)) {}

    void Plug() override { m_scanner.Plug(); }
    void Unplug() override { m_scanner.Unplug(); }
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) override {
        return m_scanner.Scan(codeType, data, error);
    }
    bool Command(const std::vector<std::string>& words, const std::vector<std::string>& rest,
                 std::string* error) override {
        const std::string& command = words[0];
        unsigned long number = 0;
        auto text = [&](std::size_t from) {
            std::vector<uint8_t> data;
            if (!ParseHexData(rest[from], &data)) data.assign(rest[from].begin(), rest[from].end());
            return data;
        };
        if (command == "image") {
            sim::merak::ImageKind kind = sim::merak::ImageKind::Jpeg;
            if (words.size() == 2 && words[1] == "bmp") {
                kind = sim::merak::ImageKind::Bmp;
            } else if (words.size() == 2 && words[1] == "tiff") {
                kind = sim::merak::ImageKind::Tiff;
            } else if (words.size() > 2 || (words.size() == 2 && words[1] != "jpeg")) {
                *error = "usage: image [jpeg|bmp|tiff]";
                return false;
            }
            return m_scanner.Image(kind, error);
        }
        if (command == "video") {
            if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
                *error = "usage: video on|off";
                return false;
            }
            return m_scanner.Video(words[1] == "on", error);
        }
        if (command == "iso15434") {
            if (words.size() < 2) {
                *error = "usage: iso15434 <text>|hex:<bytes>";
                return false;
            }
            return m_scanner.Iso15434(text(1), error);
        }
        if (command == "long-scan") {
            if (words.size() < 3 || !ParseNumber(words[1], 0xFFFF, &number)) {
                *error = "usage: long-scan <code-type> <text>|hex:<bytes>";
                return false;
            }
            return m_scanner.Scan(static_cast<uint8_t>(number), text(2), error, true);
        }
        if (command == "multi") {
            if (words.size() < 3 || !ParseNumber(words[1], 255, &number)) {
                *error = "usage: multi <code-type> <text> <text> ...";
                return false;
            }
            std::vector<std::vector<uint8_t>> decodes;
            for (std::size_t i = 2; i < words.size(); ++i)
                decodes.emplace_back(words[i].begin(), words[i].end());
            return m_scanner.ScanMulti(static_cast<uint8_t>(number), decodes, error);
        }
        if (command == "notify") {
            if (words.size() != 2 || !ParseNumber(words[1], 255, &number)) {
                *error = "usage: notify <code>";
                return false;
            }
            m_scanner.Notify(static_cast<uint8_t>(number));
            return true;
        }
        if (command == "hold-record" || command == "release") {
            if (words.size() != 1) {
                *error = "usage: " + command;
                return false;
            }
            if (command == "hold-record")
                m_scanner.HoldFlashAnswer();
            else
                m_scanner.ReleaseAnswer();
            return true;
        }
        if (command == "wait-held") {
            if (words.size() != 1) {
                *error = "usage: wait-held";
                return false;
            }
            if (!m_scanner.WaitAnswerHeld(std::chrono::seconds(60))) {
                *error = "no answer is held";
                return false;
            }
            std::cout << "held" << std::endl;
            return true;
        }
        if (command == "nak" || command == "silent" || command == "nak-chunk") {
            if (words.size() != 2 || !ParseNumber(words[1], 1000, &number)) {
                *error = "usage: " + command + " <n>";
                return false;
            }
            if (command == "nak") m_scanner.NakCommands(static_cast<int>(number));
            if (command == "silent") m_scanner.SilentCommands(static_cast<int>(number));
            if (command == "nak-chunk") m_scanner.NakManagementChunk(static_cast<int>(number));
            return true;
        }
        return CradleCommand(
            m_scanner, words, rest,
            [](sim::ibm::ManagementEngine& cradle, const std::string& serial) {
                sim::ibm::Identity identity;
                identity.serial = serial;
                identity.model = "MC-3300";
                identity.deviceClass = sim::ibm::kClassCordless;
                identity.rsmVersion = cradle.Root()->attributes.at(20011).text;
                return identity;
            },
            error);
    }

private:
    sim::merak::SimulatedScanner m_scanner;
};

sim::merak::ScannerOptions MerakOptionsOf(const Options& options) {
    sim::merak::ScannerOptions scanner;
    const auto& v = options.values;
    unsigned long number = 0;
    if (auto it = v.find("winusb"); it != v.end()) {
        if (it->second != "yes" && it->second != "no")
            throw std::invalid_argument("--winusb takes yes or no");
        scanner.winusb = it->second == "yes";
    }
    if (auto it = v.find("image-split"); it != v.end()) {
        if (!ParseNumber(it->second, 1u << 24, &number))
            throw std::invalid_argument("--image-split takes a byte count");
        scanner.imageSplit = number;
    }
    if (auto it = v.find("image-bytes"); it != v.end()) {
        if (!ParseNumber(it->second, 64u << 20, &number) || number < 64)
            throw std::invalid_argument("--image-bytes takes 64 to 64 MiB");
        scanner.imageBytes = number;
    }
    if (auto it = v.find("fps"); it != v.end()) {
        if (!ParseNumber(it->second, 240, &number) || number == 0)
            throw std::invalid_argument("--fps takes 1 to 240");
        scanner.fps = static_cast<unsigned>(number);
    }
    if (auto it = v.find("video-size"); it != v.end()) {
        std::istringstream in(it->second);
        unsigned w = 0, h = 0;
        char x = 0;
        if (!(in >> w >> x >> h) || x != 'x' || w == 0 || h == 0 || w > 4096 || h > 4096)
            throw std::invalid_argument("--video-size takes WxH, e.g. 640x480");
        scanner.width = w;
        scanner.height = h;
    }
    return scanner;
}

std::vector<std::pair<const char*, const char*>> MerakOptionHelp() {
    return {{"winusb", "yes|no     the imaging interface (default yes)"},
            {"image-split", "N     the first N bytes of an image stream go alone (0: none)"},
            {"image-bytes", "N     size of a synthetic image (default 49152)"},
            {"fps", "N             video frames per second (default 15)"},
            {"video-size", "WxH  video frame size (default 320x240)"}};
}

std::vector<std::pair<const char*, const char*>> MerakCommands() {
    return {
        {"image", "[jpeg|bmp|tiff]  IMAGE_MODE, an image on the image pipe, DECODE_MODE"},
        {"video", "on|off  VIDEO_MODE and JPEG frames on the video pipe, or stop them"},
        {"iso15434", "<text>|hex:<bytes>  an ISO/IEC 15434 record on the image pipe"},
        {"long-scan", "<code-type> <text>|hex:<bytes>  a decode in 0x26 fragments"},
        {"multi", "<code-type> <text> <text> ...  several decodes in one (0x99)"},
        {"notify", "<code>  a notification report"},
        {"nak", "<n>  the next n direct commands get a NAK"},
        {"silent", "<n>  the next n direct commands get no answer"},
        {"nak-chunk", "<k>  chunk k of the next management packet gets a NAK"},
        {"fail-record", "<n>  the n-th firmware record (from 1) fails every time it comes"},
        {"stall", " firmware records get no answer any more"},
        {"hold-record", " the answer to the next firmware record waits until release"},
        {"wait-held", " waits (60 s at most) until an answer waits, then prints held"},
        {"release", " the answer that waits goes"},
    };
}

sim::ibm::Identity MerakIdentity(const Options& options, const char* serial, const char* model,
                                 const char* deviceClass) {
    sim::ibm::Identity identity;
    identity.serial = options.serial.empty() ? serial : options.serial;
    identity.model = options.model.empty() ? model : options.model;
    if (!options.firmware.empty()) identity.firmware = options.firmware;
    identity.deviceClass = deviceClass;
    return identity;
}

}  // namespace

Kind MerakKind() {
    return Kind{"merak",
                "a MERAK imager: HID and WinUSB interfaces under one serial number",
                MerakOptionHelp(),
                MerakCommands(),
                {},
                [](const Options& options) -> std::unique_ptr<SimDevice> {
                    auto root = std::make_shared<sim::ibm::Node>(
                        MerakIdentity(options, "M0000001", "MK-4470", sim::ibm::kClassHandheld));
                    return std::make_unique<MerakDevice>(root, MerakOptionsOf(options),
                                                         options.log);
                }};
}

Kind MerakCradleKind() {
    auto options = MerakOptionHelp();
    options.insert(options.begin(),
                   {{"cordless", "N      cordless scanners in slots 0 to N-1 (0 to 8, default 1)"},
                    {"rsm", "2|3          management protocol version (default 2)"}});
    auto commands = MerakCommands();
    commands.insert(commands.begin(),
                    {{"cordless-scan",
                      "<slot> <code-type> <text>|hex:<bytes>  a decode read by the cordless "
                      "scanner in that slot"},
                     {"join", "<slot> <serial>  a cordless scanner joins the slot (0-7)"},
                     {"leave", "<slot>  the cordless scanner in the slot leaves"}});
    return Kind{"merak-cradle",
                "a MERAK cradle with cordless scanners in its slots",
                options,
                commands,
                {},
                [](const Options& options) -> std::unique_ptr<SimDevice> {
                    unsigned long cordless = 1;
                    if (auto it = options.values.find("cordless");
                        it != options.values.end() && !ParseNumber(it->second, 8, &cordless))
                        throw std::invalid_argument("--cordless takes 0 to 8");
                    auto identity =
                        MerakIdentity(options, "MC000001", "MR-5000", sim::ibm::kClassCradle);
                    if (auto it = options.values.find("rsm"); it != options.values.end()) {
                        if (it->second != "2" && it->second != "3")
                            throw std::invalid_argument("--rsm takes 2 or 3");
                        identity.rsmVersion = it->second + ".0";
                    }
                    auto root = std::make_shared<sim::ibm::Node>(identity);
                    for (unsigned long slot = 0; slot < cordless; ++slot) {
                        sim::ibm::Identity child;
                        child.serial = identity.serial + "-C" + std::to_string(slot);
                        child.model = "MC-3300";
                        child.deviceClass = sim::ibm::kClassCordless;
                        child.rsmVersion = identity.rsmVersion;
                        root->slots[slot] = std::make_shared<sim::ibm::Node>(child);
                    }
                    auto scanner = MerakOptionsOf(options);
                    scanner.winusb = options.values.count("winusb") && scanner.winusb;
                    return std::make_unique<MerakDevice>(root, scanner, options.log);
                }};
}

}  // namespace vxsim
