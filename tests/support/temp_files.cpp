// Temporary directories and whole files.
#include "temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Takes the reason from errno, so nothing that may change it should come between the failing call
// and this one.
std::runtime_error failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Removes name below the directory parent, a directory with everything in it;
// directories get their owner's permissions back first, links are not followed.
void remove_below(int parent, const char* name) {
    struct stat st {};
    // A name that is already gone, or cannot be examined, is passed over; errors further down are
    // ignored too, as this runs from a destructor.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::fchmodat(parent, name, 0700, 0);
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // On success the stream owns fd and closedir closes it; only after a failure must it
            // be closed by hand.
            DIR* dir = ::fdopendir(fd);
            if (dir == nullptr) {
                ::close(fd);
            } else {
                // The names are collected first, because removing entries while readdir walks the
                // directory may upset the walk. The stream stays open as the parent for the
                // recursion, which costs one descriptor per level.
                std::vector<std::string> names;
                while (const dirent* e = ::readdir(dir)) {
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
                }
                for (const std::string& n : names) remove_below(::dirfd(dir), n.c_str());
                ::closedir(dir);
            }
        }
        ::unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name, 0);
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in this buffer, so afterwards pattern holds the real path. An
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/cih-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw failure("mkdtemp", pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_below(AT_FDCWD, path_.c_str());
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure("cannot open", path);
    // Stream buffer iterators skip no white space, so every byte arrives; an empty file gives an
    // empty vector.
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw failure("cannot read", path);
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode) {
    ::chmod(path.c_str(), 0600);  // an earlier write may have left it read-only
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw failure("cannot create", path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late write error shows in the check below.
    out.close();
    if (!out) throw failure("cannot write", path);
    // Comes last, since mode may forbid writing; chmod also ignores the umask, which limits the
    // mode a new file is created with.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw failure("chmod", path);
}

void make_dirs(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // A directory that already exists is no error.
    if (error) throw std::runtime_error("cannot create directory " + path + ": " + error.message());
}

namespace {

// dir is the path to open, prefix the same place relative to the start: a folder "a" holding "b"
// gives "a" and then "a/b".
void list_below(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(prefix + name);
        struct stat st {};
        // lstat reports a link as a link, so one to a directory is listed but not entered, and a
        // link to a parent cannot cause endless recursion.
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            list_below(dir + "/" + name, prefix + name + "/", out);
    }
    ::closedir(d);
}

}  // namespace

std::vector<std::string> names_below(const std::string& dir) {
    std::vector<std::string> names;
    list_below(dir, "", names);
    // readdir promises no order. Sorting goes by bytes, so "a-b" comes between "a" and "a/b".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
