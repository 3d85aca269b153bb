// Pending tasks ordered by due time, FIFO among equal times. Not thread-safe:
// the queues that use it guard it with their own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/MainQueue.h"

namespace kova {

class TaskSchedule {
  public:
    TaskHandle add(SteadyTime due, Task task) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        tasks_.emplace(Key{due, nextSeq_++}, Entry{std::move(task), flag});
        return TaskHandle(flag);
    }

    // Removes and returns the earliest task due at or before `limit` that is not
    // cancelled, with its due time; cancelled ones are dropped on the way.
    std::optional<std::pair<SteadyTime, Task>> takeDue(SteadyTime limit) {
        while (!tasks_.empty()) {
            auto it = tasks_.begin();
            if (it->first.due > limit) return std::nullopt;
            auto due = it->first.due;
            Entry entry = std::move(it->second);
            tasks_.erase(it);
            if (entry.cancelled->load()) continue;
            return std::make_pair(due, std::move(entry.task));
        }
        return std::nullopt;
    }

    std::optional<SteadyTime> nextDue() {
        while (!tasks_.empty() && tasks_.begin()->second.cancelled->load()) {
            tasks_.erase(tasks_.begin());
        }
        if (tasks_.empty()) return std::nullopt;
        return tasks_.begin()->first.due;
    }

    std::size_t size() const { return tasks_.size(); }
    void clear() { tasks_.clear(); }

  private:
    struct Key {
        SteadyTime due;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    struct Entry {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::map<Key, Entry> tasks_;
    std::uint64_t nextSeq_ = 0;
};

}  // namespace kova
