/*
 * Renders a snapshot as text exposition and puts it in place of the previous file in a directory.
 * The text goes to a hidden temporary file in that same directory, which is then renamed over the
 * target, so a reader finds the old content or the new, not a half-written file.
 */
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bridge {

bool writeTextfile(const std::string& dir, const Snapshot& snapshot, const NamingOptions& naming,
                   std::string* error, RenderStats* stats) {
    const std::string body = renderExposition(snapshot, Format::Text, naming, stats);
    const std::string target = dir + "/" + kTextfileName;
    std::string pattern = dir + "/." + kTextfileName + ".XXXXXX";
    std::vector<char> tmp(pattern.begin(), pattern.end());
    tmp.push_back('\0');
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Builds the message first, since close and unlink may change errno.
    const auto fail = [&](const std::string& what) {
        *error = what + " " + tmp.data() + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.data());
        return false;
    };
    // A write may take only part of the text, so it continues from what was done.
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, which would keep other users from reading it.
    if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
    if (::fsync(fd) != 0) return fail("cannot flush");
    // Does not use fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        *error = std::string("cannot close ") + tmp.data() + ": " + std::strerror(errno);
        ::unlink(tmp.data());
        return false;
    }
    if (std::rename(tmp.data(), target.c_str()) != 0) {
        *error = "cannot rename " + std::string(tmp.data()) + " to " + target + ": " +
                 std::strerror(errno);
        ::unlink(tmp.data());
        return false;
    }
    return true;
}

}  // namespace bridge
