/*
 * Runs named tasks on worker threads that are started on demand up to a limit and kept until
 * destruction. run_async queues under queue_mutex_ and may start a worker. Each worker waits on
 * queue_cv_, lists itself as busy under a second lock while a task runs, and completes the task's
 * promise with its result or exception. The destructor stops and joins the workers once the queue
 * has been drained.
 */
#include "app/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <map>

#include "app/log.h"

namespace hk::app {

TaskPool::TaskPool(int max_workers) : max_workers_(max_workers) {}

// Workers still take queued tasks after stopping_ is set and exit only on an empty queue, so
// everything submitted before destruction runs before the joins return.
TaskPool::~TaskPool() {
    {
        std::scoped_lock lock(queue_mutex_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
}

std::optional<std::shared_future<void>> TaskPool::run_async(std::string name,
                                                            std::function<void()> func) {
    std::shared_future<void> result;
    try {
        std::scoped_lock lock(queue_mutex_);
        Task task{name, std::move(func), {}};
        result = task.done.get_future().share();
        queue_.push_back(std::move(task));
        int waiting = static_cast<int>(queue_.size());
        // A worker is added only when queued tasks outnumber idle workers; for example, 2 idle and
        // 3 queued starts one more while below max_workers_.
        if (idle_ < waiting && static_cast<int>(workers_.size()) < max_workers_) {
            std::string worker_name = "HKW-Async_" + std::to_string(workers_.size());
            worker_names_.push_back(worker_name);
            workers_.emplace_back([this, worker_name] { worker_loop(worker_name); });
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start async {}: {}", name, e.what());
        return std::nullopt;
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once.
    queue_cv_.notify_one();
    report_usage();
    return result;
}

void TaskPool::report_usage() {
    try {
        int active = worker_count();
        // Only pools with more than five workers are reported; the count includes idle workers,
        // not just busy ones.
        if (active <= 5) return;
        auto busy = busy_tasks();
        std::string names;
        {
            std::scoped_lock lock(queue_mutex_);
            for (size_t i = 0; i < worker_names_.size(); ++i) {
                if (i) names += ", ";
                names += worker_names_[i];
            }
        }
        LOG_INFO("[THREAD_POOL] Usage: {}/{} threads active, {} busy ({})", active, max_workers_,
                 busy.size(), busy_summary(busy));
        LOG_INFO("[THREAD_POOL] Active threads: {}", names);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error monitoring thread pool usage", e);
    }
}

std::string TaskPool::busy_summary(const std::vector<std::pair<std::string, std::string>>& busy) {
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& entry : busy) {
        const std::string& name = entry.second;  // clang 14 cannot capture a structured binding
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == name; });
        if (it == counts.end()) {
            counts.emplace_back(name, 1);
        } else {
            ++it->second;
        }
    }
    // The stable sort keeps first-appearance order among equal counts; for example, tasks mail,
    // upload, mail give "mail x2, upload x1".
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ", ";
        out += counts[i].first + " x" + std::to_string(counts[i].second);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> TaskPool::busy_tasks() const {
    std::scoped_lock lock(pool_busy_lock_);
    return pool_busy_tasks_;
}

int TaskPool::worker_count() const {
    std::scoped_lock lock(queue_mutex_);
    return static_cast<int>(workers_.size());
}

int TaskPool::queue_length() const {
    std::scoped_lock lock(queue_mutex_);
    return static_cast<int>(queue_.size());
}

void TaskPool::worker_loop(std::string worker_name) {
    // Linux limits thread names to 15 characters plus the terminator, so longer names are cut.
    pthread_setname_np(pthread_self(), worker_name.substr(0, 15).c_str());
    while (true) {
        Task task;
        {
            std::unique_lock lock(queue_mutex_);
            // idle_ counts workers blocked in the wait, and run_async compares it with the queue
            // length.
            ++idle_;
            queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        auto entry = std::make_pair(worker_name, task.name);
        {
            std::scoped_lock lock(pool_busy_lock_);
            pool_busy_tasks_.push_back(entry);
        }
        std::exception_ptr failure;
        try {
            task.func();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::scoped_lock lock(pool_busy_lock_);
            // Worker names are unique and each worker runs one task at a time, so this pair finds
            // its own entry.
            auto it = std::find(pool_busy_tasks_.begin(), pool_busy_tasks_.end(), entry);
            if (it != pool_busy_tasks_.end()) pool_busy_tasks_.erase(it);
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                LOG_ERROR("[THREAD_POOL] {} failed: {}", task.name, e.what());
            } catch (...) {
                LOG_ERROR("[THREAD_POOL] {} failed: unknown error", task.name);
            }
            // The busy entry is removed before the promise is set, and the worker keeps looping
            // after a failure; the waiting caller sees the exception through its future.
            task.done.set_exception(failure);
        } else {
            LOG_DEBUG("[THREAD_POOL] {} completed successfully", task.name);
            task.done.set_value();
        }
    }
}

}  // namespace hk::app
