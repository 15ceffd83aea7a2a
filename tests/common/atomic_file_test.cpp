/*
 * Exercises atomic replacement, in-place writing and the low-level write loop against the real
 * file system. The replacement tests each work in a fresh temporary directory and then compare the
 * content, and often the full list of names, so that a stray temporary shows up. State that
 * belongs to a whole process, such as its user, its standard output or its death, is given to a
 * forked child, which the parent waits for before it checks. Linux features such as /proc and
 * /dev/full are relied on.
 */
#include "common/atomic_file.hpp"
#include "tests/golden.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include "common/system_io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace common {
namespace {

// Sorted because directory iteration has no defined order; callers compare the result with lists
// that are in sorted order too. Hidden names are included, which is how leftover temporaries are
// seen.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// The second text is shorter than the first, so a tail left over from the earlier content would
// show.
TEST(WriteFileAtomically, CreatesAndReplacesTheWholeFile) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(common::write_file_atomically(name, "a much longer first text"));
    ASSERT_TRUE(common::write_file_atomically(name, "second"));
    EXPECT_EQ(read_file(name), "second");
}

// The error must name the target the caller gave, and the directory must still be the only entry
// afterwards.
TEST(WriteFileAtomically, NameHeldByADirectoryFailsAndLeavesNothing) {
    const TempDir dir;
    std::filesystem::create_directory(dir.file("taken.json"));
    const auto result = common::write_file_atomically(dir.file("taken.json"), "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value, EISDIR);
    EXPECT_EQ(common::diagnostic(result.error()),
              "cannot create " + dir.file("taken.json") + ": Is a directory (errno 21, EISDIR)");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.json"});
}

TEST(WriteFileAtomically, FailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(common::write_file_atomically(name, "earlier"));
    // A file size limit makes the write fail part-way, with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored above because its default action would end the process before the write
    // could return EFBIG.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered, so it can be raised again. 16 bytes are fewer than the 100
    // written next, so the write cannot complete.
    const rlimit small{16, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit is put back before the assertions, since a failing ASSERT returns at once and
    // would leave the whole test process limited.
    const auto result = common::write_file_atomically(name, std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value, EFBIG);
    EXPECT_EQ(common::diagnostic(result.error()),
              "cannot write " + name + ": File too large (errno 27, EFBIG)");
    EXPECT_EQ(read_file(name), "earlier");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
}

// The link itself must give way to a regular file. Writing through it would have changed
// elsewhere.txt, which is why the target's content is checked as well.
TEST(WriteFileAtomically, ReplacesASymbolicLinkWithoutFollowingIt) {
    const TempDir dir;
    const std::string target = dir.file("elsewhere.txt");
    ASSERT_TRUE(common::write_file_atomically(target, "untouched"));
    std::filesystem::create_symlink(target, dir.file("report.json"));
    ASSERT_TRUE(common::write_file_atomically(dir.file("report.json"), "new report"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("report.json")));
    EXPECT_EQ(read_file(dir.file("report.json")), "new report");
    EXPECT_EQ(read_file(target), "untouched");
}

// Each write to /dev/full fails with ENOSPC. Here the error is the bare errno value, without the
// text that write_file_atomically adds.
TEST(WriteAll, DeviceWithoutSpaceFailsWithEnospc) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto result = common::system_io::write_all(fd, "some text");
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ENOSPC);
}

// Names that another user could plant beside the target, in the form the
// temporaries of earlier versions took, do not block a write.
TEST(WriteFileAtomically, PlantedTemporaryNamesDoNotBlockAReplacement) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(common::write_file_atomically(name, "earlier"));
    // The names carry this process's own id, so they are ones a scheme of id and counter would
    // try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ofstream(
            dir.file(".report.json." + std::to_string(::getpid()) + "." + std::to_string(attempt)))
            << "planted";
    }
    ASSERT_TRUE(common::write_file_atomically(name, "replaced"));
    EXPECT_EQ(read_file(name), "replaced");
    // The 100 planted files and report.json: nothing planted was removed and no new temporary
    // stayed.
    EXPECT_EQ(entries(dir.path()).size(), 101u);
}

TEST(WriteFileAtomically, LeftoversOfDeadWritersAreRemovedAndOnlyThose) {
    const TempDir dir;
    // The inode number of /proc/self/ns/pid identifies the process id namespace. A process id
    // means something only within its namespace, so the temporaries' names carry both.
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    const std::string here = std::to_string(ns.st_ino);
    // The child exits at once and is reaped by waitpid, so its number no longer names a running
    // process.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string live = std::to_string(::getpid());
    const std::string gone = std::to_string(dead);
    const std::vector<std::string> kept = {
        ".report.json.tmp-" + here + "-" + live + "-00000000000000aa",  // a live writer's
        ".report.json.tmp-" + std::to_string(ns.st_ino + 1) + "-" + gone +
            "-00000000000000bb",                                       // another namespace's
        ".other.json.tmp-" + here + "-" + gone + "-00000000000000cc",  // another file's
        ".report.json.7d2f",                                           // not a temporary
    };
    for (const std::string& name : kept) std::ofstream(dir.file(name)) << "planted";
    // The one name that meets every condition for removal: this target, this namespace and a dead
    // writer. It is left out of the expected list below.
    std::ofstream(dir.file(".report.json.tmp-" + here + "-" + gone + "-00000000000000dd"))
        << "left by a killed writer";
    ASSERT_TRUE(common::write_file_atomically(dir.file("report.json"), "{}"));
    std::vector<std::string> expected = kept;
    expected.emplace_back("report.json");
    std::ranges::sort(expected);
    EXPECT_EQ(entries(dir.path()), expected);
}

// A writer run by another user is alive though kill(pid, 0) is refused
// (EPERM): its temporary stays, even where this one could remove it.
TEST(WriteFileAtomically, ALiveWriterOfAnotherUserKeepsItsTemporary) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write as nobody beside it";
    const TempDir dir;
    // The child needs write permission here to create its own file. Without the sticky bit it
    // could also delete root's file, so only its own restraint keeps the planted one.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // not sticky
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    // Carries the id of this process, which runs as root and waits for the child, so it is alive
    // throughout the child's write.
    const std::string planted = ".report.json.tmp-" + std::to_string(ns.st_ino) + "-" +
                                std::to_string(::getpid()) + "-00000000000000aa";
    std::ofstream(dir.file(planted)) << "a live writer's";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up root the process may no longer
        // change it. Status 3 tells a failed switch from a failed write, which gives 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(common::write_file_atomically(dir.file("report.json"), "{}") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The planted name comes first because '.' sorts before 'r'.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{planted, "report.json"}));
}

// Checks first which targets are classed as written in place, then the same for a redirected
// standard output, and last that real writes follow that choice.
TEST(WriteFileAtomically, DevicesFifosAndDescriptorsAreWrittenInPlace) {
    const TempDir dir;
    std::ofstream(dir.file("regular")) << "";
    std::filesystem::create_directory(dir.file("directory"));
    std::filesystem::create_symlink("/dev/null", dir.file("to-null"));
    std::filesystem::create_symlink(dir.file("regular"), dir.file("to-regular"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Each target is paired with the expected answer. A link is judged by what it leads to:
    // to-null is written in place, to-regular is not.
    const std::pair<std::string, bool> targets[] = {
        {"/dev/null", true},          {"/dev/stdout", true},
        {"/dev/stderr", true},        {"/dev/fd/2", true},
        {"/proc/self/fd/1", true},    {"/dev//stdout", true},
        {"/dev/./stderr", true},      {"/proc/self//fd/1", true},
        {dir.file("fifo"), true},     {dir.file("to-null"), true},
        {dir.file("regular"), false}, {dir.file("to-regular"), false},
        {dir.file("missing"), false}, {dir.file("directory"), false},
    };
    for (const auto& [target, in_place] : targets) {
        EXPECT_EQ(common::written_in_place(target), in_place) << target;
    }
    // With standard output a regular file, its names, however spelled, are
    // still the descriptor: renaming onto them would replace /dev/stdout itself.
    const pid_t pid = ::fork();
    // Done in a child because dup2 replaces standard output for the whole process.
    if (pid == 0) {
        const int file = ::open(dir.file("regular").c_str(), O_WRONLY | O_CLOEXEC);
        if (file < 0 || ::dup2(file, 1) < 0) ::_exit(3);
        // The same regular file is refused under its own path above, yet accepted through the
        // descriptor's names, so the spelling of the path decides here and not the file type.
        const bool all = common::written_in_place("/dev/stdout") &&
                         common::written_in_place("/dev//stdout") &&
                         common::written_in_place("/dev/./stdout") &&
                         common::written_in_place("/dev/fd/../fd/1");
        ::_exit(all ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The link must survive and /dev/null must still be a device, which shows that nothing was
    // renamed over either.
    ASSERT_TRUE(common::write_file_atomically(dir.file("to-null"), "{}"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("to-null")));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    // A failed write in place is reported too, with the device's own error.
    const auto full = common::write_file_atomically("/dev/full", "{}");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().errno_value, ENOSPC);
}

// A writer killed in the middle of a large write leaves no file behind: the
// data has no name until it is whole.
TEST(WriteFileAtomically, WriterKilledMidWriteLeavesNothingBehind) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(common::write_file_atomically(name, "earlier"));
    // 64 MiB, large enough that the write is likely to be still going on when the signal arrives.
    const std::string large(64U << 20U, 'x');
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Tells the parent that the write is about to begin, so that its short sleep is not used
        // up before the child has run.
        if (::write(started[1], "!", 1) != 1) ::_exit(1);
        static_cast<void>(common::write_file_atomically(name, large));
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has sent its byte.
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::usleep(2000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(started[0]);
    ::close(started[1]);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
    const std::string content = read_file(name);
    // The signal may land before or after the replacement, so either whole text is right, but no
    // mixture. The size is printed in place of up to 64 MiB of content.
    EXPECT_TRUE(content == "earlier" || content == large) << content.size() << " bytes";
}

}  // namespace
}  // namespace common
