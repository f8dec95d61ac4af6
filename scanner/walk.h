// Quarnel's walk: the list of entries, the listing of one directory (or one
// file) into it, and the loop that tests the listed files and, with "-s",
// goes on into the subdirectories, depth first and pre-order, without
// recursion.
//
// The list is singly linked from a head node that has no path. A listing
// inserts its entries right after the head, in the order the search returned
// them, ahead of the directories left over from earlier listings; files are
// tested and removed at once, so between listings only directories wait on
// the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos_files.h"
#include "scanner/options.h"
#include "scanner/report.h"

namespace quarnel {

struct entry_node {
    std::uint8_t attributes = 0;  // as the search reported them; only the directory bit is looked at
    bool typed = false;           // the file the user named: a link there is followed
    bool container_root = false;  // the top of an image's or archive's tree, entered also without "-s"
    char* path = nullptr;         // owned, exactly as long as the text plus its NUL; null for the head
    entry_node* next = nullptr;
};

// The list head (no path). Prints "Insufficient memory.\n" and returns null
// when the node cannot be allocated.
entry_node* make_entry_node(std::uint8_t attributes);
// A node whose path is base, then "/" when add_separator is set, then name.
// Null when memory runs out: "Insufficient memory.\n" is printed when the
// node itself could not be allocated, nothing when only its path could not.
entry_node* make_entry_node(std::string_view base, bool add_separator, std::string_view name,
                            std::uint8_t attributes);
void free_entry_node(entry_node* node);
// Unlinks and releases the node after node (which must have one); nothing for null.
void remove_next_node(entry_node* node);
// Releases every node after the head, then the head; nothing for null.
void free_entry_list(entry_node* list_head);

// What a listing searches for, worked out from the text of the path it is
// given before anything is looked up.
enum class SearchKind {
    listing,     // the entries of a directory
    by_name,     // the path as it stands, letter case included (a directory found is then listed)
    by_pattern,  // the entries of the path's directory that its last part matches
};

struct SearchPlan {
    SearchKind kind = SearchKind::by_name;
    std::string pattern;  // what the find is given
    // The full path of an entry found: the given path's first base_length
    // characters, then "/" when add_separator is set, then the entry's name.
    std::size_t base_length = 0;
    bool add_separator = false;
};

// The search for path. A directory the walk found (listed_directory) is
// listed, and its name is never taken as a pattern ("*" and "?" are plain
// characters in a name that a search returned); so is a path whose last part
// is "." or ".." (the host resolves them), and one that ends in a separator.
// A last part with "*" or "?" is a pattern; any other path is looked up by
// name.
SearchPlan plan_search(std::string_view path, bool listed_directory);
// The listing of the directory at path: its entries are path, "/", name.
SearchPlan plan_listing(std::string_view path);

// One search over a directory (or for one file), kept between calls: the
// plan, carried out by next_directory_entry, and what the finds answered.
struct entry_search {
    SearchPlan plan;
    // The path is a directory the walk found: it is never entered through a
    // link it may have become since.
    bool listed_directory = false;
    // For a directory from the list, what it was found to be when it was
    // entered: the listing reads only that very directory.
    const dos::DirectoryId* expected = nullptr;
    // Its entries as a worker listed them ahead, if it did (dos_files.h).
    dos::ListedAhead* listed_ahead = nullptr;
    // The path looked up by name was just found to be a regular file: the
    // search takes it as found (dos::FindOptions::known_file).
    bool known_file = false;
    int status = -1;  // -1 before the first find, then the last find's result
    dos::FindRecord record;
    // The path named one file: it is the one entry, as it was given.
    bool single_file = false;
    // The directory could not be read; for the search of the given path
    // itself, the directory that holds it could not.
    bool unreadable = false;
    bool unreadable_is_parent = false;
    // Memory ran out while the directory was listed.
    bool out_of_memory = false;
    // The path as typed names nothing (not a pattern that matched nothing).
    bool names_nothing = false;
};

// Finds the next entry into search.record; false at the end of the search.
// When the plan looked a path up by name and found a directory, the plan
// becomes the listing of that directory.
bool next_directory_entry(entry_search& search);

// Lists the directory or file that path names into the list. Returns the
// number of entries added, or -1 when memory ran out: a node could not be
// made, or the directory could not be listed.
// listed_directory: path is a directory taken from the list. A typed path
// that names nothing and a directory that cannot be read are said and counted
// in counts.
// every_file: files are listed whatever their names (the walk enters the
// images and archives among them; scan_listed_files applies the ".EXE" test).
// known_file: path was just found to name a regular file (a typed path).
std::int64_t list_directory(ScanCounts& counts, entry_node* list_head, bool all_files_mode, std::string_view path,
                            bool listed_directory = false, bool every_file = false,
                            const dos::DirectoryId* expected = nullptr, dos::ListedAhead* listed_ahead = nullptr,
                            bool known_file = false);

// Tests every file among the first `listed` nodes after the head (the
// entries of the listing just made) and removes it; directories stay. The
// directories still waiting from earlier listings lie beyond them and are not
// walked again, so a wide tree costs no pass over them per listing. Returns
// the number of files that could be opened.
std::uint64_t scan_listed_files(ScanCounts& counts, bool clean_mode, entry_node* list_head, std::uint64_t listed);
// The same under the run's flags: with "-i" a file that holds a disk image or
// an archive takes its place on the list as the tops of its trees (the
// directories to walk), and the ".EXE" test of the names is made here.
std::uint64_t scan_listed_files(ScanCounts& counts, const ModeFlags& flags, entry_node* list_head,
                                std::uint64_t listed);

// The whole walk from the path as typed, its counts added to counts. False
// when it stopped for lack of memory (which has then been said). plain_file:
// the path was just found to name a regular file (dos::names_typed_plain_file),
// which is then not looked up again as a directory or by its name.
bool run_scan(std::string_view typed_path, const ModeFlags& flags, ScanCounts& counts, bool plain_file = false);

// The extension test: scanning text back from its last character down to
// index first, the scan meets a dot before a separator, and the text from
// that dot is ".EXE" in any letter case.
bool has_exe_extension(std::string_view text, std::size_t first);

}  // namespace quarnel
