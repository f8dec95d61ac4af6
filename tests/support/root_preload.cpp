// Preloaded into a program that a test runs with RunOptions::root: before the
// program's own code runs, and after the loader has mapped every library it
// needs, the process moves into a private mount namespace whose "/" is the
// fixture tree. It then confirms through the report descriptor, so that the
// test side knows the program never saw the real root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "root_setup.h"

namespace {

using namespace testsupport::detail;

void restore_preload_variable() {
    const char* saved = std::getenv(root_saved_preload_env);
    if (saved != nullptr && saved[0] != '\0') {
        ::setenv("LD_PRELOAD", saved, 1);
    } else {
        ::unsetenv("LD_PRELOAD");
    }
    ::unsetenv(root_saved_preload_env);
}

__attribute__((constructor)) void enter_test_root() {
    const char* root_value = std::getenv(root_env);
    if (root_value == nullptr) return;
    const std::string root = root_value;
    const char* cwd_value = std::getenv(root_cwd_env);
    const std::string cwd = cwd_value != nullptr ? cwd_value : "/";
    const char* fd_value = std::getenv(root_report_fd_env);
    const int report_fd = fd_value != nullptr ? std::atoi(fd_value) : -1;
    ::unsetenv(root_env);
    ::unsetenv(root_cwd_env);
    ::unsetenv(root_report_fd_env);
    restore_preload_variable();

    char why[256] = "";
    if (!enter_private_root(root.c_str(), cwd.c_str(), why, sizeof why)) {
        std::string message = std::string(root_failure_prefix) + why + "\n";
        if (::write(2, message.data(), message.size()) < 0) {
            // nothing more can be said
        }
        ::_exit(root_failed_status);
    }
    if (report_fd >= 0) {
        const char ok = 'R';
        if (::write(report_fd, &ok, 1) != 1) ::_exit(root_failed_status);
        ::close(report_fd);
    }
}

}  // namespace
