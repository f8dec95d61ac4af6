#include "scanner/cleaning.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pe/infection_layout.h"

namespace quarnel {
namespace {

// The checks on the range that need only the headers and the file's length.
PlanError plan_range(const ExeHeaders& h, std::uint64_t file_length, std::uint32_t virus_entry, CleaningPlan& plan) {
    const std::uint64_t entry = virus_entry;
    const std::uint64_t headers_end = h.size_of_headers();
    if (entry + cih::saved_entry_va_end > headers_end) return PlanError::header_area_short;
    if (headers_end > file_length) return PlanError::past_end_of_file;
    if (entry < pe::section_table_end(h.e_lfanew(), h.number_of_sections())) return PlanError::over_section_table;
    if (headers_end - entry > max_wipe_length) return PlanError::wipe_too_long;
    if (entry - h.e_lfanew() - pe::pe_block_size > max_between_length) return PlanError::header_area_too_long;
    plan.old_headers = h;
    plan.virus_entry = virus_entry;
    plan.wipe_end = static_cast<std::uint32_t>(headers_end);
    plan.file_length = file_length;
    return PlanError::none;
}

// Once the range's bytes are in old_bytes: the entry point to restore.
PlanError plan_entry_point(CleaningPlan& plan) {
    const ExeHeaders& h = plan.old_headers;
    plan.saved_entry_va = pe::get_u32(plan.old_bytes.data() + cih::saved_entry_va_offset);
    const std::uint32_t restored = plan.saved_entry_va - h.image_base();  // modulo 2^32
    if (restored != 0 && (restored < h.size_of_headers() || restored >= h.size_of_image()))
        return PlanError::entry_outside_image;
    plan.restored_entry_point = restored;
    plan.new_headers = h;
    pe::put_u32(plan.new_headers.pe.data() + pe::block_address_of_entry_point, restored);
    return PlanError::none;
}

// The header area as the cleaning leaves it (cleaned) or as it was, laid out
// from e_lfanew in one buffer, ready for one write. One cleaning at a time.
std::span<const std::uint8_t> header_area(const CleaningPlan& plan, bool cleaned) {
    static std::array<std::uint8_t, pe::pe_block_size + max_between_length + max_wipe_length> area;
    const ExeHeaders& h = cleaned ? plan.new_headers : plan.old_headers;
    std::uint8_t* at = std::copy(h.pe.begin(), h.pe.end(), area.begin());
    at = std::copy_n(plan.between.begin(), plan.between_length(), at);
    if (cleaned) std::fill_n(at, plan.wipe_length(), std::uint8_t{0});
    else std::copy_n(plan.old_bytes.begin(), plan.wipe_length(), at);
    return {area.data(), plan.area_length()};
}

bool reach_the_file(dos::Stream* stream) {
    return dos::stream_flush(stream) == 0 && dos::stream_sync_and_verify(stream) == 0;
}

// Writes the header area; true when every byte of it went out. *written
// gets the bytes that went out (the only ones that may have changed).
bool write_area(dos::Stream* stream, const CleaningPlan& plan, std::span<const std::uint8_t> bytes,
                std::size_t* written = nullptr) {
    return dos::stream_write_at(stream, plan.area_begin(), bytes.data(), bytes.size(), written);
}

// Writes back the old bytes of the first `written` bytes of the header area,
// as much of them as lies inside the file now (a file cut short meanwhile is
// not made longer); every step is tried even when one fails. Nothing written
// is nothing to put back.
bool put_back(dos::Stream* stream, const CleaningPlan& plan, std::size_t written) {
    if (written == 0) return true;
    std::span<const std::uint8_t> old = header_area(plan, false).first(written);
    const std::int64_t length = dos::stream_length(stream);
    bool ok = length >= 0;
    const std::int64_t inside = length - std::int64_t{plan.area_begin()};
    if (ok && inside < static_cast<std::int64_t>(old.size()))
        old = old.first(inside > 0 ? static_cast<std::size_t>(inside) : 0);
    if (!old.empty()) ok = write_area(stream, plan, old) && ok;
    ok = reach_the_file(stream) && ok;
    return ok;
}

}  // namespace

std::string_view plan_error_name(PlanError error) {
    switch (error) {
    case PlanError::none: return "none";
    case PlanError::not_an_exe: return "not_an_exe";
    case PlanError::header_area_short: return "header_area_short";
    case PlanError::past_end_of_file: return "past_end_of_file";
    case PlanError::over_section_table: return "over_section_table";
    case PlanError::wipe_too_long: return "wipe_too_long";
    case PlanError::header_area_too_long: return "header_area_too_long";
    case PlanError::range_unreadable: return "range_unreadable";
    case PlanError::entry_outside_image: return "entry_outside_image";
    }
    return "unknown";
}

PlanError plan_cleaning(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, CleaningPlan& plan) {
    std::uint32_t virus_entry = 0;
    if (stream == nullptr || !entry_in_header_area(headers, virus_entry)) return PlanError::not_an_exe;
    if (const PlanError e = plan_range(headers, file_length, virus_entry, plan); e != PlanError::none) return e;
    if (!dos::stream_read_at(stream, plan.area_begin() + pe::pe_block_size, plan.between.data(), plan.between_length()) ||
        !dos::stream_read_at(stream, plan.virus_entry, plan.old_bytes.data(), plan.wipe_length()))
        return PlanError::range_unreadable;
    return plan_entry_point(plan);
}

PlanError plan_cleaning(std::span<const std::uint8_t> image, CleaningPlan& plan) {
    ExeHeaders headers;
    std::uint32_t virus_entry = 0;
    if (!read_exe_headers(image, headers) || !entry_in_header_area(headers, virus_entry)) return PlanError::not_an_exe;
    if (const PlanError e = plan_range(headers, image.size(), virus_entry, plan); e != PlanError::none) return e;
    std::memcpy(plan.between.data(), image.data() + plan.area_begin() + pe::pe_block_size, plan.between_length());
    std::memcpy(plan.old_bytes.data(), image.data() + plan.virus_entry, plan.wipe_length());
    return plan_entry_point(plan);
}

void apply_cleaning(std::span<std::uint8_t> image, const CleaningPlan& plan) {
    const std::span<const std::uint8_t> area = header_area(plan, true);
    std::copy(area.begin(), area.end(), image.begin() + plan.area_begin());
}

CleanResult apply_cleaning(dos::Stream* stream, const CleaningPlan& plan, int* failure) {
    int failed_with = 0;
    if (failure == nullptr) failure = &failed_with;
    *failure = 0;
    // The length is checked again before the sync: a file cut short under the
    // cleaning is not a cleaned file. Where the area is written in pieces
    // (inside an image, over clusters that do not adjoin), the entry point
    // and what a rerun reads of the entry code (up to the saved entry
    // address) change last, together: a stop between the pieces leaves a
    // file that is found and cleaned again.
    const std::span<const std::uint8_t> cleaned = header_area(plan, true);
    const std::uint64_t key = std::uint64_t{plan.area_begin()} + pe::block_address_of_entry_point;
    const std::uint64_t key_end = std::uint64_t{plan.virus_entry} + cih::saved_entry_va_end;
    // An area split inside that stretch, or one that would put a byte other
    // than zero into a hole of the file, is refused before anything is written.
    if (!dos::stream_key_last_fits(stream, plan.area_begin(), cleaned.size(), key, key_end - key, cleaned.data()))
        return CleanResult::left_as_it_was;
    std::size_t written = 0;
    errno = 0;
    bool done = dos::stream_write_at_key_last(stream, plan.area_begin(), cleaned.data(), cleaned.size(), key,
                                              key_end - key, &written);
    if (!done) *failure = errno;
    done = done && dos::stream_length(stream) == static_cast<std::int64_t>(plan.file_length);
    if (done) {
        errno = 0;
        done = reach_the_file(stream);
        if (!done) *failure = errno;
    }
    if (done) return CleanResult::cleaned;
    return put_back(stream, plan, written) ? CleanResult::left_as_it_was : CleanResult::may_be_corrupted;
}

}  // namespace quarnel
