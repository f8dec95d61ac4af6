// The services of dos_files.h that the layers below answer: the folders a
// walk holds (the host's) and the questions about paths into containers.
#include "dos/dos_files.h"

#include "containers/container.h"
#include "containers/container_paths.h"
#include "host/host_names.h"

namespace dos {

FolderRef folder_of(std::string_view path) { return detail::held_folder_of(path); }

void set_file_folder(FolderRef folder) { detail::set_folder_in_hand(std::move(folder)); }

std::size_t folders_held_for_files() { return detail::folders_held_off_the_way_down(); }

ContainerCheck check_container(std::string_view path, bool follow_link, std::vector<std::string>& roots) {
    return detail::container_at(path, follow_link, roots);
}

bool inside_container(std::string_view path) { return detail::leads_inside(path); }

void set_archive_sampling(std::size_t first_bytes, bool containers_entered) {
    sample_archives_for(first_bytes, containers_entered);
}

std::string refusal_reason(std::string_view path) { return detail::write_refusal(path); }

std::string cleaning_failure_reason(std::string_view path) { return detail::cleaning_failure(path); }

bool image_address(std::string_view path, ImageAddress& address) { return detail::address_in_image(path, address); }

}  // namespace dos
