/*
 * Gathers stream output in a fixed array and passes it to write_all when the array is full, on a
 * flush, or after text with a line end on a terminal. The first errno stays in the buffer object,
 * and from then on flush() discards text instead of writing it. finish() must follow the last
 * output, because destroying the object writes nothing.
 */
#include "common/standard_output.hpp"

#include "common/system_io.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace common {

StandardOutput::StandardOutput(int fd) : stream_(&buffer_) {
    buffer_.fd = fd;
    for (int standard = 0; standard <= 2; ++standard) {
        if (::fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
            if (standard == fd) {
                // Recorded here because /dev/null is about to take this number, and output lost
                // there would pass for written.
                buffer_.error = EBADF;
            }
            // open() takes the lowest free descriptor, which is this one.
            if (::open("/dev/null", O_RDWR) < 0) {
                break;  // no descriptor is free, so no file can take the place of these
            }
        }
    }
    buffer_.line_buffered = ::isatty(fd) == 1;
}

int StandardOutput::finish() {
    buffer_.flush();
    return buffer_.error;
}

bool StandardOutput::Buffer::flush() {
    const std::string_view pending(data_.data(), used_);
    // Emptied even when the write fails; `pending` still views the bytes, which stay in data_.
    used_ = 0;
    if (error == 0) {
        if (auto written = system_io::write_all(fd, pending); !written) {
            error = written.error();
        }
    }
    return error == 0;
}

StandardOutput::Buffer::int_type StandardOutput::Buffer::overflow(int_type ch) {
    // An end-of-file argument asks only for a flush, and not_eof() keeps success distinct from the
    // eof that means failure.
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return flush() ? traits_type::not_eof(ch) : traits_type::eof();
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize StandardOutput::Buffer::xsputn(const char* text, std::streamsize count) {
    std::string_view rest(text, static_cast<std::size_t>(count));
    const bool has_line_end = line_buffered && rest.find('\n') != std::string_view::npos;
    // 20000 characters into an empty buffer go as 16384, a flush, then 3616.
    while (!rest.empty()) {
        if (used_ == data_.size() && !flush()) {
            return 0;
        }
        const std::size_t n = std::min(rest.size(), data_.size() - used_);
        std::memcpy(data_.data() + used_, rest.data(), n);
        used_ += n;
        rest.remove_prefix(n);
    }
    if (has_line_end && !flush()) {
        return 0;
    }
    return count;
}

int StandardOutput::Buffer::sync() { return flush() ? 0 : -1; }

void write_error_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    static_cast<void>(system_io::write_all(2, text));  // nowhere left to report a failure
}

}  // namespace common
