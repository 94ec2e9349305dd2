#pragma once
// What an interrupted run leaves in the data folder and the start-up removes.
#include <filesystem>
#include <string_view>

namespace tez {

// The temporary names the two downloads stream into before the file is
// complete: ".helper-download-{stamp}.tmp" and ".helper-zip-{stamp}.tmp", the
// stamp in lower-case hexadecimal (temp_name_stamp).
[[nodiscard]] bool is_download_temp_name(std::string_view name);

// The folder an archive is extracted into before its entries are moved into
// place: ".helper-zip-{stamp}.d" (zip_extract.cpp).
[[nodiscard]] bool is_extraction_stage_name(std::string_view name);

// Removes the download temporaries that a killed run left in the record layout
// (the data folder and up to four folders below it: environment, collection,
// record, Editing or Attachments), and the extraction folders there with all
// they hold. Only regular files and real folders of those names go; no link is
// followed, to a folder or a file, and a link inside a stage goes as a link.
// Each removal is logged. Returns how many were removed.
std::size_t remove_interrupted_downloads(const std::filesystem::path& data_dir);

}  // namespace tez
