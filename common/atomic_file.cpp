#include "common/atomic_file.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

namespace {

std::string directory_of(const std::string& name) {
    const std::filesystem::path parent = std::filesystem::path(name).parent_path();
    return parent.empty() ? "." : parent.string();
}

// Closes the descriptor at scope exit.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The inode of this process's pid namespace, which tells whose pids a
// temporary's name holds; 0 when /proc cannot say.
std::uint64_t pid_namespace() {
    struct stat ns {};
    return ::stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<std::uint64_t>(ns.st_ino) : 0;
}

// ".NAME.tmp-NS-": what every temporary of `name` in this pid namespace starts with.
std::string temporary_prefix(const std::string& name) {
    return "." + std::filesystem::path(name).filename().string() + ".tmp-" +
           std::to_string(pid_namespace()) + "-";
}

// A hidden name beside `name` for the moment before the rename, with the
// writer's pid. Its random part keeps another user of a shared directory
// from taking it in advance.
std::string temporary_name(const std::string& name) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<std::uint64_t>(::getpid()) << 32U;
    }
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(bits));
    return (std::filesystem::path(name).parent_path() /
            (temporary_prefix(name) + std::to_string(::getpid()) + "-" + suffix))
        .string();
}

// Removes the temporaries of `name` that writers in this pid namespace left
// when they were killed, and only those whose writer is gone: a live
// writer's, or one of another namespace, stays.
void remove_dead_temporaries(const std::string& name) {
    const std::string prefix = temporary_prefix(name);
    const std::string directory = directory_of(name) + "/";
    for (const std::string& file : system_io::directory_names(directory)) {
        if (!file.starts_with(prefix)) continue;
        const std::string rest = file.substr(prefix.size());
        const auto pid = parse_unsigned(rest.substr(0, rest.find('-')));
        if (!pid || *pid == 0 || *pid > INT32_MAX || rest.find('-') == std::string::npos) continue;
        if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
            ::unlink((directory + file).c_str());
        }
    }
}

// The descriptor that `name` stands for, when it names one of this
// process's descriptors, however it is spelled ("/dev//stdout", "/dev/./fd/1").
std::optional<int> descriptor_of(const std::string& spelled) {
    const std::string name = std::filesystem::path(spelled).lexically_normal().string();
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.starts_with(prefix)) {
            const auto fd = parse_int(std::string_view(name).substr(prefix.size()));
            if (fd) return fd;
        }
    }
    return std::nullopt;
}

// Writes `text` into the existing target `name`, which written_in_place
// chose: a descriptor as it is, anything else opened for writing.
std::expected<void, Error> write_in_place(const std::string& name, std::string_view text) {
    if (const auto fd = descriptor_of(name)) {
        if (auto written = system_io::write_all(*fd, text); !written) {
            return std::unexpected(Error{"cannot write " + name, written.error()});
        }
        return {};
    }
    // Without blocking: a FIFO that no process reads would hold the open,
    // and every output and signal after it, for as long as none comes.
    const FileDescriptor file(::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0 && errno == ENXIO) {
        return std::unexpected(
            Error{"cannot open " + name + ": no process reads this pipe", ENXIO});
    }
    if (file.fd < 0) {
        return std::unexpected(Error{"cannot open " + name, errno});
    }
    if (auto written = system_io::write_all(file.fd, text); !written) {
        return std::unexpected(Error{"cannot write " + name, written.error()});
    }
    return {};
}

constexpr int kTemporaryAttempts = 100;

// Writes all of `text` and forces it to disk.
std::expected<void, int> write_durably(int fd, std::string_view text) {
    if (auto written = system_io::write_all(fd, text); !written) {
        return written;
    }
    if (::fsync(fd) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// Forces the directory entries of `directory` to disk. Filesystems that
// cannot sync a directory say EINVAL; their entries are as durable as they get.
std::expected<void, int> sync_directory(const std::string& directory) {
    const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return std::unexpected(errno);
    }
    if (::fsync(dir.fd) != 0 && errno != EINVAL) {
        return std::unexpected(errno);
    }
    return {};
}

// Gives the anonymous file `fd` the name `path`; fails with EEXIST when the
// name is taken. Linking through /proc needs no privilege, unlike AT_EMPTY_PATH.
int link_anonymous(int fd, const std::string& path) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

// The file is written while it has no name at all (O_TMPFILE), so a process
// killed at any moment before the link leaves nothing. It then takes the
// target's name directly when that is free, and otherwise a temporary name
// that is renamed over the target at once.
std::expected<bool, Error> write_anonymous(const std::string& name, std::string_view text) {
    const FileDescriptor file(
        ::open(directory_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        // Not supported here (EOPNOTSUPP, EISDIR), or a directory that cannot
        // take files: the named way either works or reports why it cannot.
        return false;
    }
    if (auto written = write_durably(file.fd, text); !written) {
        return std::unexpected(Error{"cannot write " + name, written.error()});
    }
    if (link_anonymous(file.fd, name) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;  // no /proc to link through
    }
    if (errno != EEXIST) {
        return std::unexpected(Error{"cannot create " + name, errno});
    }
    for (int attempt = 1;; ++attempt) {
        const std::string temporary = temporary_name(name);
        if (link_anonymous(file.fd, temporary) != 0) {
            if (errno == EEXIST && attempt < kTemporaryAttempts) {
                continue;
            }
            return std::unexpected(Error{"cannot create " + name, errno});
        }
        if (::rename(temporary.c_str(), name.c_str()) != 0) {
            const int err = errno;
            ::unlink(temporary.c_str());
            return std::unexpected(Error{"cannot create " + name, err});
        }
        return true;
    }
}

// The fallback where no unnamed file can be made or linked (no O_TMPFILE, no
// /proc): a named temporary beside the target, renamed over it once whole.
std::expected<void, Error> write_named(const std::string& name, std::string_view text) {
    std::string temporary;
    FileDescriptor file;
    for (int attempt = 1; file.fd < 0; ++attempt) {
        temporary = temporary_name(name);
        file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && (errno != EEXIST || attempt == kTemporaryAttempts)) {
            return std::unexpected(Error{"cannot create " + name, errno});
        }
    }
    const auto fail = [&](const std::string& action, int err) {
        ::unlink(temporary.c_str());
        return std::unexpected(Error{action + " " + name, err});
    };
    if (auto written = write_durably(file.fd, text); !written) {
        return fail("cannot write", written.error());
    }
    if (::close(file.fd) != 0) {
        file.fd = -1;
        return fail("cannot write", errno);
    }
    file.fd = -1;
    if (::rename(temporary.c_str(), name.c_str()) != 0) {
        return fail("cannot create", errno);
    }
    return {};
}

}  // namespace

bool written_in_place(const std::string& name) {
    if (descriptor_of(name)) {
        return true;
    }
    struct stat target {};
    return ::stat(name.c_str(), &target) == 0 &&
           (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode));
}

std::expected<void, Error> write_file_atomically(const std::string& name, std::string_view text) {
    if (written_in_place(name)) {
        return write_in_place(name, text);
    }
    if (struct stat target{}; ::stat(name.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        return std::unexpected(Error{"cannot create " + name, EISDIR});
    }
    remove_dead_temporaries(name);
    auto anonymous = write_anonymous(name, text);
    if (!anonymous) {
        return std::unexpected(anonymous.error());
    }
    if (!*anonymous) {
        if (auto named = write_named(name, text); !named) {
            return named;
        }
    }
    if (auto synced = sync_directory(directory_of(name)); !synced) {
        return std::unexpected(Error{"cannot write " + name, synced.error()});
    }
    return {};
}

}  // namespace common
