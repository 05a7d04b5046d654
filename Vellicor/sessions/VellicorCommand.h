// What one command of CVellicor holds while it runs: its request block, the scanner it
// is for (copied), the command lock and what the command took. The request's argument
// buffers are given back when the command ends, on every path.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Vellicor.h"
#include "command_blocks.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"

class CEventHandler;

// What a command needs of its scanner, copied under m_crsDeviceList.
struct TargetInfo {
    int32_t id = -1;
    uint64_t hDevice = 0;
    std::string hostType;
    std::string serial;
    std::string port;
    std::string guid;
    uint8_t devType = 0;
    int32_t scannerType = 0;
    uint8_t rsmUnavailable = 0;
    uint8_t fwInProgress = 0;
    uint8_t locked = 0;
    CVellicor* lockOwner = nullptr;
};

struct CVellicor::CommandContext {
    CEventHandler* hub = nullptr;
    LONG opcode = 0;
    bool synchronous = true;
    LONG* status = nullptr;
    BSTR* outXML = nullptr;
    std::unique_ptr<CommandRequest> request;
    int32_t listCount = 0;
    std::u16string valueText;  // the request's value text while the service sets one
    CommandLock lock;
    bool hasTarget = false;
    TargetInfo target;
    // A claim this command took and the folder of an unpacked firmware archive; both
    // are given back when the plug-in refuses the command.
    bool tookClaim = false;
    std::string unpackedFolder;

    CommandContext() : request(std::make_unique<CommandRequest>()) {
        std::memset(request.get(), 0, sizeof(CommandRequest));
    }
    ~CommandContext() { ReleaseBuffers(); }
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    // Gives back the request's argument buffers: an attribute list with every value
    // cleared, or a list of attribute numbers; the value text.
    void ReleaseBuffers() {
        CommandRequest& r = *request;
        if (r.pArgList != nullptr) {
            if (GlobalSize(r.pArgList) == ARG_LIST_BYTES) {
                for (std::size_t i = 0; i < MAX_ATTRIBUTE_ITEMS; ++i)
                    VariantClear(&r.ArgEntries()[i].vValue);
            }
            GlobalFree(r.pArgList);
            r.pArgList = nullptr;
        }
        r.pwszCurValue = nullptr;
        valueText.clear();
    }

    HRESULT Refuse(int32_t code) {
        *status = code;
        return S_FALSE;
    }
};
