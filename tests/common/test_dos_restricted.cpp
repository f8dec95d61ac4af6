// What the platform layer does in a restricted process: for a user without
// privileges (tests run as root, so those cases run in a child that has
// become the user nobody), and where /proc is not mounted (as in a private
// root), in a child with a mount namespace of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "support/temp_files.h"

namespace {

constexpr int cannot_restrict = 111;

// Runs body in a child after restrict_child succeeded there; the child's exit
// status, or cannot_restrict.
int in_child(const std::function<bool()>& restrict_child, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return cannot_restrict;
    if (pid == 0) ::_exit(restrict_child() ? body() : cannot_restrict);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool become_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

bool hide_proc() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self/fd", F_OK) != 0;
}

// The numbered checks of a child: 0 when all held, else the first that failed.
int first_failed(const std::vector<bool>& checks) {
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (!checks[i]) return static_cast<int>(i) + 1;
    return 0;
}

class Restricted : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to restrict a child";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    std::string file(const std::string& name, mode_t mode) {
        std::string path = dir / name;
        testsupport::write_bytes(path, {'M', 'Z'}, mode);
        return path;
    }
    void expect_child(const std::function<bool()>& restrict_child, const std::function<int()>& body) {
        int status = in_child(restrict_child, body);
        if (status == cannot_restrict) GTEST_SKIP() << "the child cannot be restricted here";
        EXPECT_EQ(status, 0) << "check " << status << " of the child failed";
    }
    testsupport::TempDir dir;
};

TEST_F(Restricted, AsNobodyAnUnreadableDirectoryGives18AndSaysSoAMissingOneGives3) {
    std::string closed = dir / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    file("closed/a.exe", 0644);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    expect_child(become_nobody, [&] {
        dos::FindRecord rec;
        rec.name = "before";
        const dos::FindResult closed_rc = dos::find_first(closed + "/*.exe", 0x27, rec);
        const dos::FindResult missing_rc = dos::find_first(dir / "open/missing/*.exe", 0x27, rec);
        return first_failed({closed_rc == dos::err_no_more_files, closed_rc.unreadable(), rec.name == "before",
                             missing_rc == dos::err_path_not_found, !missing_rc.unreadable()});
    });
}

TEST_F(Restricted, AsNobodyAReadOnlyOpenOfAnotherUsersFileWorksWithoutTheAccessTimeFlag) {
    // Only the owner may ask the kernel to leave the access time alone; for
    // anyone else the open is retried without asking.
    std::string readable = file("readable.exe", 0644);
    std::string secret = file("secret.exe", 0600);
    expect_child(become_nobody, [&] {
        int h = dos::open_file(readable, dos::OpenMode::read_only);
        char buffer[4] = {};
        bool read_ok = h >= 0 && dos::read_file(h, buffer, sizeof buffer) == 2 && buffer[0] == 'M';
        bool closed = h >= 0 && dos::close_file(h);
        errno = 0;
        int refused = dos::open_file(secret, dos::OpenMode::read_only);
        bool denied = refused == dos::invalid_handle && errno == EACCES;
        int write_refused = dos::open_file(readable, dos::OpenMode::read_write);
        return first_failed({h >= 0, read_ok, closed, denied, write_refused == dos::invalid_handle});
    });
}

TEST_F(Restricted, WithoutProcPinsStillSetModesAndOpenOnlyTheirOwnFile) {
    std::string path = file("a.exe", 0444);
    expect_child(hide_proc, [&] {
        int pin = dos::pin_file(path);
        dos::FileAttributes saved;
        bool got = pin >= 0 && dos::get_attributes(pin, saved);
        bool cleared = dos::set_attributes(pin, 0);
        struct stat st {};
        bool writable_now = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644;
        int h = dos::open_pinned(pin, dos::OpenMode::read_write);
        bool wrote = h >= 0 && dos::write_file(h, "P", 1) == 1 && dos::close_file(h);
        bool restored = dos::restore_attributes(pin, saved);
        bool back = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0444;
        // Renamed over: the pin's file is not reopened by its old name.
        testsupport::write_bytes(path + ".new", {'N'});
        bool swapped = ::rename((path + ".new").c_str(), path.c_str()) == 0;
        bool refused = dos::open_pinned(pin, dos::OpenMode::read_only) == dos::invalid_handle;
        dos::unpin_file(pin);
        return first_failed({got, cleared, writable_now, h >= 0, wrote, restored, back, swapped, refused});
    });
    EXPECT_EQ(testsupport::read_bytes(path), std::vector<unsigned char>{'N'});
}

}  // namespace
