#include "probe/progress.hpp"

#include "common/numfmt.hpp"
#include "common/system_io.hpp"
#include "probe/measure/cpu.hpp"

namespace tickprobe {

ProgressLine::ProgressLine(bool enabled, int avoid_cpu)
    : enabled_(enabled), avoid_cpu_(avoid_cpu) {}

ProgressLine::~ProgressLine() { end(); }

void ProgressLine::begin(std::string phase, std::chrono::nanoseconds total, std::string unit) {
    if (!enabled_) {
        return;
    }
    end();
    count_.store(0);
    running_.store(true);
    drawer_ = std::thread([this, phase = std::move(phase), total, unit = std::move(unit)] {
        static_cast<void>(pin_current_thread(helper_cpus(allowed_cpus(), avoid_cpu_)));
        const auto start = std::chrono::steady_clock::now();
        while (running_.load()) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            const std::chrono::duration<double> whole = total;
            std::string line = "\r\033[K" + phase;
            line += ": " + common::numfmt::fixed(elapsed.count(), 1);
            line += " of " + common::numfmt::fixed(whole.count(), 1) + " s, ";
            line += std::to_string(count_.load(std::memory_order_relaxed)) + " " + unit;
            static_cast<void>(common::system_io::write_all(2, line));
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(200),
                           [this] { return !running_.load(); });
        }
        static_cast<void>(common::system_io::write_all(2, "\r\033[K"));
    });
}

void ProgressLine::end() {
    {
        const std::lock_guard lock(mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    if (drawer_.joinable()) {
        drawer_.join();
    }
}

}  // namespace tickprobe
