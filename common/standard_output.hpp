// Standard output (or standard error) as a buffered stream that remembers
// its first failure, so that a program whose console cannot be written says
// so and exits non-zero.
#pragma once

#include <array>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace common {

class StandardOutput {
public:
    // Reopens any of descriptors 0 to 2 that is closed on /dev/null, so that
    // no file the program opens later takes their place. A closed `fd`
    // counts as a failure (EBADF), known at once through error().
    explicit StandardOutput(int fd = 1);
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    std::ostream& stream() { return stream_; }

    // Writes out what is buffered; returns the errno of the first failure, or 0.
    [[nodiscard]] int finish();

    // The errno of the first failure so far, or 0.
    [[nodiscard]] int error() const { return buffer_.error; }

private:
    class Buffer : public std::streambuf {
    public:
        int fd = 1;
        int error = 0;
        bool line_buffered = false;  // a terminal sees each line as it is printed
        bool flush();

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;
        int sync() override;

    private:
        std::array<char, 16384> data_{};
        std::size_t used_ = 0;
    };

    Buffer buffer_;
    std::ostream stream_;
};

// Writes `line` and a line feed to standard error in one piece.
void write_error_line(std::string_view line);

}  // namespace common
