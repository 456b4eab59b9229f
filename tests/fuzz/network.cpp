// libFuzzer target for what arrives from the network: the RTP header parser,
// the μ-law path and the raw PCM path, each feeding a subscriber that is read
// now and then, so that bad input shows as a crash, a sanitizer report or
// memory that grows without bound.
//
// The first input byte chooses the path; the rest is the datagram.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/log.h"
#include "input/block_waiter.h"
#include "input/rtp_audio_source.h"
#include "input/rtp_packet.h"
#include "input/udp_audio_source.h"

namespace {

// Time moves a little with every datagram; waits cost nothing.
class StepClock : public hk::app::Clock, public hk::input::BlockWaiter {
public:
    double now() const override { return now_; }
    void sleep(double seconds) override { now_ += seconds; }
    double now() override { return now_; }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>&, double seconds) override { now_ += seconds; }
    void tick() { now_ += 0.02; }

private:
    double now_ = 1'700'000'000.0;
};

constexpr long long kConsole = 5004;
constexpr long long kRadio = 5006;

struct Harness {
    Harness() {
        hk::app::program_log().set_sinks({});
        hk::app::program_log().set_level(hk::app::LogLevel::Critical);
    }
    StepClock clock;
    hk::input::UDPAudioSource raw{clock, clock, 4001, "127.0.0.1", 8000, 2.0};
    hk::input::RTPAudioSource rtp{clock, clock, kConsole, kRadio, "127.0.0.1", std::nullopt, 2.0};
    std::shared_ptr<hk::input::Subscription> raw_sub = raw.subscribe();
    std::shared_ptr<hk::input::Subscription> rtp_sub = rtp.subscribe();
    unsigned long count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    const uint8_t* datagram = data + 1;
    const size_t n = std::min<size_t>(size - 1, hk::input::UDPAudioSource::kMaxDatagram);
    h.clock.tick();
    switch (data[0] % 4) {
        case 0:
            h.raw.handle_datagram(datagram, n);
            break;
        case 1:
            h.rtp.handle_datagram(kConsole, datagram, n);
            break;
        case 2:
            h.rtp.handle_datagram(kRadio, datagram, n);
            break;
        default:
            try {
                auto p = hk::input::parse_rtp_packet(datagram, n);
                if (p.payload < datagram || p.payload + p.payload_size > datagram + n) __builtin_trap();
            } catch (const hk::input::RtpError&) {
            }
    }
    if (++h.count % 8 == 0) {
        h.raw.read_from_subscription(*h.raw_sub, 512);
        h.rtp.read_from_subscription(*h.rtp_sub, 512);
        double last_flush = 0;
        h.rtp.on_port_timeout(kConsole, last_flush);
    }
    if (h.raw_sub->queued() > h.raw_sub->capacity() ||
        h.rtp_sub->queued() > h.rtp_sub->capacity() ||
        h.raw_sub->queued_bytes() > h.raw_sub->max_bytes() ||
        h.rtp_sub->queued_bytes() > h.rtp_sub->max_bytes()) {
        __builtin_trap();
    }
    return 0;
}
