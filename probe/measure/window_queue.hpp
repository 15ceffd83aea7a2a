// The windows that the measuring thread hands to the trace reader: a queue
// of fixed size for one writer and one reader that allocates nothing and
// never blocks the writer, and the time up to which every window has been
// handed over. A window that finds the queue full is counted as dropped.
#pragma once

#include "probe/measure/attribution.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tickprobe {

class WindowQueue {
public:
    // The reader drains it every 20 ms: room for 800000 windows a second.
    static constexpr std::size_t kCapacity = 1U << 14U;

    // The measuring thread's side.
    void push(const Window& window) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kCapacity) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        windows_[tail & (kCapacity - 1)] = window;
        tail_.store(tail + 1, std::memory_order_release);
    }
    // Every window that ends by `now_ns` has been pushed: the clock read at
    // `now_ns` came after them.
    void publish(std::uint64_t now_ns) { watermark_.store(now_ns, std::memory_order_release); }

    // The reader's side: the time published last, then the windows pushed so far.
    [[nodiscard]] std::uint64_t watermark() const {
        return watermark_.load(std::memory_order_acquire);
    }
    void drain(std::vector<Window>& out) {
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        for (; head != tail; ++head) out.push_back(windows_[head & (kCapacity - 1)]);
        head_.store(head, std::memory_order_release);
    }
    [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    std::array<Window, kCapacity> windows_{};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> watermark_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tickprobe
