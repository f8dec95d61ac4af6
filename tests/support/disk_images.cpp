/*
 * Builds disk images for tests by running the system's own file system and conversion tools,
 * without mounting anything. A tree is a list of steps taken in order, so a folder comes before
 * the files in it and a removal after the file it removes. FAT images get the steps applied inside
 * them, while the ISO, ext and NTFS makers first stage the tree as host files. A tool that is
 * absent or fails throws, so missing_tool is the way to ask beforehand. Output names are fixed
 * within dir, so a second image of the same kind there takes the same path.
 */
#include "support/disk_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_files.h"

namespace testsupport {
namespace {

// PATH comes first, then the system directories, since the mkfs tools often lie in an sbin
// directory that a user's PATH leaves out. Gives an empty string when no directory has an
// executable of that name.
std::string find_tool(const std::string& name) {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream split(dirs);
    for (std::string dir; std::getline(split, dir, ':');) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs the tool; throws with its words when it fails.
void run_tool(const std::vector<std::string>& words, const std::string& input = "") {
    const std::string exe = find_tool(words.at(0));
    if (exe.empty()) throw std::runtime_error(words[0] + " is not installed");
    RunOptions options;
    options.args.assign(words.begin() + 1, words.end());
    options.input = input;
    options.input_devnull = input.empty();
    // mtools checks a floppy's geometry, which an image of a disk has not.
    options.env = {{"MTOOLS_SKIP_CHECK", "1"}};
    const RunResult result = run_program(exe, options);
    if (result.status != 0) {
        std::string command;
        for (const std::string& w : words) command += w + " ";
        throw std::runtime_error(command + "failed: " + result.setup_error + result.err + result.out);
    }
}

// Splits at white space, so "+h +s" becomes two arguments for mattrib and an empty text none.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream split(text);
    for (std::string w; split >> w;) out.push_back(w);
    return out;
}

// Puts the tree into the FAT file system that mtools names by image (a
// path, with "@@offset" for a partition).
void fill_fat(const std::string& dir, const std::string& image, const ImageTree& tree) {
    // mcopy copies from a host path, so each file's bytes pass through this one host file,
    // rewritten for every file step.
    const std::string staged = dir + "/.staged";
    for (const ImageStep& step : tree) {
        const std::string inside = "::/" + step.path;
        switch (step.kind) {
        case ImageStep::Kind::folder: run_tool({"mmd", "-i", image, inside}); break;
        // The file has already been written into the image, so its removal happens in the FAT file
        // system itself, unlike in stage_tree, where a removed file never reaches the image.
        case ImageStep::Kind::remove: run_tool({"mdel", "-i", image, inside}); break;
        case ImageStep::Kind::file: {
            write_bytes(staged, step.bytes);
            run_tool({"mcopy", "-i", image, staged, inside});
            std::vector<std::string> attrib = {"mattrib", "-i", image};
            for (const std::string& a : words_of(step.attributes)) attrib.push_back(a);
            attrib.push_back(inside);
            // Without attributes to set, mattrib would only list the file's present ones.
            if (!step.attributes.empty()) run_tool(attrib);
            break;
        }
        }
    }
    ::unlink(staged.c_str());
}

// Writes the tree as host files under root.
void stage_tree(const std::string& root, const ImageTree& tree) {
    // Attributes in the steps are not applied to the host files.
    make_dirs(root);
    for (const ImageStep& step : tree) {
        const std::string path = root + "/" + step.path;
        if (step.kind == ImageStep::Kind::folder) make_dirs(path);
        else if (step.kind == ImageStep::Kind::file) write_bytes(path, step.bytes);
        else ::unlink(path.c_str());
    }
}

// truncate extends the file with a hole that reads as zeros, so a large image costs little to
// make.
void make_empty_file(const std::string& path, std::uint64_t bytes) {
    write_bytes(path, {});
    if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0)
        throw std::runtime_error("cannot size " + path);
}

constexpr std::uint64_t partition_sectors = 16384;  // 8 MiB

}  // namespace

ImageStep image_folder(const std::string& path) { return ImageStep{ImageStep::Kind::folder, path, {}, ""}; }

ImageStep image_file(const std::string& path, std::vector<std::uint8_t> bytes, const std::string& attributes) {
    return ImageStep{ImageStep::Kind::file, path, std::move(bytes), attributes};
}

ImageStep image_remove(const std::string& path) { return ImageStep{ImageStep::Kind::remove, path, {}, ""}; }

// Gives the first tool that cannot be found, or an empty string when all are there.
std::string missing_tool(const std::vector<std::string>& tools) {
    for (const std::string& tool : tools)
        if (find_tool(tool).empty()) return tool;
    return "";
}

std::string make_fat_image(const std::string& dir, int fat_bits, const ImageTree& tree) {
    const std::string path = dir + "/fat" + std::to_string(fat_bits) + ".img";
    // In KiB, chosen so that the FAT width suits the size: 1440 is a floppy, and 40960 is 81920
    // sectors, enough with clusters of one sector for the 65525 clusters FAT32 needs.
    const int kib = fat_bits == 12 ? 1440 : fat_bits == 16 ? 16384 : 40960;
    ::unlink(path.c_str());
    // With -C mkfs.fat creates the file itself and refuses one that exists, hence the unlink
    // before it.
    run_tool({"mkfs.fat", "-C", "-F", std::to_string(fat_bits), "-n", "TESTVOL", path, std::to_string(kib)});
    fill_fat(dir, path, tree);
    return path;
}

// In bytes. The first partition starts after 2048 sectors, at 1048576, and the others follow
// without a gap: index 1 gives (2048 + 16384) * 512 = 9437184.
std::uint64_t partition_offset(int index) { return (2048 + static_cast<std::uint64_t>(index) * partition_sectors) * 512; }

std::string make_partitioned_image(const std::string& dir, const std::vector<ImageTree>& trees) {
    const std::string path = dir + "/disk" + std::to_string(trees.size()) + ".img";
    const int count = static_cast<int>(trees.size());
    // The offset of the partition after the last is the end of the last; 1 MiB is left behind it.
    // Two trees make 17 MiB + 1 MiB = 18 MiB.
    make_empty_file(path, partition_offset(count) + (1u << 20));
    std::string script = "label: dos\n";
    for (int i = 0; i < count; ++i)
        script += "start=" + std::to_string(partition_offset(i) / 512) + ", size=" + std::to_string(partition_sectors) +
                  ", type=6\n";
    // The script gives start and size in sectors. A dos label has four primary entries, so more
    // than four trees make sfdisk fail.
    run_tool({"sfdisk", "--quiet", path}, script);
    for (int i = 0; i < count; ++i) {
        // One offset in two units: mkfs.fat takes it in sectors, mtools after "@@" in bytes. The
        // size given to mkfs.fat is in KiB, 16384 / 2 = 8192.
        const std::uint64_t offset = partition_offset(i);
        // Clusters of two sectors, so that 8 MiB holds as many as FAT16 needs.
        run_tool({"mkfs.fat", "-F", "16", "-s", "2", "--offset", std::to_string(offset / 512), path,
                  std::to_string(partition_sectors / 2)});
        fill_fat(dir, path + "@@" + std::to_string(offset), trees[static_cast<std::size_t>(i)]);
    }
    return path;
}

std::string make_iso_image(const std::string& dir, const ImageTree& tree) {
    const std::string root = dir + "/iso_tree";
    const std::string path = dir + "/disc.iso";
    stage_tree(root, tree);
    // Joliet (-J) and Rock Ridge (-R) names are both written, so long names survive for readers of
    // either.
    run_tool({"genisoimage", "-quiet", "-J", "-R", "-o", path, root});
    return path;
}

std::string make_ext4_image(const std::string& dir, const ImageTree& tree, const std::string& type) {
    const std::string root = dir + "/ext_tree";
    const std::string path = dir + "/" + type + ".img";
    stage_tree(root, tree);
    ::unlink(path.c_str());
    // -d copies the staged tree in while the file system is made. The type also names the file, so
    // ext2 and ext4 images can share a dir.
    run_tool({"mke2fs", "-q", "-F", "-t", type, "-d", root, path, "8M"});
    return path;
}

std::string make_ntfs_image(const std::string& dir, const ImageTree& tree, unsigned sector_bytes) {
    const std::string root = dir + "/ntfs_tree";
    const std::string path = dir + "/ntfs.img";
    stage_tree(root, tree);
    make_empty_file(path, 16u << 20);
    // mkntfs formats a file that is already there, and needs -F because it is not a block device.
    run_tool({"mkntfs", "-F", "-q", "-Q", "-s", std::to_string(sector_bytes), path});
    // Only file steps reach the image, each copied from its staged host file, and no folder is
    // made inside it, so the tree should be files in the root.
    for (const ImageStep& step : tree)
        if (step.kind == ImageStep::Kind::file) run_tool({"ntfscp", "-f", "-q", path, root + "/" + step.path, "/" + step.path});
    return path;
}

std::string make_exfat_image(const std::string& dir) {
    const std::string path = dir + "/exfat.img";
    make_empty_file(path, 32u << 20);
    run_tool({"mkfs.exfat", path});
    return path;
}

std::string convert_image(const std::string& raw, const std::string& format, const std::string& options) {
    std::string path = raw;
    // The option's value goes into the name, so variants of one format do not overwrite each
    // other: "disk.img" with "subformat=fixed" and format "vpc" gives "disk.img-fixed.vhd".
    if (!options.empty()) path += "-" + options.substr(options.find('=') + 1);
    path += format == "vpc" ? ".vhd" : "." + format;
    std::vector<std::string> words = {"qemu-img", "convert", "-q", "-f", "raw", "-O", format};
    if (!options.empty()) words.insert(words.end(), {"-o", options});
    words.insert(words.end(), {raw, path});
    run_tool(words);
    return path;
}

std::string make_ewf_image(const std::string& raw) {
    const std::string target = raw + "-ewf";
    // -u keeps ewfacquire from asking questions. It adds the segment ending to the target itself,
    // hence the .E01 returned.
    run_tool({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-t", target, raw});
    return target + ".E01";
}

// Returns the first segment: "disk.img-n.001" or "disk.img-a.aa". The suffix width is fixed, so
// more than 999 numbered or 676 lettered segments make split fail and run_tool throw.
std::string split_image(const std::string& raw, std::uint64_t segment_bytes, bool numeric) {
    const std::string prefix = raw + (numeric ? "-n." : "-a.");
    std::vector<std::string> words = {"split", "-b", std::to_string(segment_bytes)};
    if (numeric) words.insert(words.end(), {"-a", "3", "--numeric-suffixes=1"});
    else words.insert(words.end(), {"-a", "2"});
    words.insert(words.end(), {raw, prefix});
    run_tool(words);
    return prefix + (numeric ? "001" : "aa");
}

}  // namespace testsupport
