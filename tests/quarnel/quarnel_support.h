// What the Quarnel tests share: the texts the program prints, a run of the
// built program, and small synthetic and real PE32 fixtures (clean and
// infected).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pe_builder.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace qtest {

using fixtures::Bytes;

// ---- the texts ---------------------------------------------------------------------

std::string banner();  // standard error of every run
std::string usage();
// The lines of a log (standard output not a terminal): no progress line, each
// line ended by "\n" alone.
std::string infected(const std::string& path);
std::string removed(const std::string& path);
std::string not_cleaned(const std::string& path);
std::string corrupted(const std::string& path);
std::string no_read_access(const std::string& path);
std::string no_write_access(const std::string& path);
std::string cannot_read_directory(const std::string& path);
std::string cannot_read(const std::string& path);  // a file whose bytes could not be read
std::string closing(unsigned long long processed, unsigned long long infected_files, unsigned long long cleaned);

// What a clean file (nothing), an infected one found without "-c", and one cleaned show in a log.
std::string clean_file(const std::string& path);
std::string found_file(const std::string& path);
std::string cleaned_file(const std::string& path);

// ---- runs ------------------------------------------------------------------------

testsupport::RunResult run(const std::vector<std::string>& args, const std::string& cwd = "",
                           const std::vector<std::pair<std::string, std::string>>& env = {});
testsupport::RunResult run_seam(const std::vector<std::string>& args, const std::string& plan,
                                const std::string& counts_file, const std::string& cwd = "");
// Runs quarnel through setpriv without the capabilities that let root read
// any directory; setup_error is set when that cannot be done here.
testsupport::RunResult run_without_override(const std::vector<std::string>& args, const std::string& cwd);

// ---- fixtures ----------------------------------------------------------------------

// A small synthetic PE32 image (one section, SizeOfHeaders 0x400, e_lfanew 0x80).
Bytes clean_image();
// The same, infected with entry sequence `sequence`; layout in *result.
Bytes infected_image(int sequence = 0, fixtures::InfectionResult* result = nullptr);
// A change made to an infected image, knowing its layout.
using ImageChange = std::function<void(Bytes&, const fixtures::InfectionResult&)>;
// The infected synthetic image (entry sequence 0) with the change made,
// written to dir/X.EXE; returns the bytes written.
Bytes plant_changed_image(const testsupport::TempDir& dir, const ImageChange& change);
// Where the synthetic images (e_lfanew 0x80) have their optional header.
inline constexpr std::size_t synthetic_optional_header = 0x80 + 24;
// An infected copy of a real mingw program ("console", "sections", "gui"),
// empty when the cross compiler was missing.
Bytes infected_host(const std::string& host, int sequence, fixtures::InfectionResult* result = nullptr);
// What Quarnel's cleaning turns an infected image into: the bytes from
// virus_entry to SizeOfHeaders zero, the entry point put back.
Bytes quarnel_cleaned(const Bytes& infected_bytes, const fixtures::InfectionResult& layout);

std::uint32_t u32_at(const Bytes& b, std::size_t at);
void put_u32(Bytes& b, std::size_t at, std::uint32_t v);
void put_u16(Bytes& b, std::size_t at, std::uint16_t v);
// The position of AddressOfEntryPoint and other fields for an image with e_lfanew 0x80.
std::size_t optional_header(const Bytes& b);

// One directory (its parent must be there) with exactly the permission bits `mode`.
void mkdir(const std::string& path, mode_t mode = 0755);

}  // namespace qtest
