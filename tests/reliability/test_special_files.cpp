// A typed path that is neither a regular file nor a directory (a FIFO, a
// character device, a socket, a block device): both programs say that it is
// not one they examine and end with 2, and never block on it (a FIFO with no
// writer included).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "harness.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

enum class Kind { fifo, character_device, socket, block_device };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::fifo: return "fifo";
    case Kind::character_device: return "character_device";
    case Kind::socket: return "socket";
    case Kind::block_device: return "block_device";
    }
    return "?";
}

struct SpecialCase {
    Program program;
    Kind kind;
    bool json;
};

void PrintTo(const SpecialCase& c, std::ostream* os) {
    *os << program_name(c.program) << " " << kind_name(c.kind) << (c.json ? " --json" : "");
}

// The first block device under /dev, or "".
std::string some_block_device() {
    DIR* d = ::opendir("/dev");
    if (d == nullptr) return "";
    std::string found;
    while (dirent* e = ::readdir(d)) {
        const std::string path = std::string("/dev/") + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            found = path;
            break;
        }
    }
    ::closedir(d);
    return found;
}

class SpecialFiles : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFiles, SaidAsNotExaminedStatus2) {
    const SpecialCase c = GetParam();
    testsupport::TempDir tmp;
    std::string path;
    int socket_fd = -1;
    switch (c.kind) {
    case Kind::fifo:
        path = tmp / "pipe.exe";
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    case Kind::character_device: path = "/dev/null"; break;
    case Kind::socket: {
        path = tmp / "sock";
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) GTEST_SKIP() << "the temporary path is too long for a socket";
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        break;
    }
    case Kind::block_device:
        path = some_block_device();
        if (path.empty()) GTEST_SKIP() << "no block device here";
        break;
    }

    Launch launch;
    launch.exe = plain_exe(c.program);
    if (c.program == Program::quarnel) launch.args = {"-s", "-a", "-c", path};
    else launch.args = {path, "/AUTOCLEAN"};
    if (c.json) launch.args.insert(launch.args.begin(), "--json");
    else if (c.program == Program::dervane) launch.input = std::string("x");
    // Watched ends a run that hangs after a generous limit: a FIFO opened
    // for reading with no writer would hang it there.
    Watched w(launch);
    w.wait();
    if (socket_fd >= 0) ::close(socket_fd);
    ASSERT_TRUE(w.exited_normally()) << w.status_text();
    EXPECT_EQ(w.exit_code(), 2) << w.out() << w.err();
    const std::string said = std::string(program_name(c.program)) + ": " + path + ": Not a regular file or directory\n";
    EXPECT_NE(w.err().find(said), std::string::npos) << w.err();
    if (c.json) {
        EXPECT_NE(w.out().find("{\"type\":\"error\",\"path\":\"" + path +
                               "\",\"error\":\"not_a_file\",\"message\":\"Not a regular file or directory\"}"),
                  std::string::npos)
            << w.out();
        EXPECT_NE(w.out().find("\"errors\":1,\"status\":2}"), std::string::npos) << w.out();
    }
}

std::vector<SpecialCase> special_cases() {
    std::vector<SpecialCase> cases;
    for (Program p : {Program::quarnel, Program::dervane})
        for (Kind k : {Kind::fifo, Kind::character_device, Kind::socket, Kind::block_device})
            for (bool json : {false, true}) cases.push_back({p, k, json});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Typed, SpecialFiles, ::testing::ValuesIn(special_cases()));

}  // namespace
}  // namespace reliability
