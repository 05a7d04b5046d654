// The bulk channel of a simulated Bluetooth scanner: RFCOMM channel 1 of its address, on
// which a host writes firmware records (whole flash-record packets, back to back, each
// delimited by its own big-endian length field). One host connection at a time; its
// reader hands the whole packets of every read to `take`, with the bytes they came in.
// A partial packet waits for the rest; a packet too short to hold its own header ends the
// connection (the stream can no longer be cut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim::devicebus {
class StreamServer;
}

namespace ssisim {

class BulkChannel {
public:
    using Bytes = std::vector<uint8_t>;
    using Take = std::function<void(const std::vector<Bytes>& packets, std::size_t bytes)>;

    // Serves channel on address; throws std::system_error when the bus refuses it.
    BulkChannel(uint64_t address, int channel, Take take);
    // Serves only the connections handed to Serve.
    explicit BulkChannel(Take take);
    ~BulkChannel();
    BulkChannel(const BulkChannel&) = delete;
    BulkChannel& operator=(const BulkChannel&) = delete;

    // Cuts whole packets off the front of pending (a malformed length: false).
    static bool Cut(Bytes* pending, std::vector<Bytes>* packets);

    // Reads a connection (owned from here on) until it ends; the one before has ended.
    void Serve(int fd);

private:
    void ReadLoop(int fd);

    Take take_;
    int wake_ = -1;  // eventfd: stops the reader
    std::mutex mu_;  // reader_
    std::thread reader_;
    std::unique_ptr<sim::devicebus::StreamServer> server_;
};

}  // namespace ssisim
