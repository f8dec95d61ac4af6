// What the platform layer does for a user without privileges: tests run as
// root, so each case runs in a child that has become the user nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/dos_files.h"
#include "support/process.h"

namespace {

constexpr int cannot_drop = 111;

// Runs body as nobody in a child; its exit status, or cannot_drop.
int as_nobody(const std::function<int()>& body) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return cannot_drop;
    pid_t pid = ::fork();
    if (pid < 0) return cannot_drop;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(cannot_drop);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The numbered checks of a child: 0 when all held, else the first that failed.
int first_failed(const std::vector<bool>& checks) {
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (!checks[i]) return static_cast<int>(i) + 1;
    return 0;
}

class Unprivileged : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    std::string file(const std::string& name, mode_t mode) {
        std::string path = dir / name;
        testsupport::write_file_bytes(path, {'M', 'Z'});
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    void expect_child(const std::function<int()>& body) {
        int status = as_nobody(body);
        if (status == cannot_drop) GTEST_SKIP() << "cannot become nobody here";
        EXPECT_EQ(status, 0) << "check " << status << " of the child failed";
    }
    testsupport::TempDir dir;
};

TEST_F(Unprivileged, AnUnreadableDirectoryGives18AndSaysSoAMissingOneGives3) {
    std::string closed = dir / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    file("closed/a.exe", 0644);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    expect_child([&] {
        bool unreadable = false;
        dos::FindOptions options;
        options.unreadable = &unreadable;
        dos::FindRecord rec;
        rec.name = "before";
        int closed_rc = dos::find_first(closed + "/*.exe", 0x27, rec, options);
        bool closed_said = unreadable;
        int missing_rc = dos::find_first(dir / "open/missing/*.exe", 0x27, rec, options);
        return first_failed({closed_rc == dos::err_no_more_files, closed_said, rec.name == "before",
                             missing_rc == dos::err_path_not_found, !unreadable});
    });
}

TEST_F(Unprivileged, AReadOnlyOpenOfAnotherUsersFileWorksWithoutTheAccessTimeFlag) {
    // Only the owner may ask the kernel to leave the access time alone; for
    // anyone else the open is retried without asking.
    std::string readable = file("readable.exe", 0644);
    std::string secret = file("secret.exe", 0600);
    expect_child([&] {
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

}  // namespace
