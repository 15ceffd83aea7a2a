// Makes fsync(2) fail with EIO, as a failing disk does: preloaded into a
// program under test (LD_PRELOAD), to show that a write whose data may not
// have reached the disk fails, says so, and keeps the file it would replace.
#include <cerrno>

extern "C" int fsync(int /*fd*/) {
    errno = EIO;
    return -1;
}
