/*
 * Runs disk tools through /bin/sh and reads their output to learn where a file lies inside a FAT,
 * ext or NTFS image and what is wrong or changed there. The FAT half computes cluster positions
 * from the boot sector and patches an image held in memory, which the caller can compare with the
 * one on disk. The ext and NTFS half parses tool output into Places, which difference_outside then
 * leaves out of its comparison. Functions that need a tool's result throw when it fails, while the
 * ones that look for problems return the complaint as text. Scratch files go beside the image, so
 * its folder must be writable.
 */
#include "cleaning_support.h"

#include <cstdlib>
#include <sstream>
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
    // A tool that stops to ask a question reads end of file instead of waiting for an answer.
    options.input_devnull = true;
    const char* path = std::getenv("PATH");
    options.env = {{"PATH", std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"},
                   {"MTOOLS_SKIP_CHECK", "1"}};
    return testsupport::run_program("/bin/sh", options);
}

// Makes one shell word of s. A single quote cannot stand inside single quotes, so each one closes
// the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads a little-endian number of up to four bytes by starting at its highest byte: 00 02 gives 2,
// then 2 * 256 + 0 = 512. A position past the end of b throws through at().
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
    // FAT32 leaves the 16-bit count of sectors per FAT at zero and keeps a 32-bit one at 36.
    if (fat_sectors == 0) fat_sectors = le(image, at + 36, 4);
    // Rounded up to whole sectors. FAT32 has no fixed root directory, so its zero entries give (0
    // + 511) / 512 = 0 sectors.
    const std::uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
    Geometry g;
    // With 512-byte sectors, 1 reserved, 2 FATs of 9 and 224 root entries (14 sectors), the data
    // starts 33 sectors, or 16896 bytes, into the volume.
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
    // -n lets mcopy overwrite a leftover .out file without asking.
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
    // "::/NAME <2-7> <18-21>", or <9> for a single cluster
    std::vector<std::uint32_t> clusters;
    // Each '<' opens one run of clusters. FAT does not allow that character in a name, so the
    // echoed path cannot be taken for a run.
    for (std::size_t at = r.out.find('<'); at != std::string::npos; at = r.out.find('<', at + 1)) {
        std::size_t used = 0;
        // used is the count of characters stoul took, which leads to the one behind the number. In
        // "<18-21>" it is 2, so at + 3 holds the '-' and the second number starts at at + 4. A '>'
        // there means a single cluster, and last stays equal to first.
        const auto first = static_cast<std::uint32_t>(std::stoul(r.out.substr(at + 1), &used));
        std::uint32_t last = first;
        if (r.out.at(at + 1 + used) == '-') last = static_cast<std::uint32_t>(std::stoul(r.out.substr(at + 2 + used)));
        for (std::uint32_t c = first; c <= last; ++c) clusters.push_back(c);
    }
    return clusters;
}

// The clusters are looked up in the image file on disk while the bytes go into the copy in memory,
// so both must hold the file at the same place.
void write_over_file(Bytes& image, const FatVolume& v, const std::string& inside, const Bytes& bytes) {
    write_over_clusters(image, v, clusters_of(v, inside), bytes);
}

// image is the whole image, not just the volume, since the geometry already includes v.offset.
// Clusters beyond the end of bytes are left as they were.
void write_over_clusters(Bytes& image, const FatVolume& v, const std::vector<std::uint32_t>& clusters,
                         const Bytes& bytes) {
    const Geometry g = geometry(image, v.offset);
    std::size_t done = 0;
    for (const std::uint32_t cluster : clusters) {
        if (done == bytes.size()) break;
        // Data clusters are numbered from 2. With data_start at 16896 and 512-byte clusters,
        // cluster 5 lies at 16896 + 3 * 512 = 18432.
        const std::uint64_t at = g.data_start + (cluster - 2) * g.cluster_bytes;
        // The last piece may be short, and the rest of its cluster keeps its old content: 5000
        // bytes over 2048-byte clusters go in as 2048, 2048 and 904.
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, g.cluster_bytes);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.begin() + static_cast<std::ptrdiff_t>(done + n),
                  image.begin() + static_cast<std::ptrdiff_t>(at));
        done += n;
    }
    if (done != bytes.size()) throw std::runtime_error("the file has fewer clusters than bytes");
}

// The steps run in the order given, so a folder has to come before the files put into it. The
// first failing step throws, with the earlier ones already applied to the image.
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
            // The attributes go in unquoted so that the shell splits several flags into separate
            // arguments. The && skips mattrib when the copy failed and keeps the failing status.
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
    // The boot sector of FAT32 gives the number of the FSInfo sector at 48. Times the sector size,
    // it leads to that sector within the volume.
    const std::size_t info = at + std::size_t{le(image, at + 48, 2)} * le(image, at + 11, 2);
    // The next-free hint is the four bytes at 492 of FSInfo, and all ones is the format's value
    // for unknown.
    for (std::size_t i = 0; i < 4; ++i) image.at(info + 492 + i) = 0xFF;
    testsupport::write_bytes(v.image, image);
}

std::string fsck_problems(const FatVolume& v) {
    // fsck.vfat takes no offset: a partition is checked as a copy of its own.
    std::string target = v.image;
    if (v.offset != 0) {
        target = v.image + ".volume";
        // dd skips whole 512-byte blocks, so the offset must be a multiple of 512: 1048576 becomes
        // skip=2048. Without a count the copy runs to the end of the image.
        const testsupport::RunResult cut = sh("dd status=none bs=512 skip=" + std::to_string(v.offset / 512) +
                                              " if=" + quoted(v.image) + " of=" + quoted(target));
        // A failed cut is returned as a problem, so a caller that expects "" does not take it for
        // a sound volume.
        if (cut.status != 0) return "dd failed: " + cut.err;
    }
    const testsupport::RunResult r = sh("fsck.vfat -n " + quoted(target));
    if (v.offset != 0) std::remove(target.c_str());
    return r.status == 0 ? "" : r.out + r.err;
}

namespace {

testsupport::RunResult sh_ok(const std::string& command) {
    const testsupport::RunResult r = sh(command);
    if (r.status != 0) throw std::runtime_error(command + " failed: " + r.err + r.out);
    return r;
}

// The number after label in text (decimal, or hex after 0x); throws when absent.
std::uint64_t number_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) throw std::runtime_error("no \"" + label + "\" in " + text);
    // stoull passes over the blanks behind the label, and base 0 lets the 0x prefix choose hex.
    return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

// Cuts the places, in file order, to length bytes in total and returns how many bytes found no
// place. Two places of 4096 and a length of 5000 become 4096 and 904 with 0 left over. Places past
// the end stay in the list with length 0.
std::uint64_t file_length(std::vector<Place>& places, std::uint64_t length) {
    std::uint64_t left = length;
    for (Place& p : places) {
        p.length = std::min(p.length, left);
        left -= p.length;
    }
    return left;
}

}  // namespace

// A request of debugfs on the file at inside: its name in double quotes, as
// debugfs takes a name with blanks.
std::string debugfs(const std::string& request, const std::string& image, const std::string& inside) {
    // Two layers of quoting: the double quotes are for debugfs's own parser, the outer quoted() is
    // for the shell.
    return sh_ok("debugfs -R " + quoted(request + " \"/" + inside + "\"") + " " + quoted(image) + " 2>/dev/null").out;
}

std::vector<Place> ext_places(const std::string& image, const std::string& inside) {
    const std::string stats = sh_ok("debugfs -R stats " + quoted(image) + " 2>/dev/null").out;
    const std::uint64_t block = number_after(stats, "Block size:");
    const std::string stat = debugfs("stat", image, inside);
    const std::uint64_t length = number_after(stat, "Size: ");
    std::istringstream blocks(debugfs("blocks", image, inside));
    std::vector<Place> out;
    // Each block becomes a place of its own, even next to its neighbour: block 2000 of 1024 bytes
    // lies at 2048000. Reading stops at the first word that is not a number.
    for (std::uint64_t b = 0; blocks >> b;) out.push_back({b * block, block});
    if (file_length(out, length) != 0) throw std::runtime_error(inside + ": fewer blocks than bytes");
    return out;
}

std::vector<Place> ntfs_places(const std::string& image, const std::string& inside) {
    const std::uint64_t cluster = number_after(sh_ok("ntfsinfo -m " + quoted(image)).out, "Cluster Size:");
    const std::string info = sh_ok("ntfsinfo -v -F " + quoted("/" + inside) + " " + quoted(image)).out;
    // The $DATA attribute's run list: "VCN LCN Length" rows in hex.
    const std::size_t data = info.find("Dumping attribute $DATA");
    // Searched from the $DATA heading on, because other attributes in the dump can have run lists
    // too.
    const std::size_t list = data == std::string::npos ? std::string::npos : info.find("Runlist:", data);
    if (list == std::string::npos) throw std::runtime_error(inside + ": no run list of its data");
    std::istringstream rows(info.substr(info.find('\n', list) + 1));
    std::vector<Place> out;
    // The rows end at the first one whose first word does not start with 0x. An LCN of 0x10 and a
    // count of 0x3 with 4096-byte clusters give offset 65536 and length 12288.
    for (std::string vcn, lcn, count; rows >> vcn >> lcn >> count && vcn.rfind("0x", 0) == 0;)
        out.push_back({std::stoull(lcn, nullptr, 16) * cluster, std::stoull(count, nullptr, 16) * cluster});
    if (file_length(out, number_after(info.substr(data), "Data size:")) != 0)
        throw std::runtime_error(inside + ": fewer clusters than bytes");
    return out;
}

Bytes ext_copied_out(const std::string& image, const std::string& inside) {
    const std::string out = debugfs("cat", image, inside);
    return Bytes(out.begin(), out.end());
}

Bytes ntfs_copied_out(const std::string& image, const std::string& inside) {
    const std::string out = sh_ok("ntfscat " + quoted(image) + " " + quoted("/" + inside)).out;
    return Bytes(out.begin(), out.end());
}

std::string ext_problems(const std::string& image) {
    // -f checks even a file system marked clean, and -n opens it read-only and answers no to every
    // question.
    const testsupport::RunResult r = sh("e2fsck -fn " + quoted(image));
    return r.status == 0 ? "" : r.out + r.err;
}

std::string ntfs_problems(const std::string& image) {
    const testsupport::RunResult r = sh("ntfsfix -n " + quoted(image));
    return r.status == 0 ? "" : r.out + r.err;
}

// False also when the dump has no $DATA attribute or no Resident line after it.
bool ntfs_resident(const std::string& image, const std::string& inside) {
    const std::string info = sh_ok("ntfsinfo -v -F " + quoted("/" + inside) + " " + quoted(image)).out;
    const std::size_t data = info.find("Dumping attribute $DATA");
    const std::size_t resident = data == std::string::npos ? std::string::npos : info.find("Resident:", data);
    if (resident == std::string::npos) return false;
    // Only the rest of that one line is searched, so a Yes further down does not count.
    return info.substr(resident, info.find('\n', resident) - resident).find("Yes") != std::string::npos;
}

std::string difference_outside(const Bytes& before, const Bytes& after, const std::vector<Place>& places) {
    if (before.size() != after.size()) return "the image's length changed";
    // The places are filled back in from before, so whatever still differs lies outside them. The
    // first such byte is the one reported.
    Bytes masked = after;
    for (const Place& p : places)
        for (std::uint64_t i = p.offset; i < p.offset + p.length && i < masked.size(); ++i) masked[i] = before[i];
    for (std::size_t i = 0; i < masked.size(); ++i)
        if (masked[i] != before[i]) return "byte " + std::to_string(i) + " changed";
    return "";
}

// Changes the image file itself (-w). Blocks count from 0 within the file, and n is given as both
// start and end, because punch without an end would free everything up to the end of the file.
void ext_punch(const std::string& image, const std::string& inside, std::uint64_t block) {
    const std::string n = std::to_string(block);
    sh_ok("debugfs -w -R " + quoted("punch \"/" + inside + "\" " + n + " " + n) + " " + quoted(image) + " 2>&1");
}

}  // namespace ctest_support
