#include "scanner/walk.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "console/console.h"
#include "run/run_control.h"
#include "base/text.h"
#include "run/work_ahead.h"
#include "dos/dos_copies.h"
#include "scanner/examine_ahead.h"

namespace quarnel {
namespace {

// Read-only, directory, archive: hidden and system entries never appear.
constexpr std::uint8_t search_mask = dos::attr_read_only | dos::attr_directory | dos::attr_archive;

bool ends_in_separator(std::string_view path) { return !path.empty() && dos::is_separator(path.back()); }

// Length of the directory part of a path: up to and including its last
// separator, or the drive "X:" alone, or nothing.
std::size_t directory_part_length(std::string_view path) {
    const std::size_t sep = path.find_last_of("/\\");
    if (sep != std::string_view::npos) return sep + 1;
    if (path.size() >= 2 && path[1] == ':') return 2;
    return 0;
}

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// What to print for a directory that cannot be read: the directory part of
// the path (without its last separator, unless that is all of it), or ".".
std::string_view parent_for_message(std::string_view path) {
    std::size_t n = directory_part_length(path);
    if (n == 0) return ".";
    if (n > 1 && dos::is_separator(path[n - 1]) && !(n == 3 && path[1] == ':')) --n;
    return path.substr(0, n);
}

// The directories entered in this run, so that none is entered twice (a
// bind mount can make a tree hold itself).
class EnteredDirectories {
public:
    // True when the walk may enter the directory at path: it is not on a
    // kernel pseudo file system and has not been entered before. Its identity
    // goes to *id (nullptr when it was not found: the search will say what
    // is there), so that the listing reads only that very directory.
    bool enter(std::string_view path, dos::DirectoryId& found, const dos::DirectoryId*& id) {
        id = nullptr;
        switch (dos::directory_identity(path, found)) {
        case dos::DirectoryKind::missing: return true;
        case dos::DirectoryKind::pseudo: return false;
        case dos::DirectoryKind::normal: break;
        }
        id = &found;
        // The folder of the run's copies is never walked: its files are no part of the tree.
        if (!dos::may_enter(path, found)) return false;
        return entered_.insert({found.device, found.inode}).second;
    }
    // The start of the walk, whatever file system it is on, and reached
    // through a link when the user typed one.
    void start_at(std::string_view path) {
        dos::DirectoryId id;
        if (dos::directory_identity(path, id, true) != dos::DirectoryKind::missing)
            entered_.insert({id.device, id.inode});
    }

private:
    // A hash of (device, inode): a walk of many folders asks it once per folder.
    struct IdHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const noexcept {
            return std::hash<std::uint64_t>{}(id.second * 0x9e3779b97f4a7c15ULL ^ id.first);
        }
    };
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, IdHash> entered_;
};

// A typed path that the search did not find is said with the reason the host
// gives, unless the host has something there that the walk never takes (a
// FIFO, a device, a link that leads nowhere): that is passed over as in a walk.
void say_if_nothing_there(ScanCounts& counts, std::string_view path) {
    const int pin = dos::pin_file(path);
    if (pin >= 0) {
        dos::unpin_file(pin);
        return;
    }
    say_names_nothing(counts, path, errno != 0 ? errno : ENOENT);
}

// The first find of the search's plan.
dos::FindResult find_first_of_plan(entry_search& search, const dos::FindOptions& options) {
    const dos::FindResult found = dos::find_first(search.plan.pattern, search_mask, search.record, options);
    search.status = found;
    search.out_of_memory = found.out_of_memory();
    return found;
}

}  // namespace

// ---- the list ----------------------------------------------------------------------

entry_node* make_entry_node(std::uint8_t attributes) {
    auto* node = new (std::nothrow) entry_node;
    if (node == nullptr) {
        say_insufficient_memory();
        return nullptr;
    }
    node->attributes = attributes;
    return node;
}

entry_node* make_entry_node(std::string_view base, bool add_separator, std::string_view name,
                            std::uint8_t attributes) {
    entry_node* node = make_entry_node(attributes);
    if (node == nullptr) return nullptr;
    const std::size_t length = base.size() + (add_separator ? 1 : 0) + name.size();
    char* path = new (std::nothrow) char[length + 1];
    if (path == nullptr) {
        free_entry_node(node);
        return nullptr;
    }
    char* at = std::copy(base.begin(), base.end(), path);
    if (add_separator) *at++ = '/';
    at = std::copy(name.begin(), name.end(), at);
    *at = '\0';
    node->path = path;
    return node;
}

void free_entry_node(entry_node* node) {
    if (node == nullptr) return;
    delete[] node->path;
    delete node;
}

void remove_next_node(entry_node* node) {
    if (node == nullptr || node->next == nullptr) return;
    entry_node* gone = node->next;
    node->next = gone->next;
    free_entry_node(gone);
}

void free_entry_list(entry_node* list_head) {
    if (list_head == nullptr) return;
    while (list_head->next != nullptr) remove_next_node(list_head);
    free_entry_node(list_head);
}

// ---- one directory -------------------------------------------------------------------

bool has_exe_extension(std::string_view text, std::size_t first) {
    for (std::size_t i = text.size(); i > first && i > 0; --i) {
        const char c = text[i - 1];
        if (dos::is_separator(c)) return false;
        if (c != '.') continue;
        const std::string_view ext = text.substr(i - 1);
        return ext.size() == 4 && text::ascii_upper(ext[1]) == 'E' && text::ascii_upper(ext[2]) == 'X' &&
               text::ascii_upper(ext[3]) == 'E';
    }
    return false;
}

SearchPlan plan_listing(std::string_view path) {
    std::string pattern(path);
    pattern += "/*.*";
    return {SearchKind::listing, std::move(pattern), path.size(), true};
}

SearchPlan plan_search(std::string_view path, bool listed_directory) {
    const std::size_t dir_length = directory_part_length(path);
    const std::string_view last = path.substr(dir_length);
    if (listed_directory || is_dot_or_dot_dot(last)) return plan_listing(path);
    if (ends_in_separator(path)) {
        std::string pattern(path);
        pattern += "*.*";
        return {SearchKind::listing, std::move(pattern), path.size(), false};
    }
    // The names found go in place of the pattern.
    if (text::has_wildcard(last)) return {SearchKind::by_pattern, std::string(path), dir_length, false};
    return {SearchKind::by_name, std::string(path), path.size(), false};
}

bool next_directory_entry(entry_search& search) {
    if (search.status != -1) {
        search.status = dos::find_next(search.record);
        return search.status == dos::ok;
    }

    // The first call carries out the plan.
    search.record.name.clear();
    const bool by_name = search.plan.kind == SearchKind::by_name;
    dos::FindOptions options;
    options.exact = by_name;
    // A directory from the list is never entered through a link it may have become since.
    options.directory_not_a_link = search.listed_directory;
    options.directory_id = search.expected;
    options.listed_ahead = search.listed_directory ? search.listed_ahead : nullptr;
    options.known_file = by_name && search.known_file;
    const dos::FindResult found = find_first_of_plan(search, options);
    if (found != dos::ok) {
        // Searched by name (or by a pattern in place of the name), the path's
        // own directory is the one that could not be read.
        search.unreadable = found.unreadable();
        search.unreadable_is_parent = search.plan.kind != SearchKind::listing;
        // A typed path names nothing when no entry has its name, or when the
        // directory it lies in is not there; a pattern that matches nothing in
        // a directory that is there is an empty search, not an error.
        search.names_nothing = !search.listed_directory && !search.unreadable && !search.out_of_memory &&
                               (found == dos::err_path_not_found || by_name);
        return false;
    }
    if (by_name) {
        if ((search.record.attributes & dos::attr_directory) == 0) {
            search.single_file = true;
        } else if (!is_dot_or_dot_dot(search.record.name)) {
            // The path names a directory: list what it holds.
            search.plan = plan_listing(search.plan.pattern);
            options.exact = false;
            if (const dos::FindResult listed = find_first_of_plan(search, options); listed != dos::ok) {
                search.unreadable = listed.unreadable();
                return false;
            }
        }
    }

    while (is_dot_or_dot_dot(search.record.name)) {
        search.status = dos::find_next(search.record);
        if (search.status != dos::ok) return false;
    }
    return true;
}

std::int64_t list_directory(ScanCounts& counts, entry_node* list_head, bool all_files_mode, std::string_view path,
                            bool listed_directory, bool every_file, const dos::DirectoryId* expected,
                            dos::ListedAhead* listed_ahead, bool known_file) {
    if (list_head == nullptr) return 0;
    entry_search search;
    search.plan = plan_search(path, listed_directory);
    search.listed_directory = listed_directory;
    search.expected = listed_directory ? expected : nullptr;
    search.listed_ahead = listed_ahead;
    search.known_file = known_file && !listed_directory;
    entry_node* insert_after = list_head;
    std::int64_t count = 0;
    while (next_directory_entry(search)) {
        run_control::checkpoint();
        const dos::FindRecord& entry = search.record;
        if (entry.name.empty()) break;
        const bool directory = (entry.attributes & dos::attr_directory) != 0;
        // Unless "-a" is given only ".EXE" files are listed, and the test
        // comes before anything is allocated.
        if (!directory && !all_files_mode && !every_file) {
            const bool exe = search.single_file ? has_exe_extension(path, 1) : has_exe_extension(entry.name, 0);
            if (!exe) continue;
        }
        entry_node* node = search.single_file
                               ? make_entry_node(path, false, {}, entry.attributes)
                               : make_entry_node(path.substr(0, search.plan.base_length), search.plan.add_separator,
                                                 entry.name, entry.attributes);
        if (node == nullptr) return -1;
        node->typed = search.single_file;
        node->next = insert_after->next;
        insert_after->next = node;
        insert_after = node;
        ++count;
    }
    if (search.out_of_memory) return -1;
    if (search.names_nothing) say_if_nothing_there(counts, path);
    if (search.unreadable)
        say_cannot_read_directory(counts, search.unreadable_is_parent ? parent_for_message(path) : path);
    return count;
}

// ---- the walk ---------------------------------------------------------------------------

std::uint64_t scan_listed_files(ScanCounts& counts, bool clean_mode, entry_node* list_head, std::uint64_t listed) {
    ModeFlags flags;
    flags.clean_mode = clean_mode;
    flags.all_files_mode = true;  // the listing chose the names
    return scan_listed_files(counts, flags, list_head, listed);
}

namespace {

// Puts the tops of the trees of a container in place of the file node after
// `before`, in their order, and returns how many; -1 when it is no
// container. A container that cannot be read is said and its node removed,
// as is one that is entered (memory that runs out for the tops leaves the
// rest of them out).
int enter_container(ScanCounts& counts, entry_node* before) {
    entry_node* file = before->next;
    std::vector<std::string> roots;
    const dos::ContainerCheck check = dos::check_container(file->path, file->typed, roots);
    if (check == dos::ContainerCheck::none) return -1;
    int added = 0;
    if (check != dos::ContainerCheck::container) {
        say_cannot_read(counts, file->path, check == dos::ContainerCheck::too_deep);
    } else {
        entry_node* at = file;
        for (const std::string& root : roots) {
            entry_node* node = make_entry_node(root, false, {}, dos::attr_directory);
            if (node == nullptr) break;
            node->container_root = true;
            node->next = at->next;
            at->next = node;
            at = node;
            ++added;
        }
    }
    remove_next_node(before);
    return added;
}

}  // namespace

std::uint64_t scan_listed_files(ScanCounts& counts, const ModeFlags& flags, entry_node* list_head,
                                std::uint64_t listed) {
    std::uint64_t sum = 0;
    entry_node* current = list_head;
    for (; listed > 0 && current != nullptr && current->next != nullptr; --listed) {
        entry_node* next = current->next;
        if ((next->attributes & dos::attr_directory) != 0) {
            current = next;
            continue;
        }
        if (flags.enter_containers) {
            // Its trees wait on the list with the directories.
            if (int tops = enter_container(counts, current); tops >= 0) {
                for (; tops > 0; --tops) current = current->next;
                run_control::checkpoint();
                continue;
            }
        }
        if (!flags.all_files_mode && !next->typed && !has_exe_extension(next->path, 0)) {
            remove_next_node(current);
            continue;
        }
        sum += examine_listed_file(counts, flags.clean_mode, next->path, next->typed);
        remove_next_node(current);
        run_control::checkpoint();
    }
    end_of_listing();
    return sum;
}

namespace {

// When the typed path is a file holding an image or an archive, puts the
// tops of its trees on the list and clears list_path; -1 when memory ran out.
int typed_as_container(ScanCounts& counts, entry_node* list_head, std::string_view typed_path, bool& list_path) {
    std::vector<std::string> roots;
    const dos::ContainerCheck check = dos::check_container(typed_path, true, roots);
    if (check == dos::ContainerCheck::none) return 0;
    list_path = false;
    if (check != dos::ContainerCheck::container) {
        say_cannot_read(counts, typed_path, check == dos::ContainerCheck::too_deep);
        return 0;
    }
    entry_node* at = list_head;
    for (const std::string& root : roots) {
        entry_node* node = make_entry_node(root, false, {}, dos::attr_directory);
        if (node == nullptr) return -1;
        node->container_root = true;
        node->next = at->next;
        at->next = node;
        at = node;
    }
    return 1;
}

// Asks the workers to list ahead the directories that the listing just made
// put in front of the list (up to first_waiting, the first one waiting from
// before): the walk enters them next, the first of them first, so they are
// asked for last to first (the newest asked is listed first).
void list_ahead_below(entry_node* list_head, const entry_node* first_waiting) {
    std::vector<const char*> fresh;
    for (entry_node* n = list_head->next; n != nullptr && n != first_waiting; n = n->next)
        if (!n->container_root && (n->attributes & dos::attr_directory) != 0) fresh.push_back(n->path);
    // Those past the room the workers have would only drop each other.
    for (std::size_t i = std::min<std::size_t>(fresh.size(), ahead::max_side_slots); i > 0; --i)
        list_ahead(fresh[i - 1], search_mask);
}

}  // namespace

bool run_scan(std::string_view typed_path, const ModeFlags& flags, ScanCounts& counts, bool plain_file) {
    entry_node* list_head = make_entry_node(0);
    if (list_head == nullptr) return false;
    bool ok = true;
    try {
        EnteredDirectories entered;
        // A file is no directory to enter.
        if (!plain_file) entered.start_at(typed_path);
        std::string path(typed_path);  // the first listing is of the path as typed
        bool from_list = false;
        dos::DirectoryId entered_id;
        const dos::DirectoryId* expected = nullptr;
        // A typed file that holds an image or an archive is walked as the
        // tops of its trees; nothing is listed of the path itself.
        bool list_path = true;
        if (list_head->next == nullptr && typed_as_container(counts, list_head, typed_path, list_path) < 0) {
            say_insufficient_memory();
            ok = false;
        }
        dos::ListedAhead listed_ahead;
        while (ok) {
            if (list_path) {
                const entry_node* first_waiting = list_head->next;
                const std::int64_t listed =
                    list_directory(counts, list_head, flags.all_files_mode, path, from_list, flags.enter_containers,
                                   expected, &listed_ahead, plain_file && !from_list);
                listed_ahead.clear();
                if (listed < 0) {
                    say_insufficient_memory();
                    ok = false;
                    break;
                }
                counts.processed_count +=
                    scan_listed_files(counts, flags, list_head, static_cast<std::uint64_t>(listed));
                if (flags.recursive_mode) list_ahead_below(list_head, first_waiting);
            }
            list_path = true;
            // The next directory to enter is the first one on the list;
            // without "-s" only the tops of images and archives are entered.
            bool found = false;
            while (!found && list_head->next != nullptr) {
                const bool top = list_head->next->container_root;
                path.assign(list_head->next->path);
                remove_next_node(list_head);
                found = (flags.recursive_mode || top) && entered.enter(path, entered_id, expected);
                // What a worker listed of it serves only once it is entered.
                if (found && !top) take_listing(path, listed_ahead);
                run_control::checkpoint();
            }
            if (!found) break;
            from_list = true;
        }
    } catch (const std::bad_alloc&) {
        say_insufficient_memory();
        ok = false;
    }
    free_entry_list(list_head);
    return ok;
}

}  // namespace quarnel
