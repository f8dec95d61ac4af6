#include "examine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "cleaner/copies.h"
#include "cleaner/report.h"
#include "cleaner/run_state.h"
#include "console/console.h"
#include "dos/bag_manifests.h"
#include "dos/dos_copies.h"
#include "dos/dos_files.h"
#include "base/text.h"
#include "dos/file_digest.h"

namespace dervane {

namespace {

constexpr int max_region = 0x7FFF;
const std::uint8_t zero_bytes[max_region] = {};

void say_not_removed() { console::console_print(" Win95.CIH virus could not be removed "); }

// A file whose bytes could not be read: its line stays, and says so.
void say_cannot_read(RunState& run, const std::string& path) {
    report_unreadable_file(run, path);
    console::console_print(" Cannot read file ");
    run.keep_line = true;
}

// The end of an examination that found nothing: said when a read failed on
// the way, so that the file is not taken for a clean one. Always false.
bool not_read(RunState& run, const std::string& path, const dos::ReadWatch& watch) {
    if (watch.failed()) say_cannot_read(run, path);
    return false;
}

// Opens the file in hand for reading; nothing of the file is changed until
// it is known to be infected. A cleaning run pins it and saves its times, so
// that an infected file can be opened again for writing through the pin
// (open_for_cleaning) and put back as it was; a detecting run only opens it,
// and so does a run that cleans into copies: the file is never written.
bool open_file_in_hand(RunState& run, const std::string& path) {
    if (!cleaning_run(run) || run.copies == script_options::CopyMode::output) {
        run.file_handle = dos::open_file(path, dos::OpenMode::read_only);
        return run.file_handle != dos::invalid_handle;
    }
    run.file_pin = dos::pin_file(path);
    if (run.file_pin < 0) return false;
    run.file_handle = dos::open_pinned(run.file_pin, dos::OpenMode::read_only);
    if (run.file_handle == dos::invalid_handle) return false;
    run.time_saved = dos::get_file_time(run.file_handle, run.saved_time);
    return true;
}

// The test of a file, the same for the workers and the walk's thread: its
// headers read through source, the rules checked, its entry code compared
// with the entry sequences (unmasked once for the run). Each step fails
// where it fails: a read that fails there ends the test with the same
// answer, whatever made it fail.
Verdict test_source(const RunState& run, const ByteSource& source, Headers& headers) {
    if (!read_pe_headers(source, headers)) return Verdict::not_program;
    if (!read_optional_and_sections(source, headers)) return Verdict::clean;
    const std::uint32_t virus_entry = headers.optional_u32(pe::oh_address_of_entry_point);
    std::uint8_t code[cih::entry_sequence_size] = {};
    if (!read_at(source, virus_entry, code, sizeof code)) return Verdict::clean;
    return is_entry_code(run, code) ? Verdict::infected : Verdict::clean;
}

// Reads the file's headers through source and tests its entry code; counts
// the file as scanned once it is a program, when asked to.
bool is_infected(RunState& run, ByteSource& source, bool count) {
    // When the read fails, or stops short of the file's end, each header is
    // read from the file itself: a file inside an image may hold its headers
    // in a part that can be read, and later bytes that cannot.
    unmask_entry_sequences(run);
    const long got = dos::read_file(run.file_handle, run.head.data(), run.head.size());
    source = ByteSource{};
    source.handle = run.file_handle;
    source.head = std::span<const std::uint8_t>(run.head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got < 0) source.head_ends_file = false;
    else if (static_cast<std::size_t>(got) < run.head.size())
        source.head_ends_file = dos::file_length(run.file_handle) == got;
    const Verdict verdict = test_source(run, source, run.headers);
    if (count && verdict != Verdict::not_program) ++run.files_scanned;
    return verdict == Verdict::infected;
}

// The infected file in hand, to be cleaned: its attributes saved, its
// read-only bit cleared, opened again for writing through its pin and tested
// again through the new handle, since it may have changed since it was read.
// False when it cannot be written (it stays open for reading), is no longer
// the infected program, or a read of the test again failed (a cleaning reads
// everything it needs without an error, or writes nothing); whatever was
// changed is put back with the file. A file that a BagIt bag's manifest
// names is refused before anything is changed.
bool open_for_cleaning(RunState& run, const std::string& path, ByteSource& source) {
    // A file a BagIt bag's manifest names is left as it is, attributes too.
    if (dos::named_in_bag_manifest(path)) {
        run.refusal = dos::bag_refusal_text;
        return false;
    }
    // Times that cannot be put back must not change: the file is only read.
    if (!run.time_saved) return false;
    if (dos::get_attributes(run.file_pin, run.saved_attributes) &&
        (run.saved_attributes.dos & dos::attr_read_only) != 0)
        dos::set_attributes(run.file_pin, 0);
    const int writing = dos::open_pinned(run.file_pin, dos::OpenMode::read_write);
    if (writing == dos::invalid_handle) {
        if (errno == EROFS && dos::inside_container(path)) run.refusal = dos::refusal_reason(path);
        return false;
    }
    dos::close_file(run.file_handle);
    run.file_handle = writing;
    const dos::ReadWatch watch;
    return is_infected(run, source, false) && !watch.failed();
}

// The user's answer to the prompt; no key (end of input, a signal) is N.
void ask_permission(RunState& run) {
    console::console_print("\r\n   Disinfect ( Y/N )?");
    run.keep_line = true;
    const int key = console::read_key_echo();
    run.last_key = key == console::key_none ? 0 : text::ascii_upper(key);
    if (key == console::key_none || run.last_key == 'N') run.declined = true;
}

// An infection found: said, counted and reported. In a cleaning run its
// record waits for the plan, which names the version (clean_file).
void say_found(RunState& run, const std::string& path, std::int64_t size = -1) {
    if (!run.auto_clean) console::console_print(" Win95.CIH virus Found. ");
    ++run.files_infected;
    if (run.json && !cleaning_run(run))
        report_infected(run, path,
                        size >= 0 || run.file_handle == dos::invalid_handle ? size : dos::file_length(run.file_handle),
                        "");
    run.keep_line = true;
}

// The ranges a cleaning wrote and left so: the fragments, then the header area.
json_lines::Ranges written_ranges(const CleaningPlan& plan) {
    json_lines::Ranges ranges;
    for (const Region& r : plan.regions)
        if (r.kind == RegionKind::fragment) ranges.push_back({r.position, r.length});
    ranges.push_back({plan.header_area.position, plan.header_area.new_bytes.size()});
    return ranges;
}

int fragment_count(const CleaningPlan& plan) {
    return static_cast<int>(std::count_if(plan.regions.begin(), plan.regions.end(),
                                          [](const Region& r) { return r.kind == RegionKind::fragment; }));
}

// Why a cleaning left the file as it was: the system's reason for the write
// that failed, or the length that changed.
std::string put_back_reason(int failure) {
    if (failure == 0) return "the file's length changed under the cleaning; the old bytes were put back";
    return std::string("a write failed: ") + std::strerror(failure) + "; the old bytes were put back";
}

// Cleans the file in hand, or with copy its copy (open as run.file_handle
// then), which is renamed onto its name once the cleaning is whole: finished
// or given up here, and closed either way.
bool clean_file(RunState& run, const std::string& path, const ByteSource& source, bool writable,
                dos::CopyFile* copy = nullptr) {
    CleanResult result = CleanResult::left_as_it_was;
    std::string reason = run.refusal;
    json_lines::Cleaning& record = run.cleaning_record;
    record = json_lines::Cleaning{};
    // The file's digest before and after, in JSON only: a read of the whole file.
    if (run.json && writable) record.sha256_before = dos::file_sha256(run.file_handle);
    bool planned = false;
    int failure = 0;
    if (writable && plan_cleaning(source, run.headers, run.plan) != PlanError::none)
        reason = "the file does not hold what a cleaning needs; nothing was written";
    else if (writable) {
        planned = true;
        // With --backup-dir the file's bytes as they are, kept before the first write.
        if (run.copies == script_options::CopyMode::backup && !keep_backup(run, path, record.backup, reason))
            run.reason_on_screen = true;
        else
            result = apply_cleaning(run.file_handle, run.plan, &failure);
    }
    if (run.json) {
        const std::string version = planned && run.plan.version >= 0
                                        ? std::string(cih::version_texts[static_cast<std::size_t>(run.plan.version)])
                                        : std::string();
        const std::int64_t size = planned ? run.plan.file_length : dos::file_length(run.file_handle);
        report_infected(run, path, size, version.rfind("CIH v", 0) == 0 ? version.substr(5) : version);
        if (writable) record.sha256_after = dos::file_sha256(run.file_handle);
        dos::image_address(path, record.container);
        if (result == CleanResult::cleaned) {
            record.written = written_ranges(run.plan);
            record.fragments_restored = fragment_count(run.plan);
        }
    }
    if (copy != nullptr && result == CleanResult::cleaned && !dos::finish_copy(*copy)) {
        reason = copy->reason;
        run.reason_on_screen = true;
        give_up_copy(run, *copy, false, 0, result, reason);
    } else if (copy != nullptr && result != CleanResult::cleaned) {
        give_up_copy(run, *copy, planned, failure, result, reason);
    } else if (copy != nullptr) {
        record.written_to = copy->shown;
    }
    // Inside an image the writer knows why it wrote nothing or put back.
    if (result == CleanResult::left_as_it_was && reason.empty() && copy == nullptr)
        reason = dos::cleaning_failure_reason(path);
    if (result == CleanResult::left_as_it_was && writable && reason.empty()) reason = put_back_reason(failure);
    if (result == CleanResult::may_be_corrupted)
        reason = std::string("a write failed") + (failure != 0 ? std::string(": ") + std::strerror(failure) : "") +
                 ", and so did putting the old bytes back";
    report_cleaning(run, path, result, reason);
    if (result != CleanResult::cleaned) {
        say_not_removed();
        // Inside an image or an archive, or a BagIt bag, or where a copy or
        // a backup could not be written, the screen says why, on a line of
        // its own.
        if (run.reason_on_screen || dos::refusal_said_in_text(path, reason))
            console::console_print("\r\n   Reason: %s ", reason.c_str());
        // Not even the old bytes could be written back: the file may differ
        // from what it was, and that is said on a line of its own.
        if (result == CleanResult::may_be_corrupted)
            console::console_print("\r\n   Write error: the file may have been corrupted ");
        return false;
    }
    run.version_found = run.plan.version >= 0;
    if (run.version_found) run.version_text.assign(cih::version_texts[static_cast<std::size_t>(run.plan.version)]);
    // A cleaning into a copy names the copy on the same line.
    const std::string copy_said =
        copy != nullptr ? std::string("; ") + dos::cleaned_copy_text + " " + console::printable(copy->shown) : std::string();
    console::console_print(" Win95.%s Virus Removed successfully%s ",
                           run.version_found ? run.version_text.c_str() : "CIH v1.x", copy_said.c_str());
    ++run.files_cleaned;
    run.auto_clean = true;
    return true;
}

// The infected file in hand, open for reading only, cleaned into its copy
// under the folder of copies: the copy is tested again as it lies there,
// then planned and cleaned as the file would be in place.
bool clean_into_copy(RunState& run, const std::string& path, ByteSource& source) {
    const int file = run.file_handle;
    dos::CopyFile copy;
    if (!dos::start_copy(run.copy_folder, reported_path(run, path), file, copy)) {
        run.refusal = copy.reason;
        run.reason_on_screen = true;
        return clean_file(run, path, source, false);
    }
    run.file_handle = copy.handle;
    const dos::ReadWatch watch;
    if (dos::seek_file(run.file_handle, 0) != 0 || !is_infected(run, source, false) || watch.failed()) {
        run.refusal = std::string(dos::copy_read_back_text) + " " + copy.shown;
        run.reason_on_screen = true;
        dos::abandon_copy(copy);
        run.file_handle = file;
        return clean_file(run, path, source, false);
    }
    const bool cleaned = clean_file(run, path, source, true, &copy);
    run.file_handle = file;
    return cleaned;
}

}  // namespace

void unmask_entry_sequences(RunState& run) {
    if (run.entry_sequences_ready) return;
    for (std::size_t i = 0; i < cih::entry_sequence_count; ++i) cih::unmask_entry_sequence(i, run.entry_sequences[i]);
    run.entry_sequences_ready = true;
}

bool is_entry_code(const RunState& run, const std::uint8_t* code) {
    return std::any_of(run.entry_sequences.begin(), run.entry_sequences.end(), [code](const cih::EntrySequence& s) {
        return std::memcmp(code, s.data(), s.size()) == 0;
    });
}

void forget_entry_sequences(RunState& run) {
    for (cih::EntrySequence& s : run.entry_sequences) cih::wipe_sequence(s);
    run.entry_sequences_ready = false;
}

bool erase_region(std::uint32_t position, int handle, int length, std::size_t* written) {
    if (written != nullptr) *written = 0;
    if (handle == dos::invalid_handle || length <= 0 || length > max_region) return false;
    return dos::write_exact_at(handle, position, zero_bytes, static_cast<std::size_t>(length), written);
}

namespace {

// Writes back the first `written` of the old bytes at position, as many of
// them as lie inside the file of length bytes now (-1: not known); true when
// they all went out. Nothing written is nothing to put back.
bool put_back(int handle, std::uint32_t position, const std::vector<std::uint8_t>& old, std::size_t written,
              std::int64_t length) {
    std::size_t count = std::min(written, old.size());
    if (length >= 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(std::max<std::int64_t>(0, length - position)));
    return count == 0 || dos::write_exact_at(handle, position, old.data(), count);
}

}  // namespace

CleanResult apply_cleaning(int handle, const CleaningPlan& plan, int* failure) {
    int failed_with = 0;
    if (failure == nullptr) failure = &failed_with;
    *failure = 0;
    // The fragments first, then everything in the header area in one write.
    // Until that write the file is still infected as it was, its entry code,
    // header piece and fragment table whole, so a run stopped among the
    // fragments leaves a file that the next run finds and cleans to the same
    // bytes (zeroing twice is zeroing once). The sync between keeps the
    // fragments ahead of the header area on the disk too, whatever pages the
    // system would write back after a power cut.
    const HeaderArea& area = plan.header_area;
    // Where the area is written in pieces (inside an image, over clusters
    // that do not adjoin), everything from the entry point on changes last,
    // together: the other pieces hold only bytes that stay. An area split
    // inside that stretch, or one that would put a byte other than zero into
    // a hole of the file, is refused before anything is written (the
    // fragments are zeros, which a hole holds already).
    const std::uint64_t key = std::uint64_t{area.position} + pe::oh_address_of_entry_point;
    const std::uint64_t key_length = area.position + area.new_bytes.size() - key;
    if (!dos::key_last_fits(handle, area.position, area.new_bytes.size(), key, key_length, area.new_bytes.data()))
        return CleanResult::left_as_it_was;
    std::size_t fragments_done = 0;  // fragments wholly written, in plan order
    std::size_t partly = 0;          // bytes written of the one after them
    bool done = true;
    errno = 0;
    for (const Region& r : plan.regions) {
        if (r.kind != RegionKind::fragment) continue;
        if (!erase_region(r.position, handle, r.length, &partly)) {
            done = false;
            break;
        }
        partly = 0;
        ++fragments_done;
    }
    if (done && fragments_done > 0) done = dos::sync_and_verify(handle);
    if (!done) *failure = errno;
    std::size_t area_written = 0;
    if (done) {
        // The length is checked again before the sync: a file cut short under
        // the cleaning is not a cleaned file.
        errno = 0;
        done = dos::write_exact_at_key_last(handle, area.position, area.new_bytes.data(), area.new_bytes.size(), key,
                                            key_length, &area_written);
        if (!done) *failure = errno;
        done = done && dos::file_length(handle) == plan.file_length;
        if (done) {
            errno = 0;
            done = dos::sync_and_verify(handle);
            if (!done) *failure = errno;
        }
    }
    if (done) return CleanResult::cleaned;
    // Back as it was, what was written of the header area first, so that a
    // stop in between leaves the file infected, not pointing into zeroed
    // bytes. Writes never reach past the end of the file as it is now.
    if (area_written == 0 && fragments_done == 0 && partly == 0) return CleanResult::left_as_it_was;
    const std::int64_t length = dos::file_length(handle);
    bool back = put_back(handle, area.position, area.old_bytes, area_written, length);
    std::size_t k = 0;
    for (const Region& r : plan.regions) {
        if (r.kind != RegionKind::fragment) continue;
        const std::size_t written = k < fragments_done ? r.old_bytes.size() : k == fragments_done ? partly : 0;
        if (written == 0) break;
        back = put_back(handle, r.position, r.old_bytes, written, length) && back;
        ++k;
    }
    back = dos::sync_and_verify(handle) && back;
    return back ? CleanResult::left_as_it_was : CleanResult::may_be_corrupted;
}

void say_found_ahead(RunState& run, const std::string& path, std::int64_t size) {
    ++run.files_scanned;
    say_found(run, path, size);
}

Verdict examine_ahead(const RunState& run, const dos::FolderRef& folder, const dos::AheadRef& inside,
                      const std::string& path, std::int64_t& size) {
    size = -1;
    dos::Stream* stream = inside ? dos::stream_open_ahead(inside, "rb") : dos::stream_open_ahead(folder, path, "rb");
    if (stream == nullptr) return Verdict::in_hand;
    // Each worker keeps its own buffers for the run.
    thread_local std::array<std::uint8_t, head_capacity> head;
    thread_local Headers headers;
    const dos::ReadWatch watch;
    const std::size_t got = dos::stream_read(head.data(), 1, head.size(), stream);
    ByteSource source;
    source.stream = stream;
    source.head = std::span<const std::uint8_t>(head.data(), got);
    // A head cut short by an error, not by the end of the file, settles
    // nothing: the walk's thread reads it in one read.
    Verdict verdict = Verdict::in_hand;
    if (got == head.size() || dos::stream_length(stream) == static_cast<std::int64_t>(got))
        verdict = test_source(run, source, headers);
    // So does any read that failed: the walk's thread reads the file again
    // and says it when it still cannot be read.
    if (watch.failed()) verdict = Verdict::in_hand;
    // The length, for the record of a file settled here (JSON only).
    if (run.json && verdict != Verdict::in_hand && (verdict == Verdict::infected || run.report_all))
        size = dos::stream_length(stream);
    dos::stream_close(stream);
    return verdict;
}

bool examine_file(RunState& run, const std::string& path) {
    run.version_found = false;
    run.version_text.clear();
    run.file_handle = dos::invalid_handle;
    run.file_pin = -1;
    run.saved_attributes = dos::FileAttributes{};
    run.time_saved = false;
    run.refusal.clear();
    run.reason_on_screen = false;

    if (!open_file_in_hand(run, path)) {
        // A file that cannot be opened is not examined, and said so: a file
        // inside an image or an archive whose bytes cannot be had (EIO) as
        // one that cannot be read, any other (no permission, no descriptor
        // left, gone or swapped since it was listed) as one that cannot be
        // opened.
        if (errno == EIO && dos::inside_container(path)) {
            say_cannot_read(run, path);
        } else {
            report_cannot_open(run, path);
            console::console_print(" Cannot open file ");
            run.keep_line = true;
        }
        return false;
    }

    // One read of the file's first bytes answers most header reads; each
    // step that fails on a read that failed leaves the file unexamined.
    const dos::ReadWatch watch;
    ByteSource source;
    if (!is_infected(run, source, true)) {
        if (!watch.failed() && run.json && run.report_all) report_clean(run, path, dos::file_length(run.file_handle));
        return not_read(run, path, watch);
    }

    say_found(run, path);
    // Into a copy the file can be cleaned wherever it lies: the question is
    // asked for a file inside an image or an archive too.
    if (run.copies == script_options::CopyMode::output && cleaning_run(run)) {
        if (run.ask_first) ask_permission(run);
        if (run.declined) return false;
        const bool cleaned = clean_into_copy(run, path, source);
        console::flush_output();
        return cleaned;
    }
    // Inside an image or an archive, whether the file can be written where
    // it lies is known before the question: a cleaning that cannot be done is
    // not asked for, it is said at once. One that can is tested again after
    // the answer, through the handle it will be written by.
    if (run.ask_first && dos::inside_container(path)) {
        if (!open_for_cleaning(run, path, source)) return clean_file(run, path, source, false);
        ask_permission(run);
        if (run.declined) return false;
        const dos::ReadWatch again;
        const bool still =
            dos::seek_file(run.file_handle, 0) == 0 && is_infected(run, source, false) && !again.failed();
        return clean_file(run, path, source, still);
    }
    if (run.ask_first) ask_permission(run);
    if (run.declined || !cleaning_run(run)) return false;
    const bool writable = open_for_cleaning(run, path, source);
    const bool cleaned = clean_file(run, path, source, writable);
    // What a cleaning changed is on record before the next one starts: a
    // report that cannot be written ends the run once this file is put back.
    console::flush_output();
    return cleaned;
}

}  // namespace dervane
