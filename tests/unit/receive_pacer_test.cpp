#include "input/receive_pacer.h"

#include <gtest/gtest.h>

#include <optional>

namespace hk::input {
namespace {

constexpr long long kRate = 8000;
constexpr double kFrame = 2048.0 / kRate;  // the longest pause
constexpr double kDatagram = 0.02;         // 160 samples

// A stream of 160-sample datagrams at the real-time pace, taken one per round
// until `t`; the last arrived at `t`.
ReceivePacer paced_until(double t, double max_pause = kFrame) {
    ReceivePacer pacer(kRate, max_pause);
    for (double at = t - 1.0; at <= t + 1e-9; at += kDatagram) pacer.round(at, at, 1, 160);
    return pacer;
}

TEST(ReceivePacer, SleepsUntilTheDatagramThatCompletesTheNeediestFrame) {
    const double t = 100.0;
    struct Case {
        const char* what;
        std::optional<long long> deficit;
        double now;
        double pause;
    };
    const Case cases[] = {
        // 2048 samples = 12.8 datagrams: the 13th completes the frame.
        {"a whole frame to come", 2048, t, 13 * kDatagram - ReceivePacer::kMargin},
        {"counted from the last arrival", 2048, t + 0.05,
         13 * kDatagram - ReceivePacer::kMargin - 0.05},
        {"two datagrams to come", 320, t, 2 * kDatagram - ReceivePacer::kMargin},
        {"the next datagram completes it: watch", 160, t, 0},
        {"complete already", -40, t, 0},
        {"no reader", std::nullopt, t, kFrame},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(paced_until(t).pause(c.deficit, c.now), c.pause, 1e-6) << c.what;
    }
    EXPECT_DOUBLE_EQ(paced_until(t, 0.1).pause(2048, t), 0.1);
}

TEST(ReceivePacer, WatchesDatagramByDatagramBeforeTheStreamIsKnownAndInBursts) {
    // Until the rate has been measured (half a second at the nominal rate).
    ReceivePacer fresh(kRate, kFrame);
    for (double at = 1.0; at < 1.45; at += kDatagram) {
        fresh.round(at, at, 1, 160);
        EXPECT_EQ(fresh.pause(2048, at), 0) << at;
    }

    ReceivePacer burst = paced_until(10.0);
    burst.round(10.1, 10.1, ReceivePacer::kBurstDatagrams, 160 * ReceivePacer::kBurstDatagrams);
    EXPECT_EQ(burst.pause(2048, 10.1), 0);
    burst.round(10.12, 10.12, 1, 160);  // the burst is over
    EXPECT_GT(burst.pause(2048, 10.12), 0);

    // Ten times the nominal rate (a sender far ahead of real time): a frame
    // fills in a tenth of the time, and the pause shrinks with it.
    ReceivePacer fast(kRate, kFrame);
    double at = 10.0;
    for (int i = 0; i < 100; ++i, at += kDatagram / 10) fast.round(at, at, 1, 160);
    at -= kDatagram / 10;
    EXPECT_NEAR(fast.pause(2048, at), 13 * kDatagram / 10 - ReceivePacer::kMargin, 0.002);
}

}  // namespace
}  // namespace hk::input
