#include "scanner/cleaning.h"

#include <algorithm>
#include <cstring>

#include "common/infection_layout.h"

namespace quarnel {
namespace {

// The wipe is written in items of this size, the last one shorter.
constexpr std::size_t zero_chunk_size = 32;
constexpr std::uint8_t zero_chunk[zero_chunk_size] = {};

// The checks on the range that need only the headers and the file's length.
PlanError plan_range(const ExeHeaders& h, std::uint64_t file_length, std::uint32_t virus_entry, CleaningPlan& plan) {
    const std::uint64_t entry = virus_entry;
    const std::uint64_t headers_end = h.size_of_headers();
    if (entry + cih::saved_entry_va_end > headers_end) return PlanError::header_area_short;
    if (headers_end > file_length) return PlanError::past_end_of_file;
    if (entry < pe::section_table_end(h.e_lfanew(), h.number_of_sections())) return PlanError::over_section_table;
    if (headers_end - entry > max_wipe_length) return PlanError::wipe_too_long;
    plan.old_headers = h;
    plan.virus_entry = virus_entry;
    plan.wipe_end = static_cast<std::uint32_t>(headers_end);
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

bool seek_to(dos::Stream* stream, std::uint64_t position) {
    return dos::stream_seek(stream, static_cast<std::int64_t>(position), dos::seek_set) == 0;
}

// Zeroes the range in items of zero_chunk_size bytes.
bool write_wipe(dos::Stream* stream, const CleaningPlan& plan) {
    if (!seek_to(stream, plan.virus_entry)) return false;
    for (std::uint32_t left = plan.wipe_length(); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, zero_chunk_size);
        if (dos::stream_write(zero_chunk, n, 1, stream) != 1) return false;
        left -= static_cast<std::uint32_t>(n);
    }
    return true;
}

bool reach_the_file(dos::Stream* stream) {
    return dos::stream_flush(stream) == 0 && dos::stream_sync(stream) == 0;
}

// Writes the old bytes and headers back; every step is tried even when one fails.
bool put_back(dos::Stream* stream, const CleaningPlan& plan) {
    bool ok = seek_to(stream, plan.virus_entry) &&
              dos::stream_write(plan.old_bytes.data(), plan.wipe_length(), 1, stream) == 1;
    ok = write_exe_headers(stream, plan.old_headers) && ok;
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
    case PlanError::range_unreadable: return "range_unreadable";
    case PlanError::entry_outside_image: return "entry_outside_image";
    }
    return "unknown";
}

PlanError plan_cleaning(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, CleaningPlan& plan) {
    std::uint32_t virus_entry = 0;
    if (stream == nullptr || !entry_in_header_area(headers, virus_entry)) return PlanError::not_an_exe;
    if (const PlanError e = plan_range(headers, file_length, virus_entry, plan); e != PlanError::none) return e;
    if (!seek_to(stream, plan.virus_entry) ||
        dos::stream_read(plan.old_bytes.data(), plan.wipe_length(), 1, stream) != 1)
        return PlanError::range_unreadable;
    return plan_entry_point(plan);
}

PlanError plan_cleaning(std::span<const std::uint8_t> image, CleaningPlan& plan) {
    ExeHeaders headers;
    std::uint32_t virus_entry = 0;
    if (!read_exe_headers(image, headers) || !entry_in_header_area(headers, virus_entry)) return PlanError::not_an_exe;
    if (const PlanError e = plan_range(headers, image.size(), virus_entry, plan); e != PlanError::none) return e;
    std::memcpy(plan.old_bytes.data(), image.data() + plan.virus_entry, plan.wipe_length());
    return plan_entry_point(plan);
}

void apply_plan(std::span<std::uint8_t> image, const CleaningPlan& plan) {
    std::fill_n(image.begin() + plan.virus_entry, plan.wipe_length(), std::uint8_t{0});
    std::copy(plan.new_headers.mz.begin(), plan.new_headers.mz.end(), image.begin());
    std::copy(plan.new_headers.pe.begin(), plan.new_headers.pe.end(), image.begin() + plan.new_headers.e_lfanew());
}

CleanResult apply_cleaning(dos::Stream* stream, const CleaningPlan& plan) {
    if (write_wipe(stream, plan) && write_exe_headers(stream, plan.new_headers) && reach_the_file(stream))
        return CleanResult::cleaned;
    return put_back(stream, plan) ? CleanResult::left_as_it_was : CleanResult::may_be_corrupted;
}

}  // namespace quarnel
