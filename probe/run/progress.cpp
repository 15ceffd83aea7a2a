#include "probe/run/progress.hpp"

#include "common/numfmt.hpp"
#include "common/system_io.hpp"

#include <algorithm>

#include <pthread.h>
#include <sys/ioctl.h>

namespace tickprobe {

namespace {

// The columns a line takes: one per code point.
std::size_t columns_of(std::string_view line) {
    return static_cast<std::size_t>(std::ranges::count_if(
        line, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// `line` cut to at most `most` code points, each a column.
void cut_to(std::string& line, std::size_t most) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0U) == 0x80U) continue;  // continuation
        if (points++ == most) {
            line.resize(i);
            return;
        }
    }
}

}  // namespace

std::size_t terminal_columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string progress_text(std::string line, std::size_t previous, bool escapes,
                          std::size_t columns) {
    if (columns > 1) cut_to(line, columns - 1);
    previous = columns > 1 ? std::min(previous, columns - 1) : previous;
    if (escapes) {
        return "\r\033[K" + line;
    }
    const std::size_t width = columns_of(line);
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
    if (!run_.empty()) phase = run_ + ", " + phase;
    drawer_ =
        PinnedThread(helper_cpus_, [this, phase = std::move(phase), total, unit = std::move(unit)] {
            ::pthread_setname_np(::pthread_self(), "tp-progress");  // named in the causes
            const auto start = std::chrono::steady_clock::now();
            std::size_t previous = 0;
            while (running_.load()) {
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - start;
                const std::chrono::duration<double> whole = total;
                std::string line = phase;
                line += ": " + common::numfmt::fixed(elapsed.count(), 1);
                line += " of " + common::numfmt::fixed(whole.count(), 1) + " s, ";
                line += std::to_string(count_.load(std::memory_order_relaxed));
                line += " " + unit;
                const std::size_t columns = terminal_columns(2);
                static_cast<void>(common::system_io::write_all(
                    2, progress_text(line, previous, escapes_, columns)));
                previous = columns > 1 ? std::min(columns_of(line), columns - 1) : columns_of(line);
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, period_, [this] { return !running_.load(); });
            }
            static_cast<void>(common::system_io::write_all(
                2, progress_text("", previous, escapes_, terminal_columns(2))));
        });
}

void ProgressLine::end() {
    {
        const std::lock_guard lock(mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    drawer_.join();
}

}  // namespace tickprobe
