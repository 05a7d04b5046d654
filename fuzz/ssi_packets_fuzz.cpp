// The SSI packet stream of a Bluetooth scanner: the receive stream cut into packets
// (with its resynchronisation), then decode data, multi-packet transfers, management
// replies and events, images and the crypto exchange. Input: a flags byte (bit 0: the
// scanner is announced to the service; bit 1: it is the model whose decode data come
// in the plain layout), then chunks as the reader receives them, each a length byte
// (0 meaning 1) and that many bytes.
#include <sys/socket.h>
#include <unistd.h>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "fuzz_support.h"
#include "platform/base.h"
#include "platform/winsock.h"
#include "transport_test_support.h"

namespace {

// What the host wrote to the scanner is read and dropped, so that its writes never wait.
void Drain(int peer) {
    uint8_t buffer[4096];
    while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    plat::set_time_scale(0.001);
    gDWRegSSIWriteTimeout = 1000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const auto handles = plat::live_handle_count();
    const auto before = vxtest::Live();
    {
        vxtest::ServiceWindow window;
        ghServiceWnd = window.Handle();
        SOCKET host = INVALID_SOCKET;
        int peer = -1;
        if (!plat::winsock::make_stream_pair(&host, &peer)) std::abort();
        {
            CSSIScanner scanner("AABBCCDDEEFF", static_cast<uint64_t>(host));
            CopyFixedString(scanner.m_DevInfo.SerialNumber, "S123");
            CopyFixedString(scanner.m_DevInfo.ModelNumber, (flags & 2) ? KT5900_MODEL : "MODEL-7");
            CopyFixedString(scanner.m_DevInfo.GUID, "AABBCCDDEEFF");
            if (flags & 1) scanner.SetDeviceReady();
            while (!in.Empty()) {
                std::size_t n = in.Byte();
                const std::vector<uint8_t> chunk = in.Take(n == 0 ? 1 : n);
                scanner.m_cbSsiBuff.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
                scanner.ExtractPacketsAndProcess();
                Drain(peer);
                window.Pump();
            }
            gScannerList.Remove(&scanner);
        }
        ::close(peer);
        window.Pump();
        window.Clear();
        ghServiceWnd = nullptr;
    }
    if (plat::live_handle_count() != handles || !(vxtest::Live() == before)) std::abort();
    return 0;
}
