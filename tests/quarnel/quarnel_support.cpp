/*
 * Builds the expected texts, program runs and PE32 images that the Quarnel tests put together. A
 * test usually plants an infected image, runs the program on it, then compares the output with a
 * concatenation of the texts and the file with the bytes from quarnel_cleaned. The InfectionResult
 * filled while infecting links these steps, so it must come from the same image. Several helpers
 * report their own failures as gtest expectations and still return a value.
 */
#include "quarnel_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pe/pe_image.h"

namespace qtest {
namespace {

}  // namespace

std::string banner() { return "Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.\n\n"; }

std::string usage() {
    return "usage: Quarnel [-s] [-a] [-c] [-i] <dir/file name>\n\n"
           "\t-s   recursive search\n"
           "\t-a   test all files\n"
           "\t-c   clean infected files.\n"
           "\t-i   also look inside the disk images and archives met\n"
           "\n";
}

std::string infected(const std::string& path) { return path + " is infected.\n"; }
std::string removed(const std::string& path) { return "Virus removed from " + path + ".\n"; }
std::string not_cleaned(const std::string& path) { return path + " could not be cleaned.\n"; }
std::string corrupted(const std::string& path) { return "Write error. " + path + " may have been corrupted.\n"; }
std::string no_read_access(const std::string& path) { return "Cannot obtain read access to " + path + ".\n"; }
std::string no_write_access(const std::string& path) { return "Cannot obtain read/write access to " + path + ".\n"; }
std::string cannot_read_directory(const std::string& path) { return "Cannot read directory " + path + ".\n"; }
std::string cannot_read(const std::string& path) { return "Cannot read " + path + ".\n"; }

// The leading line feed makes a blank line before the totals. A file that cannot be opened is not
// counted as processed, closing(0, 0, 0), while one whose bytes cannot be read is, closing(1, 0,
// 0).
std::string closing(unsigned long long processed, unsigned long long infected_files, unsigned long long cleaned) {
    return "\n" + std::to_string(processed) + " file(s) processed.\n" + std::to_string(infected_files) +
           " file(s) infected.\n" + std::to_string(cleaned) + " file(s) cleaned.\n";
}

// The empty text lets an expectation name clean files in walk order beside the infected ones.
std::string clean_file(const std::string&) { return ""; }
std::string found_file(const std::string& path) { return infected(path); }
std::string cleaned_file(const std::string& path) { return found_file(path) + removed(path); }

testsupport::RunResult run(const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.input_devnull = true;
    options.env = env;
    testsupport::RunResult r = testsupport::run_program(testsupport::quarnel_exe(), options);
    EXPECT_EQ(r.setup_error, "");
    return r;
}

// An empty plan injects no fault and serves to count the calls; "read:2:fail" makes the second
// read fail.
testsupport::RunResult run_seam(const std::vector<std::string>& args, const std::string& plan,
                                const std::string& counts_file, const std::string& cwd) {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.input_devnull = true;
    options.env = {{"FAULT_PLAN", plan}, {"FAULT_COUNTS", counts_file}};
    testsupport::RunResult r = testsupport::run_program(testsupport::quarnel_seam_exe(), options);
    EXPECT_EQ(r.setup_error, "");
    return r;
}

testsupport::RunResult run_without_override(const std::vector<std::string>& args, const std::string& cwd) {
    testsupport::RunResult r;
    const char* setpriv = "/usr/bin/setpriv";
    // Unlike run, this reports a missing tool only through setup_error, so the caller can decide
    // to skip.
    if (::access(setpriv, X_OK) != 0) {
        r.setup_error = "no setpriv";
        return r;
    }
    testsupport::RunOptions options;
    // Root's capabilities are limited by the bounding set at execve, so the drop takes effect when
    // setpriv starts the program named after "--".
    options.args = {"--bounding-set=-dac_override,-dac_read_search", "--", testsupport::quarnel_exe()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.input_devnull = true;
    r = testsupport::run_program(setpriv, options);
    // A nonzero status could come from either program; the banner on standard error shows that
    // quarnel itself started.
    if (r.setup_error.empty() && r.status != 0 && r.err.find("Quarnel v1.0.0") == std::string::npos)
        r.setup_error = "setpriv could not drop the capabilities: " + r.err;
    return r;
}

Bytes clean_image() { return fixtures::build_image(fixtures::ImageShape{}); }

Bytes infected_image(int sequence, fixtures::InfectionResult* result) {
    Bytes b = clean_image();
    fixtures::InfectionShape shape;
    shape.sequence = sequence;
    EXPECT_TRUE(fixtures::infect(b, shape, result));
    return b;
}

// The layout describes the image before the change, which may even resize it.
Bytes plant_changed_image(const testsupport::TempDir& dir, const ImageChange& change) {
    fixtures::InfectionResult layout;
    Bytes image = infected_image(0, &layout);
    change(image, layout);
    testsupport::write_bytes(dir / "X.EXE", image);
    return image;
}

Bytes infected_host(const std::string& host, int sequence, fixtures::InfectionResult* result) {
    const std::string path = fixtures::mingw_host(host);
    if (path.empty()) return {};
    Bytes b = testsupport::read_bytes(path);
    fixtures::InfectionShape shape;
    shape.sequence = sequence;
    shape.fragment_sections = fixtures::slack_sections(b);
    // Fragments are first spread over the sections with slack; if that is refused, a second try
    // names no sections, and only its failure fails the test.
    if (!fixtures::infect(b, shape, result)) {
        shape.fragment_sections.clear();
        EXPECT_TRUE(fixtures::infect(b, shape, result)) << host;
    }
    return b;
}

// These accessors check no bounds: four bytes from `at` must lie inside b, two for put_u16.
std::uint32_t u32_at(const Bytes& b, std::size_t at) { return pe::get_u32(b.data() + at); }
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { pe::put_u32(b.data() + at, v); }
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) { pe::put_u16(b.data() + at, v); }

std::size_t optional_header(const Bytes& b) { return u32_at(b, pe::e_lfanew_offset) + pe::optional_header_offset; }

Bytes quarnel_cleaned(const Bytes& infected_bytes, const fixtures::InfectionResult& layout) {
    Bytes b = infected_bytes;
    const std::size_t oh = optional_header(b);
    const std::uint32_t size_of_headers = u32_at(b, oh + pe::oh_size_of_headers);
    // The end is exclusive: with virus_entry 924 and SizeOfHeaders 1024, bytes 924 to 1023 become
    // zero. SizeOfHeaders must not exceed the image's size.
    for (std::size_t i = layout.virus_entry; i < size_of_headers; ++i) b[i] = 0;
    // The entry point comes from the layout, not from the copy saved in the image, so a test that
    // alters that copy needs its own expected bytes.
    put_u32(b, oh + pe::oh_address_of_entry_point, layout.original_entry_point);
    return b;
}

void mkdir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
    // The umask can strip bits from the first call, 0777 becoming 0755 under 022, so chmod sets
    // the exact mode.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

}  // namespace qtest
