#include "probe/measure/distribution.hpp"

#include <algorithm>

namespace tickprobe {

void Distribution::keep(std::uint64_t offset_ns, std::uint64_t value_ns) {
    if (kept_ < kLargest) {
        largest_[kept_++] = {offset_ns, value_ns};
    } else {
        largest_[smallest_kept_] = {offset_ns, value_ns};
    }
    // The rescan covers only the few kept entries, and lets record turn most values away with a
    // single comparison.
    smallest_kept_ = 0;
    for (std::size_t i = 1; i < kept_; ++i) {
        if (largest_[i].value_ns < largest_[smallest_kept_].value_ns) {
            smallest_kept_ = i;
        }
    }
}

void Distribution::add(const Distribution& other, std::uint64_t offset_ns) {
    histogram.add(other.histogram);
    above_1us += other.above_1us;
    above_10us += other.above_10us;
    above_100us += other.above_100us;
    above_1ms += other.above_1ms;
    below_1us += other.below_1us;
    above_1us_ns += other.above_1us_ns;
    above_10us_ns += other.above_10us_ns;
    // Largest first, ties earliest first: of equal values the earliest are kept, as recording does.
    for (const LargeValue& v : other.largest()) {
        if (kept_ < kLargest || v.value_ns > largest_[smallest_kept_].value_ns) {
            keep(offset_ns + v.offset_ns, v.value_ns);
        }
    }
}

std::vector<LargeValue> Distribution::largest() const {
    std::vector<LargeValue> values(largest_.begin(), largest_.begin() + static_cast<long>(kept_));
    std::ranges::sort(values, [](const LargeValue& a, const LargeValue& b) {
        return a.value_ns > b.value_ns || (a.value_ns == b.value_ns && a.offset_ns < b.offset_ns);
    });
    return values;
}

void Distribution::keep_largest(const std::vector<LargeValue>& values) {
    kept_ = 0;
    for (const LargeValue& v : values) {
        if (kept_ == kLargest) break;
        keep(v.offset_ns, v.value_ns);
    }
}

}  // namespace tickprobe
