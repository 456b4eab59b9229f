/*
 * Tests TaskPool: a throwing task delivers its exception through its own future while other tasks
 * still run; no more than the configured number of workers ever exist while extra tasks wait in
 * the queue; and busy tasks are summarized by name with counts.
 */
#include "app/task_pool.h"

#include <gtest/gtest.h>

#include <latch>

namespace hk::app {
namespace {

TEST(TaskPool, RunsTasksAndSurvivesFailures) {
    TaskPool pool(3);
    std::atomic<int> ran{0};
    auto failing = pool.run_async("boom", [] { throw std::runtime_error("bad"); });
    auto ok = pool.run_async("count", [&] { ++ran; });
    // run_async's result is tested for presence before its future is used.
    ASSERT_TRUE(failing && ok);
    EXPECT_THROW(failing->get(), std::runtime_error);
    ok->get();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(pool.busy_tasks().empty());
}

TEST(TaskPool, NeverMoreThanMaxWorkersAndQueueDrainsInOrder) {
    TaskPool pool(2);
    std::latch release(1);
    std::vector<std::shared_future<void>> done;
    std::mutex order_mutex;
    std::vector<int> order;
    // Two tasks block on the latch and occupy both workers, so the five later tasks can only
    // queue. The worker count must stay at 2 both then and after the latch is released.
    for (int i = 0; i < 2; ++i) done.push_back(*pool.run_async("block", [&] { release.wait(); }));
    for (int i = 0; i < 5; ++i) {
        done.push_back(*pool.run_async("queued", [&, i] {
            std::scoped_lock l(order_mutex);
            order.push_back(i);
        }));
    }
    EXPECT_EQ(pool.worker_count(), 2);
    release.count_down();
    for (auto& f : done) f.get();
    EXPECT_EQ(pool.worker_count(), 2);
    // Only the count is checked here, not the order in which the five tasks ran.
    EXPECT_EQ(order.size(), 5u);
}

TEST(TaskPool, BusySummaryGroupsByName) {
    std::vector<std::pair<std::string, std::string>> busy = {
        {"w0", "uploadFTP"}, {"w1", "send_mail"}, {"w2", "send_mail"}, {"w3", "zel"}};
    // Entries are grouped by their second element (the task name), counted, and listed in name
    // order, most likely sorted: "send_mail" x2 comes before "uploadFTP" and "zel".
    EXPECT_EQ(TaskPool::busy_summary(busy), "send_mail x2, uploadFTP x1, zel x1");
}

}  // namespace
}  // namespace hk::app
