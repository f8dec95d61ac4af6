// Entering a private mount namespace whose "/" is a fixture tree. Used by the
// library preloaded into a program under test (after the program and its
// libraries are loaded, so that nothing from the real root is needed inside)
// and by the check whether this machine permits it at all.
#pragma once

#include <cstddef>

namespace testsupport::detail {

// The environment through which run_program hands the request to the
// preloaded library.
inline constexpr const char* root_env = "CIH_TEST_ROOT";
inline constexpr const char* root_cwd_env = "CIH_TEST_ROOT_CWD";
inline constexpr const char* root_report_fd_env = "CIH_TEST_ROOT_REPORT_FD";
inline constexpr const char* root_saved_preload_env = "CIH_TEST_ROOT_SAVED_PRELOAD";
// The first words of what the preloaded library writes to standard error when
// it cannot enter the root; it then ends the program with root_failed_status.
inline constexpr const char* root_failure_prefix = "cih-test-root: ";
inline constexpr int root_failed_status = 125;

// Unshares the mount namespace (and, without root, the user namespace, mapping
// the own ids), makes every mount private, changes root to `root` and the
// working directory to `cwd` there, and gives up the capabilities a user
// namespace lent. On failure writes the step and error into `why`.
bool enter_private_root(const char* root, const char* cwd, char* why, std::size_t why_size);

}  // namespace testsupport::detail
