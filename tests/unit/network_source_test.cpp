/*
 * Tests the network audio sources: raw UDP PCM, RTP with μ-law, and the RTP parser and μ-law
 * decoder underneath them. Most tests call handle_datagram directly and use a fake clock with a
 * fake block waiter, so a read that finds no audio moves the fake clock forward instead of
 * sleeping. A few tests use real sockets on loopback with the system clock and the real waiter.
 * Each test starts a source, subscribes, feeds datagrams, then checks frames, queue sizes, stats
 * and log lines before stopping it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <fstream>
#include <numeric>

#include "fakes/free_udp_port.h"
#include "fakes/captured_log.h"
#include "fakes/fake_block_waiter.h"
#include "fakes/fake_clock.h"
#include "input/mulaw.h"
#include "input/rtp_audio_source.h"
#include "input/rtp_packet.h"
#include "input/udp_audio_source.h"

namespace hk::input {
namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

// Encodes samples as 16-bit little-endian PCM, low byte first. For example, 258 (0x0102) becomes
// {0x02, 0x01}.
Bytes pcm(const Samples& samples) {
    Bytes b;
    for (int16_t s : samples) {
        b.push_back(static_cast<uint8_t>(s & 0xff));
        b.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
    }
    return b;
}

// Builds n consecutive values from start, so ramp(4) is {1, 2, 3, 4}. The default start of 1 keeps
// zero out of every ramp, which lets collect and the paced-stream test treat zero as silence.
Samples ramp(int n, int start = 1) {
    Samples s(static_cast<std::size_t>(n));
    std::iota(s.begin(), s.end(), static_cast<int16_t>(start));
    return s;
}

// An RTP packet: version 2, the given payload type and payload.
Bytes rtp(int payload_type, const Bytes& payload, uint16_t seq = 1) {
    // The first byte 0x80 sets version 2 with no padding, extension or CSRCs. The second byte is
    // the raw marker-plus-type byte, so 0x88 gives marker set and type 8. Then come a big-endian
    // sequence number, a timestamp of 160 and a fixed SSRC.
    Bytes p = {0x80, static_cast<uint8_t>(payload_type), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq & 0xff), 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A free UDP port on 127.0.0.1 at the time of the call.

void send_to(const std::string& address, long long port, const Bytes& data, const char* multicast_if = nullptr) {
    // Opens a new socket for each datagram. When multicast_if is given, IP_MULTICAST_IF picks the
    // outgoing interface, so the multicast test's packet leaves through loopback, where the source
    // joined the group.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (multicast_if) {
        in_addr iface{};
        inet_pton(AF_INET, multicast_if, &iface);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// Reads until `total` samples of audio came or `max_reads` reads passed.
Samples collect(NetworkAudioSource& source, Subscription& sub, std::size_t total, int max_reads = 100) {
    // Drops all-zero frames, so reads that time out add nothing to the result. Each read asks only
    // for the samples still missing, and max_reads bounds a test whose audio never arrives.
    Samples got;
    for (int i = 0; i < max_reads && got.size() < total; ++i) {
        Samples frame = source.read_from_subscription(sub, static_cast<int>(total - got.size()));
        bool silent = std::all_of(frame.begin(), frame.end(), [](int16_t v) { return v == 0; });
        if (!silent) got.insert(got.end(), frame.begin(), frame.end());
    }
    return got;
}

// waiter is declared after clock because it is built on a reference to it. udp() builds a source
// on a fresh loopback port with a 2-second buffer duration.
class NetworkSourceTest : public ::testing::Test {
protected:
    std::shared_ptr<UDPAudioSource> udp(long long rate = 8000) {
        return std::make_shared<UDPAudioSource>(clock, waiter, test::free_udp_port(), "127.0.0.1", rate, 2.0);
    }

    test::FakeClock clock;
    test::FakeBlockWaiter waiter{clock};
    test::CapturedLog log;
};

// ---- Subscriptions and frames ---------------------------------------------------------

TEST_F(NetworkSourceTest, ReadCollectsBlocksIntoFramesAndCarriesTheRest) {
    auto source = udp();
    source->start();
    auto sub = source->subscribe();
    // Sends 14 blocks of 160, which is 2240 samples. A 2048-sample read takes 12 whole blocks
    // (1920) plus 128 samples of the 13th, so the 14th block stays queued.
    for (int i = 0; i < 14; ++i) {
        Bytes d = pcm(ramp(160, i * 160 + 1));
        source->handle_datagram(d.data(), d.size());
    }
    EXPECT_EQ(source->read_from_subscription(*sub, 2048), ramp(2048, 1));
    EXPECT_EQ(sub->queued(), 1u);  // 13 blocks taken, 32 samples carried
    // The second frame holds the 32 carried samples plus the 14th block's 160, which is 2049 to
    // 2240. The remaining 1856 places are filled with zeros.
    Samples next = source->read_from_subscription(*sub, 2048);
    EXPECT_EQ(Samples(next.begin(), next.begin() + 192), ramp(192, 2049));
    EXPECT_EQ(Samples(next.begin() + 192, next.end()), Samples(2048 - 192, 0));
    source->stop();
}

// traffic means a datagram was heard and read just before, so the source is active with an empty
// queue. n is the number of samples asked for. waited is the number of fake seconds the read
// blocked.
struct EmptyReadCase {
    const char* name;
    bool traffic;
    int n;
    std::size_t expected_zeros;
    double waited;
};

TEST_F(NetworkSourceTest, ANothingArrivedReadWaitsItsLimitAndGivesSilenceOfTheRightLength) {
    // At 8000 Hz each expected wait is three frame durations: 2048 samples is 0.256 s, giving
    // 0.768 s, and 400 samples is 0.05 s, giving 0.15 s. The tiny frame's 0.006 s is raised to 0.1
    // s. While active, the silence returned is shorter than the request; while not active, it is
    // the full request.
    const EmptyReadCase cases[] = {
        {"active, long frame", true, 2048, 160, 0.768},
        {"active, short frame", true, 400, 100, 0.15},
        {"active, tiny frame", true, 16, 4, 0.1},
        {"not active", false, 2048, 2048, 0.768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = udp();
        source->start();
        auto sub = source->subscribe();
        if (c.traffic) {
            Bytes d = pcm(ramp(4));
            source->handle_datagram(d.data(), d.size());
            source->read_from_subscription(*sub, 4);
        }
        // The gap on the fake clock is exactly what the read waited, because only the waiter
        // advances it here.
        double before = clock.now();
        Samples frame = source->read_from_subscription(*sub, c.n);
        EXPECT_NEAR(clock.now() - before, c.waited, 1e-6);
        EXPECT_EQ(frame, Samples(c.expected_zeros, 0));
        source->stop();
    }
}

TEST_F(NetworkSourceTest, ASlowSubscriberLosesBlocksAloneAndCountersStayUntouched) {
    // slow never reads until the end, so only its queue fills. Blocks 21 to 25 are lost for slow
    // alone, while fast gets each one as it arrives.
    auto source = udp(10);  // queues of 20 blocks
    source->start();
    auto slow = source->subscribe();
    auto fast = source->subscribe();
    Samples fast_got;
    for (int i = 0; i < 25; ++i) {
        Bytes d = pcm({static_cast<int16_t>(i + 1)});
        source->handle_datagram(d.data(), d.size());
        Samples f = source->read_from_subscription(*fast, 1);
        fast_got.insert(fast_got.end(), f.begin(), f.end());
    }
    EXPECT_EQ(fast_got, ramp(25));
    EXPECT_EQ(slow->queued(), 20u);
    // The oldest 20 blocks survive: a full queue refuses new blocks instead of evicting old ones.
    // Per-subscriber loss counts neither as a received nor as a dropped packet.
    EXPECT_EQ(source->read_from_subscription(*slow, 20), ramp(20));
    auto stats = source->get_stats();
    EXPECT_EQ(stats.packets_received, 25);
    EXPECT_EQ(stats.packets_dropped, 0);
    EXPECT_EQ(stats.subscribers, 2);
    EXPECT_EQ(stats.max_queue_size, 20);
    // Unsubscribing the same subscription twice removes it only once, so the count drops from 2 to
    // 1.
    source->unsubscribe(slow);
    source->unsubscribe(slow);
    EXPECT_EQ(source->get_stats().subscribers, 1);
    source->stop();
}

TEST_F(NetworkSourceTest, SilenceFlushEmptiesOnlyOldQueuesAtMostEveryFiveSeconds) {
    auto source = udp();
    source->start();
    // old_sub reads 4 of 8 samples, leaving its queue empty but 4 samples carried. After 10 s,
    // young subscribes, and the next datagram puts one block in each queue.
    auto old_sub = source->subscribe();
    Bytes d = pcm(ramp(8));
    source->handle_datagram(d.data(), d.size());
    source->read_from_subscription(*old_sub, 4);  // 4 samples left in the carry buffer
    clock.advance(10.0);
    auto young = source->subscribe();
    source->handle_datagram(d.data(), d.size());
    // last_flush is passed by reference. The call that flushes records its time there, and that
    // time holds off the next flush. Starting at 0 puts it far in the past, so the first flush is
    // not held back.
    double last_flush = 0;

    clock.advance(0.9);  // not yet silent
    source->flush_after_silence(last_flush);
    EXPECT_EQ(old_sub->queued(), 1u);

    // 1.1 s of silence is over the threshold. Only old_sub's queue and carry are emptied; young,
    // which subscribed just 1.1 s earlier, keeps its block.
    clock.advance(0.2);
    source->flush_after_silence(last_flush);
    EXPECT_EQ(old_sub->queued(), 0u);
    EXPECT_EQ(young->queued(), 1u);
    EXPECT_TRUE(log.contains("Cleared subscriber queues due to 1.1s silence"));
    // The carry buffer went too: nothing but silence is left for the old reader.
    EXPECT_EQ(source->read_from_subscription(*old_sub, 4), Samples(4, 0));

    // A new block after the flush, then 2 s more silence. The silence is long enough, but the last
    // flush was too recent for another.
    source->handle_datagram(d.data(), d.size());
    clock.advance(2.0);
    source->flush_after_silence(last_flush);
    EXPECT_EQ(old_sub->queued(), 1u);  // flushed 2 s ago: not again yet
    source->stop();
}

// An idle receive loop sleeps until a datagram comes, unless its timeout has
// work by then: a silence flush with audio left to empty, or a minute's
// summary of bad datagrams.
TEST_F(NetworkSourceTest, AnIdleReceiveLoopIsDueOnlyWhileItsTimeoutHasWork) {
    auto source = udp();
    source->start();
    auto sub = source->subscribe();
    // idle_due takes the last flush time and returns when the idle loop must wake. std::nullopt
    // means it can sleep until a datagram comes.
    EXPECT_EQ(source->idle_due(0), std::nullopt);  // nothing ever heard

    Bytes d = pcm(ramp(8));
    source->handle_datagram(d.data(), d.size());
    const double heard = clock.now();
    EXPECT_EQ(source->idle_due(0), heard + NetworkAudioSource::kSilenceThreshold);
    // With a flush recorded at heard, the deadline moves out to heard plus the flush interval.
    EXPECT_EQ(source->idle_due(heard), heard + NetworkAudioSource::kFlushInterval);
    source->read_from_subscription(*sub, 4);  // 4 samples carried
    EXPECT_EQ(source->idle_due(0), heard + NetworkAudioSource::kSilenceThreshold);
    source->read_from_subscription(*sub, 4);
    EXPECT_EQ(source->idle_due(0), std::nullopt);  // the reader took it all: nothing to flush

    // Three bytes are not whole 16-bit samples, so each one is bad. One more than
    // kBadDatagramLines leaves exactly one unlogged datagram for the summary, whose deadline is a
    // bad-datagram period after the first.
    Bytes odd(3, 0x01);
    for (int i = 0; i < NetworkAudioSource::kBadDatagramLines + 1; ++i)
        source->handle_datagram(odd.data(), odd.size());
    EXPECT_EQ(source->idle_due(0), heard + NetworkAudioSource::kBadDatagramPeriod);
    clock.advance(NetworkAudioSource::kBadDatagramPeriod);
    double last_flush = 0;
    source->flush_after_silence(last_flush);
    EXPECT_TRUE(log.contains("1 more bad datagrams"));
    // Once the summary is logged and no audio is left, nothing keeps the loop due.
    EXPECT_EQ(source->idle_due(last_flush), std::nullopt);
    source->stop();
}

TEST_F(NetworkSourceTest, QueuesAreBoundedInBytesByTheBufferDuration) {
    struct Case {
        const char* name;
        long long rate;
        double buffer_duration;
        std::size_t datagram_samples;
        std::size_t bound;
    };
    // Each bound is the larger of 64 KiB and rate × 2 bytes × the duration clamped to 2 to 60 s.
    // At 8000 Hz, two seconds is 32000 bytes, so the floor wins; at 48 kHz, two seconds is 192000;
    // a huge duration is capped at 60 × 48000 × 2.
    const Case cases[] = {
        {"largest datagrams, small rate: the floor", 8000, 2.0, 4096, 64 * 1024},
        {"two seconds at 48 kHz", 48000, 2.0, 4096, 192000},
        {"tiny datagrams count their overhead", 48000, 2.0, 1, 192000},
        {"short duration raised to two seconds", 48000, 0.1, 4096, 192000},
        {"huge duration capped at a minute", 48000, 1e300, 4096, 60 * 48000 * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPAudioSource source(clock, waiter, test::free_udp_port(), "127.0.0.1", c.rate,
                              c.buffer_duration);
        EXPECT_EQ(source.max_queue_bytes(), c.bound);
        auto idle = source.subscribe();  // never read, like a stalled reader
        Bytes d = pcm(ramp(static_cast<int>(c.datagram_samples)));
        // Each block also costs kBlockOverhead, so a flood of one-sample datagrams fills the bound
        // long before its sample bytes would.
        const std::size_t cost = c.datagram_samples * 2 + Subscription::kBlockOverhead;
        // Sends 50 more datagrams than fit, capped at 20000 to limit run time. The check on queued
        // relies on that still filling the queue.
        const std::size_t datagrams = std::min<std::size_t>(c.bound / cost + 50, 20000);
        for (std::size_t i = 0; i < datagrams; ++i) source.handle_datagram(d.data(), d.size());
        EXPECT_LE(idle->queued_bytes(), c.bound);
        EXPECT_EQ(idle->queued(), c.bound / cost);
        // The oldest audio is kept; what did not fit is lost for this reader only.
        EXPECT_EQ(source.read_from_subscription(*idle, static_cast<int>(c.datagram_samples)),
                  ramp(static_cast<int>(c.datagram_samples)));
    }
}

// ---- Raw UDP ---------------------------------------------------------------------------

TEST_F(NetworkSourceTest, OddDatagramsAreCountedAsDroppedAndChangeNothingElse) {
    auto source = udp();
    source->start();
    auto sub = source->subscribe();
    // 321 bytes is not a whole number of samples. The datagram counts as both received and dropped
    // and queues nothing, while the even datagram after it goes through untouched.
    Bytes odd(321, 0x7f);
    source->handle_datagram(odd.data(), odd.size());
    Bytes even = pcm(ramp(4));
    source->handle_datagram(even.data(), even.size());
    auto stats = source->get_stats();
    EXPECT_EQ(stats.packets_received, 2);
    EXPECT_EQ(stats.packets_dropped, 1);
    EXPECT_EQ(sub->queued(), 1u);
    EXPECT_EQ(source->read_from_subscription(*sub, 4), ramp(4));
    EXPECT_TRUE(log.contains("Error processing audio packet: odd payload of 321 bytes"));
    source->stop();
}

TEST_F(NetworkSourceTest, AFloodOfBadDatagramsLogsAFewLinesAndAMinutelySummary) {
    auto source = udp();
    source->start();
    Bytes odd(3, 0x01);
    // Of 20000 bad datagrams only kBadDatagramLines are logged one by one, and no summary appears
    // until the minute is over.
    for (int i = 0; i < 20000; ++i) source->handle_datagram(odd.data(), odd.size());
    EXPECT_EQ(log.count("Error processing audio packet"), NetworkAudioSource::kBadDatagramLines);
    EXPECT_EQ(log.count("bad datagrams"), 0);

    clock.advance(30.0);  // within the minute: still quiet
    source->handle_datagram(odd.data(), odd.size());
    double last_flush = 0;
    source->flush_after_silence(last_flush);
    EXPECT_EQ(log.count("bad datagrams"), 0);

    clock.advance(31.0);  // the minute is over: an idle receive loop sums it up
    source->flush_after_silence(last_flush);
    // Counting this datagram, 20001 are dropped and 19996 were not logged, so 5 were logged one by
    // one. The 61 s is measured from the first bad datagram.
    EXPECT_TRUE(
        log.contains("19996 more bad datagrams in the last 61 s were not logged one by one "
                     "(20001 dropped in all)"));
    source->handle_datagram(odd.data(), odd.size());  // a new minute logs again
    // The new minute's first bad datagram is logged individually again, and the drop count keeps
    // growing across minutes.
    EXPECT_EQ(log.count("Error processing audio packet"),
              NetworkAudioSource::kBadDatagramLines + 1);
    EXPECT_EQ(source->get_stats().packets_dropped, 20002);
    source->stop();
}

TEST_F(NetworkSourceTest, ActivityFollowsTheLastDatagramAndEndsWithStop) {
    auto source = udp();
    // A source is inactive before start and after start until a datagram arrives. It stays active
    // for up to one second after the last datagram: 0.99 s is still active, 1.01 s is not.
    EXPECT_FALSE(source->is_active());
    source->start();
    EXPECT_FALSE(source->is_active());
    Bytes d = pcm(ramp(2));
    source->handle_datagram(d.data(), d.size());
    EXPECT_TRUE(source->is_active());
    clock.advance(0.99);
    EXPECT_TRUE(source->is_active());
    clock.advance(0.02);
    EXPECT_FALSE(source->is_active());
    // A datagram makes the source active again, but stop ends activity at once.
    source->handle_datagram(d.data(), d.size());
    source->stop();
    EXPECT_FALSE(source->is_active());
    EXPECT_FALSE(source->running());
}

// Real waits, counted.
class CountingWaiter : public BlockWaiter {
public:
    // Forwards to the real waiter while counting the waits. waits is atomic because the reader
    // thread increments it while the main thread polls it.
    double now() override { return real_block_waiter().now(); }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) override {
        ++waits;
        real_block_waiter().wait(cv, lock, seconds);
    }
    std::atomic<int> waits{0};
};

TEST_F(NetworkSourceTest, AWaitingReaderIsWokenOnceItsFrameIsCompleteNotPerDatagram) {
    CountingWaiter counting;
    // 1000 Hz: the read of 2048 samples may wait 6 s, ample under load.
    auto source = std::make_shared<UDPAudioSource>(clock, counting, test::free_udp_port(), "127.0.0.1", 1000, 2.0);
    // The source is never started; datagrams go straight into handle_datagram from the main thread
    // once the reader is blocked in its wait.
    auto sub = source->subscribe();
    Samples frame;
    std::thread reader([&] { frame = source->read_from_subscription(*sub, 2048); });
    while (counting.waits == 0) std::this_thread::yield();
    // 13 blocks give 2080 samples, enough for the 2048-sample frame. At most two waits shows the
    // reader is woken when its frame is complete, not once per block.
    for (int i = 0; i < 13; ++i) {
        Bytes d = pcm(ramp(160, i * 160 + 1));
        source->handle_datagram(d.data(), d.size());
    }
    reader.join();
    EXPECT_EQ(frame, ramp(2048, 1));
    EXPECT_LE(counting.waits, 2);  // one wait, and at most one spurious wake-up
    EXPECT_EQ(sub->deficit(), 2048 - 32);  // 32 samples carried to the next frame
}

// A paced stream through the receive thread, which sleeps between frames:
// every sample reaches the reader, in order.
TEST_F(NetworkSourceTest, APacedStreamArrivesWholeThroughTheReceiveLoopsPauses) {
    app::SystemClock real;
    long long port = test::free_udp_port();
    auto source = std::make_shared<UDPAudioSource>(real, real_block_waiter(), port, "127.0.0.1", 8000, 2.0);
    source->start();
    auto sub = source->subscribe();
    std::thread sender([&] {
        // Each send is timed from a running deadline 20 ms apart, 160 samples at 8000 Hz, so a
        // late wake-up does not push back later sends.
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 40; ++i) {
            send_to("127.0.0.1", port, pcm(ramp(160, i * 160 + 1)));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    // A sender late under load may leave zeros in a frame; the audio itself
    // (the ramp holds no zero) must all be there, in order.
    Samples got;
    // Up to 200 reads of 1024 samples, keeping only nonzero values, until all 6400 samples have
    // been seen.
    for (int i = 0; i < 200 && got.size() < 40 * 160; ++i) {
        for (int16_t v : source->read_from_subscription(*sub, 1024)) {
            if (v != 0) got.push_back(v);
        }
    }
    sender.join();
    EXPECT_EQ(got, ramp(40 * 160, 1));
    source->stop();
}

TEST_F(NetworkSourceTest, GapsBetweenDatagramsAreLogged) {
    auto source = udp();
    // The source is not started; handle_datagram alone measures the time between datagrams. The 20
    // ms gap goes unlogged; the 75.3 ms gap is logged once, in milliseconds.
    Bytes d = pcm(ramp(2));
    source->handle_datagram(d.data(), d.size());
    clock.advance(0.02);
    source->handle_datagram(d.data(), d.size());
    clock.advance(0.0753);
    source->handle_datagram(d.data(), d.size());
    EXPECT_EQ(log.count("UDP packet gap detected"), 1);
    EXPECT_TRUE(log.contains("UDP packet gap detected: 75.3ms between packets"));
}

// Real datagrams on loopback, through the receive thread.
TEST_F(NetworkSourceTest, ReceivesRealDatagramsAndRefusesABusyPort) {
    app::SystemClock real;
    long long port = test::free_udp_port();
    auto source = std::make_shared<UDPAudioSource>(real, real_block_waiter(), port, "127.0.0.1", 8000, 2.0);
    source->start();
    // A second start only logs and does not throw, so the running receive thread is kept.
    source->start();
    EXPECT_TRUE(log.contains("UDP Audio Source already running"));
    auto sub = source->subscribe();
    // 100 samples, then a 9-byte odd datagram, then samples 101 to 160. The odd one is dropped,
    // and the two good ones join into a ramp of 160.
    send_to("127.0.0.1", port, pcm(ramp(100)));
    send_to("127.0.0.1", port, Bytes(9, 1));
    send_to("127.0.0.1", port, pcm(ramp(60, 101)));
    EXPECT_EQ(collect(*source, *sub, 160), ramp(160));
    EXPECT_EQ(source->get_stats().packets_dropped, 1);

    // A port held by a socket without address reuse cannot be taken.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Binds the blocker without SO_REUSEADDR, so the second source's bind fails. start throws
    // SocketError, leaves the source not running, and logs the errno text.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long busy = test::free_udp_port();
    a.sin_port = htons(static_cast<uint16_t>(busy));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto second = std::make_shared<UDPAudioSource>(real, real_block_waiter(), busy, "127.0.0.1", 8000, 2.0);
    EXPECT_THROW(second->start(), SocketError);
    EXPECT_FALSE(second->running());
    EXPECT_TRUE(log.contains("Failed to start UDP Audio Source: [Errno 98] Address already in use"));
    ::close(blocker);

    source->stop();
    EXPECT_TRUE(log.contains("UDP Audio Source receive loop ended"));
}

// ---- RTP -------------------------------------------------------------------------------

struct ParseCase {
    // error holds the expected RtpError message. payload_type and payload are checked only when
    // error is null.
    const char* name;
    Bytes packet;
    const char* error;  // nullptr: parses
    int payload_type;
    Bytes payload;
};

TEST(RtpPacket, ParsesHeadersAndRefusesMalformedPackets) {
    // ext sets the X bit; its extension header says one 4-byte word, skipped to leave 0xaa. In
    // csrc, 0x82 means two CSRCs (8 bytes), and 0x80 in the second byte sets the marker with type
    // 0. In padded, the last byte 3 counts itself, removing 0, 0, 3.
    Bytes ext = {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 9, 9, 9, 9, 0xaa};
    Bytes csrc = {0x82, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0xbb, 0xcc};
    Bytes padded = {0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x11, 0x22, 0, 0, 3};
    // The error cases: 11 bytes is under the 12-byte header; 0x40 is version 1; 0x8f claims 15
    // CSRCs (60 bytes); the extension claims 9 words; a padding count of 9 exceeds the 2 bytes
    // after the header; a padding count of 0 is refused too.
    const ParseCase cases[] = {
        {"plain", rtp(0, {1, 2, 3}), nullptr, 0, {1, 2, 3}},
        {"marker and type 8", rtp(0x88, {4}), nullptr, 8, {4}},
        {"header only", rtp(0, {}), nullptr, 0, {}},
        {"extension skipped", ext, nullptr, 0, {0xaa}},
        {"CSRC list skipped", csrc, nullptr, 0, {0xbb, 0xcc}},
        {"padding removed", padded, nullptr, 0, {0x11, 0x22}},
        {"too short", Bytes(11, 0x80), "RTP packet too short: 11 bytes", 0, {}},
        {"version 1", Bytes{0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5}, "unsupported RTP version 1", 0, {}},
        {"CSRC overrun", Bytes{0x8f, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5}, "RTP CSRC list runs past the packet", 0, {}},
        {"extension overrun", Bytes{0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9},
         "RTP header extension runs past the packet", 0, {}},
        {"padding beyond payload", Bytes{0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 9}, "bad RTP padding count 9", 0, {}},
        {"padding of zero", Bytes{0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, "bad RTP padding count 0", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            try {
                parse_rtp_packet(c.packet.data(), c.packet.size());
                ADD_FAILURE() << "parsed";
            } catch (const RtpError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        RtpPacket p = parse_rtp_packet(c.packet.data(), c.packet.size());
        EXPECT_EQ(p.payload_type, c.payload_type);
        EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_size), c.payload);
    }
}

// G.711 μ-law expansion, written out independently of the decoder.
int16_t reference_mulaw(uint8_t octet) {
    // Inverts the octet; bit 7 is the sign, bits 4 to 6 the exponent, bits 0 to 3 the mantissa.
    // For octet 0x80: u = 0x7f, so ((15 << 3) + 0x84) << 7 = 32256, minus 0x84 gives +32124. Octet
    // 0x00 gives u = 0xff, so the sign bit makes it -32124.
    int u = ~octet & 0xff;
    int magnitude = ((((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 0x07)) - 0x84;
    return static_cast<int16_t>(u & 0x80 ? -magnitude : magnitude);
}

TEST(MuLaw, DecodesEveryOctetAtFullScale) {
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    Samples decoded = decode_mulaw(all.data(), all.size());
    ASSERT_EQ(decoded.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(decoded[static_cast<std::size_t>(i)], reference_mulaw(static_cast<uint8_t>(i))) << i;
    }
    EXPECT_EQ(*std::max_element(decoded.begin(), decoded.end()), 32124);
    EXPECT_EQ(*std::min_element(decoded.begin(), decoded.end()), -32124);
}

class RtpSourceTest : public NetworkSourceTest {
protected:
    // A port of 0 means that side is not configured, as StartNeedsAPort shows. No multicast group
    // is joined.
    std::shared_ptr<RTPAudioSource> rtp_source(long long console, long long radio) {
        return std::make_shared<RTPAudioSource>(clock, waiter, console, radio, "127.0.0.1", std::nullopt, 2.0);
    }
};

TEST_F(RtpSourceTest, ConsolePortTakesPrecedenceUntilItFallsSilent) {
    long long console = test::free_udp_port(), radio = test::free_udp_port();
    auto source = rtp_source(console, radio);
    source->start();
    auto sub = source->subscribe();
    Bytes console_packet = rtp(0, Bytes(4, 0x80));  // +32124
    Bytes radio_packet = rtp(0, Bytes(4, 0x00));    // -32124
    double console_flush = 0;

    // While the console port is active, radio packets are dropped and logged. They do not count as
    // received.
    source->handle_datagram(console, console_packet.data(), console_packet.size());
    const double console_heard = clock.now();
    source->handle_datagram(radio, radio_packet.data(), radio_packet.size());
    EXPECT_TRUE(log.contains(fmt::format("Dropping RTP packet on port {} due to port prioritization", radio)));
    EXPECT_EQ(source->get_stats().packets_received, 1);

    // 0.45 s after the console packet, its port timeout does not yet end precedence.
    clock.advance(0.45);
    source->on_port_timeout(console, console_flush);
    source->handle_datagram(radio, radio_packet.data(), radio_packet.size());
    EXPECT_EQ(source->get_stats().packets_received, 1);  // console still holds precedence

    // The console port's loop is due when its precedence ends, not before.
    EXPECT_EQ(source->port_idle_due(console, console_flush),
              console_heard + RTPAudioSource::kPortIdleSeconds);
    // At 0.55 s the timeout marks the console port idle, and the next radio packet is accepted.
    // The frame holds the console's 4 samples, then the radio's.
    clock.advance(0.1);
    source->on_port_timeout(console, console_flush);
    EXPECT_FALSE(source->port_active(console));
    source->handle_datagram(radio, radio_packet.data(), radio_packet.size());
    EXPECT_EQ(source->get_stats().packets_received, 2);
    Samples frame = source->read_from_subscription(*sub, 8);
    EXPECT_EQ(frame, (Samples{32124, 32124, 32124, 32124, -32124, -32124, -32124, -32124}));
    source->stop();
}

TEST_F(RtpSourceTest, OtherPayloadTypesAreIgnoredAndBadPacketsDropped) {
    long long port = test::free_udp_port();
    auto source = rtp_source(0, port);
    source->start();
    Bytes alaw = rtp(8, Bytes(160, 0xd5));
    // Type 8 is neither received nor dropped; it is silently skipped. A malformed packet, though,
    // is dropped and logged.
    source->handle_datagram(port, alaw.data(), alaw.size());
    EXPECT_EQ(source->get_stats().packets_received, 0);
    EXPECT_EQ(source->get_stats().packets_dropped, 0);
    Bytes broken = {0x80, 0};
    source->handle_datagram(port, broken.data(), broken.size());
    EXPECT_EQ(source->get_stats().packets_dropped, 1);
    EXPECT_TRUE(log.contains("Error processing RTP packet: RTP packet too short: 2 bytes"));
    EXPECT_FALSE(source->is_active());
    source->stop();
}

TEST_F(RtpSourceTest, StartNeedsAPort) {
    // Both ports are 0, so start must throw and leave the source not running.
    auto source = rtp_source(0, 0);
    try {
        source->start();
        ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "At least one RTP port (console or radio) must be configured");
    }
    EXPECT_FALSE(source->running());
}

bool joined_on(const std::string& group_hex, bool loopback) {
    std::ifstream igmp("/proc/net/igmp");
    std::string line, device;
    while (std::getline(igmp, line)) {
        if (!line.empty() && line[0] != '\t') {
            // The first extraction reads the index and the second overwrites it with the device
            // name.
            std::istringstream(line) >> device >> device;
        } else if (line.find(group_hex) != std::string::npos && (device == "lo") == loopback) {
            return true;
        }
    }
    return false;
}

TEST_F(RtpSourceTest, MulticastJoinsOnTheBindInterfaceAndReceivesTheGroup) {
    app::SystemClock real;
    long long port = test::free_udp_port();
    auto source = std::make_shared<RTPAudioSource>(real, real_block_waiter(), port, 0, "127.0.0.1",
                                                   std::string(" 239.255.42.42 "), 2.0);
    source->start();
    EXPECT_TRUE(log.contains(fmt::format("Joined multicast group 239.255.42.42 for RTP port {}", port)));
    EXPECT_TRUE(joined_on("2A2AFFEF", true));
    auto sub = source->subscribe();
    send_to("239.255.42.42", port, rtp(0, Bytes(80, 0x80)), "127.0.0.1");
    EXPECT_EQ(collect(*source, *sub, 80), Samples(80, 32124));
    source->stop();

    // The wildcard address: membership on any interface, the kernel's choice.
    auto any = std::make_shared<RTPAudioSource>(real, real_block_waiter(), port, 0, "0.0.0.0",
                                                std::string("239.255.42.43"), 2.0);
    // The same port is reused after stop. With the wildcard bind the kernel picks the interface,
    // which needs a multicast route; without one start throws and the test is skipped.
    try {
        any->start();
    } catch (const SocketError& e) {
        GTEST_SKIP() << "no multicast route: " << e.what();
    }
    EXPECT_TRUE(joined_on("2B2AFFEF", false));
    any->stop();
}

}  // namespace
}  // namespace hk::input
