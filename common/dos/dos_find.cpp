// Find first and find next. A search lists its directory once, through the
// file source, keeps the matching entries in one packed buffer (attribute
// byte, name, NUL) with a table of offsets, sorts them, and hands them out
// one by one.
//
// State kept between calls: only the search itself, in the record's
// SearchState (the listing and where the next entry is).
#include "dos/dos_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "containers/container_paths.h"
#include "host/file_source.h"
#include "base/text.h"

namespace dos {

struct SearchState {
    std::string packed;                 // per entry: attribute byte, name, NUL
    std::vector<std::uint32_t> offset;  // start of each entry in packed, in sorted order
    std::size_t next = 0;
};

namespace {

using detail::seam_fails;

int dot_rank(const char* name) {
    if (name[0] == '.' && name[1] == '\0') return 0;
    if (name[0] == '.' && name[1] == '.' && name[2] == '\0') return 1;
    return 2;
}

void hand_out(FindRecord& rec, const std::shared_ptr<SearchState>& state) {
    const char* entry = state->packed.data() + state->offset[state->next++];
    rec.attributes = static_cast<std::uint8_t>(entry[0]);
    rec.name.assign(entry + 1);
    rec.state = state;
    if (state->next == state->offset.size()) {
        // Exhausted: give the memory back now; a walk holds one record per level.
        std::string().swap(state->packed);
        std::vector<std::uint32_t>().swap(state->offset);
        state->next = 0;
    }
}

// Appends one entry; false when the packed buffer would outgrow its offsets.
bool add_entry(SearchState& s, std::uint8_t attributes, std::string_view name) {
    if (s.packed.size() > std::numeric_limits<std::uint32_t>::max() - name.size() - 2) return false;
    s.offset.push_back(static_cast<std::uint32_t>(s.packed.size()));
    s.packed.push_back(static_cast<char>(attributes));
    s.packed.append(name);
    s.packed.push_back('\0');
    return true;
}

void sort_listing(SearchState& s) {
    const char* base = s.packed.data();
    std::sort(s.offset.begin(), s.offset.end(), [base](std::uint32_t a, std::uint32_t b) {
        const char* na = base + a + 1;
        const char* nb = base + b + 1;
        int ra = dot_rank(na), rb = dot_rank(nb);
        if (ra != rb) return ra < rb;
        return std::strcmp(na, nb) < 0;  // strcmp compares as unsigned char: byte order
    });
}

FindResult result(int code, FindResult::Why why = FindResult::Why::none) { return FindResult{code, why}; }

// A single entry found by name, a link taken for what it leads to: regular
// files and directories only.
FindResult find_exact(FileSource& source, const std::string& dir, const std::string& full, std::string_view name,
                      FindRecord& rec, bool known_file) {
    std::uint8_t attributes = 0;
    switch (known_file ? source.found_file(full, dir, &attributes) : source.look_up(full, dir, &attributes)) {
    case FileSource::Named::file:
    case FileSource::Named::directory: break;
    case FileSource::Named::inaccessible: return result(err_no_more_files, FindResult::Why::unreadable);
    case FileSource::Named::no_directory: return result(err_path_not_found);
    case FileSource::Named::no_such_name:
    case FileSource::Named::other: return result(err_no_more_files);
    }
    auto state = std::make_shared<SearchState>();
    add_entry(*state, attributes, name);
    hand_out(rec, state);
    return result(ok);
}

// What a listing keeps: the entries whose name matches and whose attributes
// the mask lets through.
struct Matching {
    std::string_view pattern;
    std::uint8_t mask = 0;
    bool exact = false;
    SearchState* state = nullptr;
};

FileSource::EntrySink matching_sink(Matching& m) {
    FileSource::EntrySink sink;
    sink.context = &m;
    sink.wants = [](void* context, std::string_view name) {
        const auto* wanted = static_cast<const Matching*>(context);
        return name_matches(wanted->pattern, name, wanted->exact);
    };
    sink.take = [](void* context, std::string_view name, std::uint8_t attributes) {
        auto* kept = static_cast<Matching*>(context);
        return !mask_keeps(attributes, kept->mask) || add_entry(*kept->state, attributes, name);
    };
    return sink;
}

}  // namespace

namespace {

// A copy of a listing with what its folder was when it was read, for the next
// search of the same folder (FindOptions::keep_listing). The copy is made
// before any entry is handed out; a lack of memory only leaves it out.
void keep_copy(ListedAhead* keep, const std::shared_ptr<SearchState>& state, std::uint8_t mask,
               const FolderStamp* read_as) {
    if (keep == nullptr) return;
    keep->clear();
    if (read_as == nullptr || read_as->id.inode == 0) return;
    try {
        keep->state = std::make_shared<SearchState>(*state);
        keep->state->next = 0;
    } catch (const std::bad_alloc&) {
        keep->clear();
        return;
    }
    keep->mask = mask;
    keep->id = read_as->id;
    keep->modified_ns = read_as->modified_ns;
    keep->changed_ns = read_as->changed_ns;
    keep->listed = true;
}

}  // namespace

namespace {

FindResult search_first(std::string_view pattern, std::uint8_t mask, FindRecord& rec, const FindOptions& options);

}  // namespace

FindResult find_first(std::string_view pattern, std::uint8_t mask, FindRecord& rec, const FindOptions& options) {
    if (seam_fails(fault::Op::find_first)) return result(err_no_more_files, FindResult::Why::unreadable);
    return search_first(pattern, mask, rec, options);
}

// One search as far as the fault seam is concerned: where the source can look
// the one name up, its folder is not listed.
bool names_plain_file(std::string_view path, std::string_view name) {
    if (seam_fails(fault::Op::find_first)) return false;
    std::string host;
    if (!host_path(path, host)) return false;
    const std::size_t slash = host.rfind('/');
    const std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
    const std::string dir = host.substr(0, dir_len);
    const std::shared_ptr<FileSource> served = detail::source_for(dir, false);
    if (!served) return false;
    // The name looked for is the last part of the path as the host has it.
    const FileSource::Entry looked_up =
        std::string_view(host).substr(dir_len) == name ? served->plain_file(host, dir) : FileSource::Entry::unknown;
    if (looked_up != FileSource::Entry::unknown) return looked_up == FileSource::Entry::file;
    constexpr std::uint8_t files = attr_read_only | attr_hidden | attr_system | attr_archive;
    FindRecord rec;
    for (int found = search_first(path, files, rec, {}); found == ok; found = find_next(rec))
        if (rec.name == name && (rec.attributes & attr_directory) == 0) return true;
    return false;
}

namespace {

FindResult search_first(std::string_view pattern, std::uint8_t mask, FindRecord& rec, const FindOptions& options) {
    std::string host;
    if (!host_path(pattern, host)) return result(err_path_not_found);
    std::size_t slash = host.rfind('/');
    std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
    std::string dir = host.substr(0, dir_len);
    std::string_view name = std::string_view(host).substr(dir_len);
    // The directory part is resolved as the host resolves it: "*" and "?"
    // there are plain characters, so a part that holds them names no
    // directory (3) unless a directory of that very name exists, as a walk
    // meets it in a tree whose names hold them.
    const bool exact = options.exact && !text::has_wildcard(name) && !name.empty();
    // The source that serves the path typed (which may name a container's
    // top, "A.ZIP!", or a name in it) or the directory listed.
    const std::shared_ptr<FileSource> served =
        exact ? detail::source_for(host, true) : detail::source_for(dir, options.exact);
    if (!served) return result(err_no_more_files, FindResult::Why::out_of_memory);
    FileSource& source = *served;
    if (exact) return find_exact(source, dir, host, name, rec, options.known_file);

    ListedAhead* ahead = options.listed_ahead;
    if (ahead != nullptr && (!ahead->listed || ahead->mask != mask || name != "*.*" || !ahead->state)) ahead = nullptr;

    auto state = std::make_shared<SearchState>();
    Matching matching{name, mask, options.exact, state.get()};
    FileSource::ListRequest request;
    request.dir = dir;
    request.not_through_link = options.directory_not_a_link;
    request.expected = options.directory_id;
    FolderStamp stamp;
    if (ahead != nullptr) {
        stamp.id = ahead->id;
        stamp.modified_ns = ahead->modified_ns;
        stamp.changed_ns = ahead->changed_ns;
        request.listed_ahead = &stamp;
    }
    ListedAhead* keep = options.keep_listing;
    FolderStamp read_as;
    if (keep != nullptr && name == "*.*") request.read_as = &read_as;
    FileSource::Listed listed;
    try {
        listed = source.list(request, matching_sink(matching));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return result(err_no_more_files, FindResult::Why::out_of_memory);
    }
    if (listed == FileSource::Listed::no_directory) return result(err_path_not_found);
    if (listed == FileSource::Listed::unreadable) return result(err_no_more_files, FindResult::Why::unreadable);
    if (listed == FileSource::Listed::read_ahead) {
        // Sorted already by the worker.
        state = std::move(ahead->state);
        ahead->clear();
    } else {
        sort_listing(*state);
    }
    keep_copy(keep, state, mask, request.read_as);
    if (state->offset.empty()) return result(err_no_more_files);
    hand_out(rec, state);
    return result(ok);
}

}  // namespace

void list_folder_ahead(const FolderRef& parent, const std::string& name, std::uint8_t mask, ListedAhead& out,
                       FolderRef* opened) {
    out.clear();
    out.mask = mask;
    if (opened != nullptr) opened->reset();
    if (!parent) return;
    try {
        auto state = std::make_shared<SearchState>();
        // Every name, as the walk's listing "*.*" takes them; a listing that
        // grows past its bound is given up.
        struct Bounded {
            Matching matching;
            bool too_big = false;
        } kept{{"*.*", mask, false, state.get()}};
        FileSource::EntrySink sink;
        sink.context = &kept;
        sink.wants = [](void* context, std::string_view entry) {
            const auto* k = static_cast<const Bounded*>(context);
            return name_matches(k->matching.pattern, entry, false);
        };
        sink.take = [](void* context, std::string_view entry, std::uint8_t attributes) {
            auto* k = static_cast<Bounded*>(context);
            if (!mask_keeps(attributes, k->matching.mask)) return true;
            if (k->matching.state->packed.size() + entry.size() + 2 > max_listed_ahead_bytes) return false;
            return add_entry(*k->matching.state, attributes, entry);
        };
        FolderStamp stamp;
        if (!detail::read_folder_ahead(*parent, name, sink, stamp, opened)) return;
        out.id = stamp.id;
        out.modified_ns = stamp.modified_ns;
        out.changed_ns = stamp.changed_ns;
        sort_listing(*state);
        out.state = std::move(state);
        out.listed = true;
    } catch (const std::bad_alloc&) {
        out.clear();
        if (opened != nullptr) opened->reset();
    }
}

void subdirectories_of(const ListedAhead& listing, std::vector<std::string>& names) {
    names.clear();
    if (!listing.listed || !listing.state) return;
    const SearchState& s = *listing.state;
    for (const std::uint32_t at : s.offset) {
        const char* entry = s.packed.data() + at;
        // Hidden folders are never entered by a walk.
        const auto attributes = static_cast<std::uint8_t>(entry[0]);
        if ((attributes & attr_directory) == 0 || (attributes & attr_hidden) != 0 || dot_rank(entry + 1) < 2) continue;
        names.emplace_back(entry + 1);
    }
}

int find_next(FindRecord& rec) {
    if (seam_fails(fault::Op::find_next)) return err_no_more_files;
    SearchState* s = rec.state.get();
    if (s == nullptr || s->next >= s->offset.size()) return err_no_more_files;
    std::shared_ptr<SearchState> keep = rec.state;
    hand_out(rec, keep);
    return ok;
}

}  // namespace dos
