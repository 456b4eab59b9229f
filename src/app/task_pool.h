#pragma once

// The background task pool for slow network work (mail, uploads, Zel audio
// alerts): at most 30 workers, created on demand and kept; an unbounded queue in
// submission order. Submitting never blocks on a task.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hk::app {

class TaskPool {
public:
    static constexpr int kMaxWorkers = 30;

    explicit TaskPool(int max_workers = kMaxWorkers);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `func` under the name used in the log lines; returns the pending
    // result, or nothing when it could not be queued.
    std::optional<std::shared_future<void>> run_async(std::string name, std::function<void()> func);

    // (worker name, task name) of the tasks running now.
    std::vector<std::pair<std::string, std::string>> busy_tasks() const;
    int worker_count() const;
    // Tasks queued and not yet taken by a worker.
    int queue_length() const;
    // "{name} xN, ..." most frequent first, ties in order of first appearance.
    static std::string busy_summary(const std::vector<std::pair<std::string, std::string>>& busy);

private:
    struct Task {
        std::string name;
        std::function<void()> func;
        std::promise<void> done;
    };

    void worker_loop(std::string worker_name);
    void report_usage();

    const int max_workers_;
    mutable std::mutex queue_mutex_;  // guards queue_, workers_, idle_, stopping_
    std::condition_variable queue_cv_;
    std::deque<Task> queue_;
    std::vector<std::thread> workers_;
    std::vector<std::string> worker_names_;
    int idle_ = 0;
    bool stopping_ = false;

    mutable std::mutex pool_busy_lock_;  // guards pool_busy_tasks_
    std::vector<std::pair<std::string, std::string>> pool_busy_tasks_;
};

}  // namespace hk::app
