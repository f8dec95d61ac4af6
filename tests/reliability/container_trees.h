// Disk images and archives made at test time from one small tree of programs,
// for the tests that run Quarnel and Dervane over them: infected copies of the
// real mingw programs, clean ones, files that are no programs, a hidden
// folder and a hidden infected file (hidden where the file system keeps the
// bit: FAT), nested folders and a long name. The tree is put into each format
// by the tools a user has for it (mkfs.vfat and mcopy, sfdisk, genisoimage,
// zip, 7z, tar, cpio, gcab, jlha, qemu-img, ewfacquire); a format whose tool is
// missing is skipped with the reason.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pe_builder.h"

namespace containers {

using fixtures::Bytes;

// One file of the tree.
struct Planted {
    std::string path;  // inside the tree, "/"-separated
    bool infected = false;
    bool program = false;  // a PE program (infected or clean)
    bool hidden = false;        // given the hidden bit where the format keeps it
    bool in_hidden_dir = false; // below the folder given the hidden bit
};

// The tree's files, in the order a walk of it visits them: the files of a
// folder by name (letter case aside), then its folders by name, depth first.
const std::vector<Planted>& planted();
// The folder of the tree that gets the hidden bit.
inline constexpr const char* hidden_dir = "HIDDEN";
// A folder of the tree with files in it and a folder below it.
inline constexpr const char* sub_dir = "SUB";

// Writes the tree at dir (which must not exist), with old times.
void write_tree(const std::string& dir);

// Whether the tree's path ends in ".exe", letter case aside.
bool exe_name(const std::string& path);

struct Format {
    std::string name;  // e.g. "fat12", also the test's name
    std::string file;  // the container's file name, e.g. "win98.img"
    // Where the tree lies in the container, as it is named: "!" for its top,
    // "!p1" and "!p2" for the two volumes of a partitioned image,
    // "!/PROGRAMS.ZIP!" for an archive inside an image.
    std::vector<std::string> roots;
    bool hidden_bits = false;  // the file system keeps the hidden bit
    bool nested = false;       // the tree lies in a container inside this one
    // Read by our own reader (raw images, archives): nothing may move its
    // access time. Image formats read by their own libraries are not held to it.
    bool own_reader = true;
    // A raw image whose files are cleaned where they lie: a cleaning run
    // writes the image.
    bool cleaned_in_place = false;
};

// Test output names the format alone.
inline void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// Every format the tests put the tree into.
const std::vector<Format>& formats();
// The one of them of that name; throws when there is none.
const Format& format_named(const std::string& name);

// Makes the container of the format at dir/format.file from the tree at tree
// (made by write_tree). Returns "" when it is made, else why it cannot be
// here (a tool is missing: the test skips); throws when a tool fails.
std::string make_container(const Format& format, const std::string& tree, const std::string& dir);

// Runs a shell command in dir; throws with its output when it fails.
void shell(const std::string& dir, const std::string& command);
bool have_program(const std::string& name);

// A ZIP archive of stored (uncompressed) entries with exactly these names,
// whatever they hold: for names no zip tool writes (as DOS archivers wrote
// them, in the bytes of a code page). flags is each entry's general purpose
// bit flag (0x800: the name is UTF-8).
Bytes stored_zip(const std::vector<std::pair<std::string, Bytes>>& entries, std::uint16_t flags = 0);
// The same with a flag of its own for each entry, as archivers that mark
// only the names beyond ASCII as UTF-8 write them (7-Zip, Python).
struct ZipEntry {
    std::string name;
    Bytes data;
    std::uint16_t flags = 0;
};
Bytes stored_zip_each(const std::vector<ZipEntry>& entries);
// An LHA archive of stored (-lh0-) entries in level 0 headers, as LHarc and
// LHA wrote them on MS-DOS: each name exactly these bytes.
Bytes stored_lha(const std::vector<std::pair<std::string, Bytes>>& entries);
// Where the stored_zip's central directory begins.
std::size_t central_directory_offset(const Bytes& zip);

}  // namespace containers
