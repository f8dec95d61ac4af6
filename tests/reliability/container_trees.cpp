/*
 * Builds shell commands that pack one small tree of planted files into many container formats, and
 * writes ZIP and LHA archives byte by byte. A caller first makes the tree with write_tree, then
 * passes a row of formats() to make_container, which gets the tools and command line from recipe,
 * checks the tools, and has shell run the line in the output folder. planted() is the shared
 * table: write_tree takes file contents from it and hide_in takes the hidden bits. The stored
 * archive writers run no tools and return their bytes in memory.
 */
#include "reliability/container_trees.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "reliability/harness.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace containers {
namespace {

const Bytes text_bytes = {'n', 'o', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm', '\n'};

// Sizes in KiB and sectors: room for the tree with a margin.
constexpr int fat_kib = 16384;
// 36000 KiB are 72000 sectors of 512 bytes, so at one sector per cluster enough clusters remain
// after the reserved sectors and the two FATs.
constexpr int fat32_kib = 36000;  // FAT32 needs 65,525 clusters: one sector each
// 32768 sectors of 512 bytes are 16 MiB, the same room that fat_kib gives an unpartitioned image.
constexpr int partition_sectors = 32768;
constexpr int first_partition = 2048;

// Makes one shell word of any text. A quote inside closes the word, adds an escaped quote and
// opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// mattrib +h on the hidden file and folder of the image (at byte offset).
std::string hide_in(const std::string& image) {
    // The result begins with " && " so that it can be appended to a command that must succeed
    // first. The image goes in as given, so callers pass it already quoted.
    std::string out;
    for (const Planted& p : planted())
        if (p.hidden) out += " && mattrib -i " + image + " +h " + quoted("::/" + p.path);
    // The folder gets the bit itself, while the files in it keep theirs clear unless their own row
    // says hidden.
    return out + " && mattrib -i " + image + " +h ::/" + hidden_dir;
}

std::string fat_commands(const std::string& image, int bits, const std::string& tree) {
    const int kib = bits == 32 ? fat32_kib : fat_kib;
    const std::string size = bits == 12 ? "4096" : std::to_string(kib);
    return "mkfs.vfat -C -F " + std::to_string(bits) + (bits == 32 ? " -s 1" : "") + " " + image + " " + size +
           " >/dev/null && mcopy -s -Q -i " + image + " " + quoted(tree) + "/* ::/" + hide_in(image);
}

// Lays two FAT16 volumes end to end behind the partition table: the first starts at sector 2048,
// the second at 2048 + 32768 = 34816, and the file ends where the second one does.
std::string partitioned_commands(const std::string& image, const std::string& tree) {
    const int second = first_partition + partition_sectors;
    std::string out = "truncate -s " + std::to_string((second + partition_sectors) * 512) + " " + image +
                      " && printf 'label: dos\\nstart=" + std::to_string(first_partition) +
                      ", size=" + std::to_string(partition_sectors) + ", type=6\\nstart=" + std::to_string(second) +
                      ", size=" + std::to_string(partition_sectors) + ", type=6\\n' | sfdisk -q " + image;
    for (int start : {first_partition, second}) {
        // mtools takes the volume's start in bytes after "@@", while mkfs.vfat below takes it in
        // sectors: sector 2048 is byte 1048576. The volume's size is given in KiB, hence half the
        // sector count.
        const std::string at = image + "@@" + std::to_string(start * 512);
        out += " && mkfs.vfat -F 16 --offset " + std::to_string(start) + " " + image + " " +
               std::to_string(partition_sectors / 2) + " >/dev/null 2>&1 && mcopy -s -Q -i " + at + " " +
               quoted(tree) + "/* ::/" + hide_in(at);
    }
    return out;
}

// The commands form one shell line, joined mostly by "&&" so that a failed step stops the rest.
// make_container looks for the tools before it runs any of it.
struct Recipe {
    std::vector<std::string> tools;
    std::string commands;  // run in the container's folder
};

// The commands that put the tree into the format; "tree" is the tree's path.
Recipe recipe(const Format& f, const std::string& tree, const std::string& dir) {
    // A bare file name, which is right as long as the command stays in the container's folder.
    // Recipes that first change into the tree use dir + "/" + f.file instead, so dir must be an
    // absolute path for them.
    const std::string out = quoted(f.file);
    const std::string t = quoted(tree);
    const std::string n = f.name;
    // The digits after "fat" are the FAT width: "fat12" gives 12.
    if (n == "fat12" || n == "fat16" || n == "fat32")
        return {{"mkfs.vfat", "mcopy", "mattrib"}, fat_commands(out, std::stoi(n.substr(3)), tree)};
    if (n == "partitioned") return {{"sfdisk", "mkfs.vfat", "mcopy", "mattrib"}, partitioned_commands(out, tree)};
    if (n == "iso") return {{"genisoimage"}, "genisoimage -quiet -R -J -o " + out + " " + t};
    if (n == "zip") return {{"zip"}, "cd " + t + " && zip -q -r " + quoted(dir + "/" + f.file) + " ."};
    if (n == "7z") return {{"7z"}, "cd " + t + " && 7z a -bd -bso0 -bsp0 " + quoted(dir + "/" + f.file) + " . >/dev/null"};
    if (n == "tar_gz") return {{"tar"}, "tar -czf " + out + " -C " + t + " ."};
    if (n == "cpio") return {{"cpio"}, "cd " + t + " && find * | cpio -o -H newc --quiet > " + quoted(dir + "/" + f.file)};
    // The names lose their leading "./" so that the cabinet holds them as the tree spells them.
    // They are handed over separated by NUL bytes because some contain spaces, which xargs would
    // otherwise split on.
    if (n == "cab")
        return {{"gcab"}, "cd " + t + " && find . -type f | sed 's|^\\./||' | tr '\\n' '\\0' | xargs -0 gcab -c " +
                              quoted(dir + "/" + f.file)};
    if (n == "lha")
        return {{"jlha"}, "cd " + t + " && jlha a " + quoted(dir + "/" + f.file) + " * >/dev/null"};
    // The disk image formats below start from this FAT16 image, convert it and remove it, so that
    // just the converted file stays in the folder.
    const std::string raw = "fat16.img.raw";
    const std::string make_raw = fat_commands(raw, 16, tree) + " && ";
    if (n == "vmdk")
        return {{"qemu-img", "mkfs.vfat", "mcopy", "mattrib"},
                make_raw + "qemu-img convert -f raw -O vmdk " + raw + " " + out + " && rm " + raw};
    if (n == "vhd")
        return {{"qemu-img", "mkfs.vfat", "mcopy", "mattrib"},
                make_raw + "qemu-img convert -f raw -O vpc " + raw + " " + out + " && rm " + raw};
    if (n == "vhd_fixed")
        return {{"qemu-img", "mkfs.vfat", "mcopy", "mattrib"},
                make_raw + "qemu-img convert -f raw -O vpc -o subformat=fixed " + raw + " " + out + " && rm " + raw};
    // ewfacquire adds the extension to its target itself, so "-t disk" yields the disk.E01 that
    // formats() names.
    if (n == "e01")
        return {{"ewfacquire", "mkfs.vfat", "mcopy", "mattrib"},
                make_raw + "ewfacquire -u -q -t disk -f encase6 " + raw + " </dev/null >/dev/null && rm " + raw};
    // The tree in an archive inside an image, and in an image inside an archive.
    if (n == "iso_zip")
        return {{"zip", "genisoimage"}, "mkdir outer && (cd " + t + " && zip -q -r " +
                                            quoted(dir + "/outer/PROGRAMS.ZIP") + " .) && genisoimage -quiet -R -J -o " + out +
                                            " outer && rm -r outer"};
    // The name CD.ISO must agree with the root "!/CD.ISO!" in formats(). The folder "outer" must
    // not exist beforehand, or mkdir fails and the rest is not run.
    if (n == "zip_iso")
        return {{"zip", "genisoimage"}, "mkdir outer && genisoimage -quiet -R -J -o outer/CD.ISO " + t +
                                            " && (cd outer && zip -q -r ../" + out + " .) && rm -r outer"};
    // A row added to formats() needs a branch above, or making its container ends here.
    throw std::runtime_error("no recipe for " + n);
}

}  // namespace

const std::vector<Planted>& planted() {
    // After the path come infected, program, hidden and in_hidden_dir. PROGRAM.DAT is an infected
    // program without a program's extension, and GHOST.EXE is hidden by its own bit where
    // INSIDE.EXE is hidden through its folder.
    static const std::vector<Planted> tree = {
        {"CLEAN.EXE", false, true, false, false},
        {"GHOST.EXE", true, true, true, false},
        {"INFECTED.EXE", true, true, false, false},
        {"PROGRAM.DAT", true, true, false, false},
        {"README.TXT", false, false, false, false},
        {"HIDDEN/INSIDE.EXE", true, true, false, true},
        {"SUB/Long Program Name.exe", true, true, false, false},
        {"SUB/NESTED.EXE", true, true, false, false},
        {"SUB/NOTES.TXT", false, false, false, false},
        {"SUB/Deeper Folder/LAST.EXE", true, true, false, false},
        {"SUB/Deeper Folder/OK.EXE", false, true, false, false},
    };
    return tree;
}

bool exe_name(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // tolower is undefined for negative values other than EOF, so a byte above 0x7F has to pass
    // through unsigned char.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

void write_tree(const std::string& dir) {
    // Real programs where the cross compiler is there, in a few shapes.
    const reliability::Infected samples[] = {
        reliability::infected_sample("console", 1, 0),
        reliability::infected_sample("sections", 2, 1),
        reliability::infected_sample("gui", 0, 0),
    };
    // The counter also moves on for text files, so a file's sample depends on its row in
    // planted(): GHOST.EXE at index 1 gets "sections", and INSIDE.EXE at index 5 gets "gui".
    // Inserting a row shifts the samples of those after it.
    std::size_t next = 0;
    for (const Planted& p : planted()) {
        const std::string path = dir + "/" + p.path;
        testsupport::make_dirs(path.substr(0, path.rfind('/')));
        const reliability::Infected& sample = samples[next++ % std::size(samples)];
        // program is tested first, so a row marked infected must be marked program too, or it gets
        // the text.
        const Bytes& bytes = !p.program ? text_bytes : p.infected ? sample.infected : sample.clean;
        reliability::plant(path, bytes, 0644);
    }
}

const std::vector<Format>& formats() {
    static const std::vector<Format> all = [] {
        // The flags after the roots are hidden_bits, nested, own_reader and cleaned_in_place. Rows
        // that stop early take the defaults of Format, so the ISO and archive rows are not cleaned
        // in place.
        std::vector<Format> f = {
            {"fat12", "floppy.img", {"!"}, true, false, true, true},
            {"fat16", "win98.img", {"!"}, true, false, true, true},
            {"fat32", "big.img", {"!"}, true, false, true, true},
            {"partitioned", "disk.img", {"!p1", "!p2"}, true, false, true, true},
            {"iso", "shareware.iso", {"!"}, false, false, true},
            {"zip", "programs.zip", {"!"}, false, false, true},
            {"7z", "programs.7z", {"!"}, false, false, true},
            {"tar_gz", "programs.tar.gz", {"!"}, false, false, true},
            {"cpio", "programs.cpio", {"!"}, false, false, true},
            {"cab", "programs.cab", {"!"}, false, false, true},
            {"lha", "programs.lzh", {"!"}, false, false, true},
            {"vmdk", "win98.vmdk", {"!"}, true, false, false},
            {"vhd", "win98.vhd", {"!"}, true, false, false},
            {"vhd_fixed", "fixed.vhd", {"!"}, true, false, false},
            {"e01", "disk.E01", {"!"}, true, false, false},
            {"iso_zip", "cd.iso", {"!/PROGRAMS.ZIP!"}, false, true, true},
            {"zip_iso", "cd.zip", {"!/CD.ISO!"}, false, true, true},
        };
        return f;
    }();
    return all;
}

const Format& format_named(const std::string& name) {
    for (const Format& f : formats())
        if (f.name == name) return f;
    throw std::runtime_error("no format " + name);
}

// The name is pasted into the shell line unquoted, so it must be a plain word, as the names in the
// recipes are.
bool have_program(const std::string& name) {
    testsupport::RunOptions options;
    options.args = {"-c", "command -v " + name + " >/dev/null"};
    options.input_devnull = true;
    return testsupport::run_program("/bin/sh", options).status == 0;
}

void shell(const std::string& dir, const std::string& command) {
    testsupport::RunOptions options;
    options.args = {"-c", command};
    options.cwd = dir;
    options.input_devnull = true;
    // mtools asks nothing and keeps to the image it is given.
    options.env = {{"MTOOLS_SKIP_CHECK", "1"}};
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", options);
    if (r.status != 0) throw std::runtime_error(command + ": " + r.setup_error + r.out + r.err);
}

std::string make_container(const Format& format, const std::string& tree, const std::string& dir) {
    const Recipe r = recipe(format, tree, dir);
    for (const std::string& tool : r.tools)
        if (!have_program(tool)) return tool + " is not installed";
    shell(dir, r.commands);
    // Done after the recipe, since writing the container gives it current times.
    testsupport::set_old_times(dir + "/" + format.file);
    return "";
}

// ---- a ZIP of stored entries ---------------------------------------------------------------

namespace {

// The bitwise, reflected CRC-32 that ZIP uses. Subtracting the low bit from zero gives a mask of
// all ones or all zeros, which applies the polynomial without a branch. Empty data gives 0.
std::uint32_t crc32(const Bytes& b) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the low bytes of v, least significant first: 0x21 in two bytes becomes 21 00. bytes may
// be at most 4, as a larger shift would exceed the width of v.
void put(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fields a local header and a central record share, from "version needed" on.
void common_fields(Bytes& out, const std::string& name, const Bytes& data, std::uint16_t flags) {
    put(out, 10, 2);  // version needed
    put(out, flags, 2);
    put(out, 0, 2);   // stored
    put(out, 0, 2);   // time
    put(out, 0x21, 2);  // date: 1980-01-01
    put(out, crc32(data), 4);
    // Compressed and uncompressed size, equal because the data is stored.
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, static_cast<std::uint32_t>(name.size()), 2);
    put(out, 0, 2);  // extra
}

}  // namespace

Bytes stored_zip(const std::vector<std::pair<std::string, Bytes>>& entries, std::uint16_t flags) {
    std::vector<ZipEntry> each;
    for (const auto& [name, data] : entries) each.push_back({name, data, flags});
    return stored_zip_each(each);
}

Bytes stored_zip_each(const std::vector<ZipEntry>& entries) {
    // Both parts grow in the same loop, and the central records are appended once all local
    // entries are written.
    Bytes out, central;
    for (const auto& [name, data, flags] : entries) {
        // Taken before the local header is written, since the central record must point at its
        // first byte. An entry named "A" with 3 bytes of data takes 30 + 1 + 3 = 34 bytes, so the
        // next offset is 34.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put(out, 0x04034b50, 4);
        common_fields(out, name, data, flags);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        put(central, 0x02014b50, 4);
        put(central, 20, 2);  // made by
        common_fields(central, name, data, flags);
        put(central, 0, 2);  // comment
        put(central, 0, 2);  // disk
        put(central, 0, 2);  // internal attributes
        put(central, 0, 4);  // external attributes
        put(central, offset, 4);
        central.insert(central.end(), name.begin(), name.end());
    }
    // Must be read before the central records are appended, while the size still marks where they
    // begin.
    const auto central_at = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put(out, 0x06054b50, 4);
    put(out, 0, 4);  // disks
    // The entry count on this disk, then the count in total, which agree in a one-disk archive.
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(central.size()), 4);
    put(out, central_at, 4);
    // No archive comment, so the end record is exactly the last 22 bytes, which
    // central_directory_offset relies on.
    put(out, 0, 2);
    return out;
}

Bytes stored_lha(const std::vector<std::pair<std::string, Bytes>>& entries) {
    Bytes out;
    for (const auto& [name, data] : entries) {
        if (name.size() > 200) throw std::runtime_error("an LHA level 0 name holds at most 221 bytes");
        Bytes header;
        // The fixed fields after these two bytes take 22, the data's CRC included. With the name
        // limited to 200 bytes the sum is at most 222 and fits one byte.
        header.push_back(static_cast<std::uint8_t>(22 + name.size()));  // the header's length after these two bytes
        header.push_back(0);  // its checksum, below
        for (char c : std::string("-lh0-")) header.push_back(static_cast<std::uint8_t>(c));
        put(header, static_cast<std::uint32_t>(data.size()), 4);  // stored
        put(header, static_cast<std::uint32_t>(data.size()), 4);  // original
        put(header, 0, 2);     // time
        put(header, 0x21, 2);  // date: 1980-01-01
        header.push_back(0x20);  // attribute: archive
        header.push_back(0);     // level 0
        header.push_back(static_cast<std::uint8_t>(name.size()));
        header.insert(header.end(), name.begin(), name.end());
        std::uint16_t crc = 0;  // CRC-16 (0xA001) of the data
        for (std::uint8_t byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>((crc >> 1) ^ (0xA001u & (0u - (crc & 1u))));
        }
        put(header, crc, 2);
        std::uint8_t sum = 0;
        // The sum modulo 256 leaves out the length and checksum bytes and covers the CRC, so it
        // has to be computed after the whole header is in place.
        for (std::size_t i = 2; i < header.size(); ++i) sum = static_cast<std::uint8_t>(sum + header[i]);
        header[1] = sum;
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    // A zero stands where the next header's length would be; an empty list gives this one byte
    // alone.
    out.push_back(0);  // the end of the archive
    return out;
}

// Reads the offset field, at byte 16 of the end record, from the last 22 bytes, so the archive
// must end without a comment.
std::size_t central_directory_offset(const Bytes& zip) {
    if (zip.size() < 22) throw std::runtime_error("no end of central directory");
    const std::size_t end = zip.size() - 22;
    // The top byte is widened before its shift, since as an int a value of 0x80 or more would
    // reach the sign bit and spoil the widened result.
    return zip[end + 16] | (zip[end + 17] << 8) | (zip[end + 18] << 16) | (std::size_t{zip[end + 19]} << 24);
}

}  // namespace containers
