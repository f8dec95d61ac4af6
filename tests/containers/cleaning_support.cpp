#include "cleaning_support.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_files.h"

namespace ctest_support {
namespace {

// A shell command with the sbin folders on PATH and mtools' geometry check
// off (a disk's image has no floppy geometry).
testsupport::RunResult sh(const std::string& command) {
    testsupport::RunOptions options;
    options.args = {"-c", command};
    options.input_devnull = true;
    const char* path = std::getenv("PATH");
    options.env = {{"PATH", std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"},
                   {"MTOOLS_SKIP_CHECK", "1"}};
    return testsupport::run_program("/bin/sh", options);
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::uint32_t le(const Bytes& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

struct Geometry {
    std::uint64_t data_start = 0;  // the offset of cluster 2 in the image
    std::uint64_t cluster_bytes = 0;
};

// From the volume's boot sector.
Geometry geometry(const Bytes& image, std::uint64_t offset) {
    const auto at = static_cast<std::size_t>(offset);
    const std::uint32_t sector = le(image, at + 11, 2);
    const std::uint32_t per_cluster = image.at(at + 13);
    const std::uint32_t reserved = le(image, at + 14, 2);
    const std::uint32_t fats = image.at(at + 16);
    const std::uint32_t root_entries = le(image, at + 17, 2);
    std::uint32_t fat_sectors = le(image, at + 22, 2);
    if (fat_sectors == 0) fat_sectors = le(image, at + 36, 4);
    const std::uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
    Geometry g;
    g.data_start = offset + std::uint64_t{sector} * (reserved + fats * fat_sectors + root_sectors);
    g.cluster_bytes = std::uint64_t{sector} * per_cluster;
    return g;
}

}  // namespace

std::string FatVolume::mtools_name() const {
    return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

Bytes copied_out(const FatVolume& v, const std::string& inside) {
    const std::string out = v.image + ".out";
    const testsupport::RunResult r =
        sh("mcopy -n -i " + quoted(v.mtools_name()) + " " + quoted("::/" + inside) + " " + quoted(out));
    if (r.status != 0) throw std::runtime_error("mcopy of " + inside + " failed: " + r.err + r.out);
    Bytes bytes = testsupport::read_bytes(out);
    std::remove(out.c_str());
    return bytes;
}

std::vector<std::uint32_t> clusters_of(const FatVolume& v, const std::string& inside) {
    const testsupport::RunResult r = sh("mshowfat -i " + quoted(v.mtools_name()) + " " + quoted("::/" + inside));
    if (r.status != 0) throw std::runtime_error("mshowfat of " + inside + " failed: " + r.err + r.out);
    // "::/NAME <2-7> <18-21>"
    std::vector<std::uint32_t> clusters;
    const std::regex range("<([0-9]+)(-([0-9]+))?>");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), range), end; it != end; ++it) {
        const auto first = static_cast<std::uint32_t>(std::stoul((*it)[1]));
        const auto last = (*it)[3].matched ? static_cast<std::uint32_t>(std::stoul((*it)[3])) : first;
        for (std::uint32_t c = first; c <= last; ++c) clusters.push_back(c);
    }
    return clusters;
}

void write_over_file(Bytes& image, const FatVolume& v, const std::string& inside, const Bytes& bytes) {
    write_over_clusters(image, v, clusters_of(v, inside), bytes);
}

void write_over_clusters(Bytes& image, const FatVolume& v, const std::vector<std::uint32_t>& clusters,
                         const Bytes& bytes) {
    const Geometry g = geometry(image, v.offset);
    std::size_t done = 0;
    for (const std::uint32_t cluster : clusters) {
        if (done == bytes.size()) break;
        const std::uint64_t at = g.data_start + (cluster - 2) * g.cluster_bytes;
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, g.cluster_bytes);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.begin() + static_cast<std::ptrdiff_t>(done + n),
                  image.begin() + static_cast<std::ptrdiff_t>(at));
        done += n;
    }
    if (done != bytes.size()) throw std::runtime_error("the file has fewer clusters than bytes");
}

void copy_into(const FatVolume& v, const testsupport::ImageTree& steps) {
    const std::string staged = v.image + ".staged";
    for (const testsupport::ImageStep& step : steps) {
        const std::string inside = quoted("::/" + step.path);
        std::string command;
        switch (step.kind) {
        case testsupport::ImageStep::Kind::folder: command = "mmd -i " + quoted(v.mtools_name()) + " " + inside; break;
        case testsupport::ImageStep::Kind::remove: command = "mdel -i " + quoted(v.mtools_name()) + " " + inside; break;
        case testsupport::ImageStep::Kind::file:
            testsupport::write_bytes(staged, step.bytes);
            command = "mcopy -i " + quoted(v.mtools_name()) + " " + quoted(staged) + " " + inside;
            if (!step.attributes.empty())
                command += " && mattrib -i " + quoted(v.mtools_name()) + " " + step.attributes + " " + inside;
            break;
        }
        const testsupport::RunResult r = sh(command);
        if (r.status != 0) throw std::runtime_error(command + " failed: " + r.err + r.out);
    }
    std::remove(staged.c_str());
}

void forget_next_free(const FatVolume& v) {
    Bytes image = testsupport::read_bytes(v.image);
    const auto at = static_cast<std::size_t>(v.offset);
    if (le(image, at + 22, 2) != 0) return;  // FAT12/16: no hint
    const std::size_t info = at + std::size_t{le(image, at + 48, 2)} * le(image, at + 11, 2);
    for (std::size_t i = 0; i < 4; ++i) image.at(info + 492 + i) = 0xFF;
    testsupport::write_bytes(v.image, image);
}

std::string fsck_problems(const FatVolume& v) {
    // fsck.vfat takes no offset: a partition is checked as a copy of its own.
    std::string target = v.image;
    if (v.offset != 0) {
        target = v.image + ".volume";
        const testsupport::RunResult cut = sh("dd status=none bs=512 skip=" + std::to_string(v.offset / 512) +
                                              " if=" + quoted(v.image) + " of=" + quoted(target));
        if (cut.status != 0) return "dd failed: " + cut.err;
    }
    const testsupport::RunResult r = sh("fsck.vfat -n " + quoted(target));
    if (v.offset != 0) std::remove(target.c_str());
    return r.status == 0 ? "" : r.out + r.err;
}

}  // namespace ctest_support
