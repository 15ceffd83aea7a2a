/*
 * Looks for time running backwards between two CPUs by passing a turn between two pinned threads.
 * measure_warp pins its caller to the first CPU and starts a partner on the second; both then run
 * take_turns on one Shared until the caller's side reaches the deadline or sees a stop request.
 * Each side fills its own tally, so the tallies need no lock, and warp_result merges them only
 * after the join.
 */
#include "probe/measure/warp.hpp"

#include "probe/measure/clock_read.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include <algorithm>

#include <immintrin.h>

namespace tickprobe {

namespace {

// turn and last start on separate 64-byte boundaries, so spinning on turn does not pull away the
// line that holds the last reading. turn begins at 0, so the calling thread reads first.
struct Shared {
    alignas(64) std::atomic<int> turn{0};
    alignas(64) std::atomic<std::uint64_t> last{0};
    std::atomic<bool> stop{false};
};

// One side of the exchange: waits for its turn, compares and publishes. The
// first side also ends the phase at `deadline`.
void take_turns(Shared& shared, int me, std::uint64_t deadline, WarpTally& tally,
                std::atomic<std::uint64_t>* progress) {
    while (true) {
        while (shared.turn.load(std::memory_order_acquire) != me) {
            if (shared.stop.load(std::memory_order_relaxed)) {
                return;
            }
            _mm_pause();
        }
        // Read only once the turn has come: the acquire load pairs with the other side's release
        // store, so relaxed access to last is enough. A clock read taken before the wait could be
        // older than last and count as a false warp.
        const std::uint64_t now = monotonic_ns();
        tally.compare(now, shared.last.load(std::memory_order_relaxed));
        shared.last.store(now, std::memory_order_relaxed);
        if (me == 0) {
            if (progress != nullptr && (tally.comparisons & 1023U) == 0) {
                progress->store(tally.comparisons * 2, std::memory_order_relaxed);
            }
            if (now >= deadline || ((tally.comparisons & 1023U) == 0 && stop_requested())) {
                // Leaves without handing the turn over, so the partner stays in its wait loop and
                // finds stop there.
                shared.stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
        shared.turn.store(1 - me, std::memory_order_release);
    }
}

}  // namespace

WarpResult warp_result(std::pair<int, int> cpus, const WarpTally& first, const WarpTally& second,
                       std::uint64_t duration_ns) {
    WarpResult result;
    result.cpus = cpus;
    const std::uint64_t made = first.comparisons + second.comparisons;
    result.comparisons = made > 0 ? made - 1 : 0;
    result.warps = first.warps + second.warps;
    result.max_warp_ns = std::max(first.max_warp_ns, second.max_warp_ns);
    const std::uint64_t floor = std::min(first.floor_ns, second.floor_ns);
    result.floor_ns = floor == UINT64_MAX ? 0 : floor;
    result.duration_ns = duration_ns;
    return result;
}

std::optional<std::pair<int, int>> warp_pair(int measured, const std::vector<int>& allowed,
                                             std::optional<std::pair<int, int>> chosen) {
    if (chosen) {
        return chosen;
    }
    if (allowed.size() < 2) {
        return std::nullopt;
    }
    // With 0, 2 and 5 allowed, measured 2 pairs with 5 and measured 5 wraps to 0; upper_bound
    // needs the list ascending.
    const auto after = std::ranges::upper_bound(allowed, measured);
    return std::pair{measured, after == allowed.end() ? allowed.front() : *after};
}

std::expected<WarpResult, common::Error> measure_warp(std::pair<int, int> cpus,
                                                      std::chrono::nanoseconds duration,
                                                      std::atomic<std::uint64_t>* progress) {
    if (auto pinned = pin_current_thread(cpus.first); !pinned) {
        return std::unexpected(pinned.error());
    }
    Shared shared;
    WarpTally first;
    WarpTally second;
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(duration.count());
    // The partner runs on its own CPU from its start, never on the first.
    PinnedThread partner({cpus.second}, [&] { take_turns(shared, 1, deadline, second, nullptr); });
    if (partner.error() != 0) {
        return std::unexpected(common::Error{
            "cannot start a thread on CPU " + std::to_string(cpus.second), partner.error()});
    }
    take_turns(shared, 0, deadline, first, progress);
    partner.join();
    const std::uint64_t end = monotonic_ns();
    return warp_result(cpus, first, second, end - start);
}

}  // namespace tickprobe
