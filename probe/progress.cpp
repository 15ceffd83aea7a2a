#include "probe/progress.hpp"

#include "common/numfmt.hpp"
#include "common/system_io.hpp"
#include "probe/report/text_table.hpp"

#include <pthread.h>

namespace tickprobe {

std::string progress_text(const std::string& line, std::size_t previous, bool escapes) {
    if (escapes) {
        return "\r\033[K" + line;
    }
    const std::size_t width = display_width(line);
    return "\r" + line + std::string(previous > width ? previous - width : 0, ' ') +
           (previous > width ? "\r" + line : "");
}

ProgressLine::ProgressLine(bool enabled, bool escapes, std::vector<int> helper_cpus,
                           std::chrono::milliseconds period)
    : enabled_(enabled), escapes_(escapes), helper_cpus_(std::move(helper_cpus)), period_(period) {}

ProgressLine::~ProgressLine() { end(); }

void ProgressLine::begin(std::string phase, std::chrono::nanoseconds total, std::string unit) {
    if (!enabled_) {
        return;
    }
    end();
    count_.store(0);
    running_.store(true);
    drawer_ = PinnedThread(helper_cpus_, [this, phase = std::move(phase), total,
                                          unit = std::move(unit)] {
        ::pthread_setname_np(::pthread_self(), "tp-progress");  // named in the causes
        const auto start = std::chrono::steady_clock::now();
        std::size_t previous = 0;
        while (running_.load()) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            const std::chrono::duration<double> whole = total;
            std::string line = phase;
            line += ": " + common::numfmt::fixed(elapsed.count(), 1);
            line += " of " + common::numfmt::fixed(whole.count(), 1) + " s, ";
            line += std::to_string(count_.load(std::memory_order_relaxed));
            line += " " + unit;
            static_cast<void>(
                common::system_io::write_all(2, progress_text(line, previous, escapes_)));
            previous = display_width(line);
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, period_, [this] { return !running_.load(); });
        }
        static_cast<void>(common::system_io::write_all(2, progress_text("", previous, escapes_)));
    });
}

void ProgressLine::end() {
    {
        // Clearing the flag under the mutex keeps the notification from falling between the
        // drawer's check of the flag and its wait, which would hold up the join for as long as a
        // period.
        const std::lock_guard lock(mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    drawer_.join();
}

}  // namespace tickprobe
