// The network receive path: datagrams per second that one raw UDP source with
// three subscribers takes on loopback without loss, and the CPU one datagram
// costs on the receive thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "app/log.h"
#include "fakes/free_udp_port.h"
#include "input/udp_audio_source.h"

namespace {

using namespace std::chrono;


// Replaces the log sinks with none and raises the level to Critical, so log writes on the receive
// and reader threads stay out of the measured time.
void quiet() {
    hk::app::program_log().set_sinks({});
    hk::app::program_log().set_level(hk::app::LogLevel::Critical);
}

// Sends `rate` datagrams of 160 samples per second for one second, paced,
// while three readers drain their subscriptions; counts what each reader got.
void BM_SustainedRate(benchmark::State& state) {
    quiet();
    // The argument is the send rate in datagrams per second; with Iterations(1) each rate runs the
    // paced second once.
    const long long rate = state.range(0);
    hk::app::SystemClock clock;
    for (auto _ : state) {
        // Each iteration binds its own free port and builds a new source, so nothing from a
        // previous rate is still queued.
        long long port = hk::test::free_udp_port();
        hk::input::UDPAudioSource source(clock, hk::input::real_block_waiter(), port, "127.0.0.1", 8000, 2.0);
        source.start();
        std::atomic<bool> done{false};
        // Per-reader counts of non-zero samples, not datagrams: every sent sample is 1000, so a
        // reader that got everything reaches rate * 160.
        std::vector<std::atomic<long long>> got(3);
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            // The subscription is taken on the main thread before the reader starts, so all three
            // readers are subscribed before the first datagram is sent.
            readers.emplace_back([&, r, sub = source.subscribe()] {
                while (!done) {
                    auto frame = source.read_from_subscription(*sub, 2048);
                    long long nonzero = 0;
                    // Only non-zero samples count, so zero samples in a returned frame do not add
                    // to what was delivered.
                    for (int16_t v : frame) nonzero += v != 0;
                    got[static_cast<std::size_t>(r)] += nonzero;
                }
                // Whatever is still queued counts too.
                while (sub->queued() > 0) {
                    auto frame = source.read_from_subscription(*sub, 2048);
                    for (int16_t v : frame) got[static_cast<std::size_t>(r)] += v != 0;
                }
            });
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int16_t> block(160, 1000);
        auto start = steady_clock::now();
        for (long long i = 0; i < rate; ++i) {
            // Pacing uses absolute due times, so a late wake-up does not delay later sends. At a
            // rate of 1000, datagram 250 is due 0.25 s after start.
            auto due = start + duration<double>(static_cast<double>(i) / static_cast<double>(rate));
            std::this_thread::sleep_until(due);
            ::sendto(fd, block.data(), block.size() * 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ::close(fd);
        // Gives the receive thread and the readers 300 ms to take the last datagrams before the
        // readers are told to stop.
        std::this_thread::sleep_for(milliseconds(300));
        done = true;
        for (auto& t : readers) t.join();
        // The stats are read before stop(), while the source still holds them.
        auto stats = source.get_stats();
        source.stop();
        long long least = std::min({got[0].load(), got[1].load(), got[2].load()});
        state.counters["sent"] = static_cast<double>(rate);
        state.counters["received"] = static_cast<double>(stats.packets_received);
        // The slowest reader's share of the samples sent. At rate 1000 that is 160000 samples, so
        // a reader with 152000 gives 0.95.
        state.counters["delivered_share"] = static_cast<double>(least) / static_cast<double>(rate * 160);
    }
}
// Real time is used because each rate is one paced second of wall time; the CPU time of the main
// thread would mostly be sleep.
BENCHMARK(BM_SustainedRate)->Arg(50)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(100000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of one datagram on the receive thread: decode and hand to three queues.
void BM_HandleDatagram(benchmark::State& state) {
    quiet();
    hk::app::SystemClock clock;
    // start() is never called, so no receive thread runs; the loop below feeds handle_datagram
    // directly.
    hk::input::UDPAudioSource source(clock, hk::input::real_block_waiter(), 0, "127.0.0.1", 8000, 2.0);
    std::vector<std::shared_ptr<hk::input::Subscription>> subs = {source.subscribe(), source.subscribe(),
                                                                  source.subscribe()};
    // 320 bytes is 160 two-byte samples, the same size that BM_SustainedRate sends.
    std::vector<uint8_t> datagram(320, 1);
    long long n = 0;
    for (auto _ : state) {
        source.handle_datagram(datagram.data(), datagram.size());
        // Nothing reads the three subscriptions, so they are cleared every 1000 datagrams to keep
        // the queues from growing for the whole run.
        if (++n % 1000 == 0) {
            for (auto& s : subs) s->clear();
        }
    }
    // One datagram per iteration, so the items rate is datagrams per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleDatagram);

}  // namespace

BENCHMARK_MAIN();
