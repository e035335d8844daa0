// Frames in flight between the stages of a render: a queue that hands items
// out in the order they were numbered, holds at most `capacity` numbered but
// not yet taken, and carries the first failure of any stage to the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bwk::cli {

template <class T>
class InFlight {
public:
    explicit InFlight(std::size_t capacity) : capacity_(capacity) {}

    // Fewer (or more) items in flight from now on, once the frame size is known.
    void setCapacity(std::size_t capacity) {
        std::lock_guard lock(m_);
        capacity_ = capacity;
        cv_.notify_all();
    }
    // Producer: the next number to fill, waiting while `capacity` numbered
    // items are not yet taken; nothing once the queue is closed or failed.
    std::optional<long> reserve() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopped() || next_ < taken_ + static_cast<long>(capacity_); });
        if (stopped()) return std::nullopt;
        return next_++;
    }
    // Fills number k; an empty item marks the end of the stream at k.
    void put(long k, std::optional<T> item) {
        std::lock_guard lock(m_);
        if (item) ready_.emplace(k, std::move(*item));
        else if (end_ < 0 || k < end_) end_ = k;
        cv_.notify_all();
    }
    // Consumer: the next item in order; nothing at the end. Rethrows the
    // failure of any stage.
    std::optional<T> take() {
        std::unique_lock lock(m_);
        for (;;) {
            if (error_) std::rethrow_exception(error_);
            if (auto it = ready_.find(taken_); it != ready_.end()) {
                T item = std::move(it->second);
                ready_.erase(it);
                ++taken_;
                cv_.notify_all();
                return item;
            }
            if (closed_ || (end_ >= 0 && taken_ >= end_)) return std::nullopt;
            cv_.wait(lock);
        }
    }
    // A stage failed: every waiting stage wakes, consumers rethrow it.
    void fail(std::exception_ptr e) {
        std::lock_guard lock(m_);
        if (!error_) error_ = e;
        cv_.notify_all();
    }
    // No more items will be taken or given (the run ended either way).
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // Rethrows the failure of a stage, if any.
    void check() {
        std::lock_guard lock(m_);
        if (error_) std::rethrow_exception(error_);
    }

private:
    bool stopped() const { return closed_ || error_ != nullptr; }

    std::mutex m_;
    std::condition_variable cv_;
    std::size_t capacity_;
    std::map<long, T> ready_;
    long next_ = 0, taken_ = 0, end_ = -1;
    bool closed_ = false;
    std::exception_ptr error_;
};

// Buffers handed back for the next frame instead of being freed and mapped again.
template <class T>
class Recycler {
public:
    std::optional<T> get() {
        std::lock_guard lock(m_);
        if (free_.empty()) return std::nullopt;
        T t = std::move(free_.back());
        free_.pop_back();
        return t;
    }
    void give(T t) {
        std::lock_guard lock(m_);
        free_.push_back(std::move(t));
    }

private:
    std::mutex m_;
    std::vector<T> free_;
};

}  // namespace bwk::cli
