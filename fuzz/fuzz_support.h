// What the fuzz targets share: each runs the tool's own code on files in a
// private folder, made once per process and used as the current folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the folder, enters it and quiets the tool's messages, which would
// otherwise cost most of each run. Sanitizer reports still reach fd 2.
void enter_fuzz_folder();

void write_bytes_to(const char* path, const std::uint8_t* data, std::size_t size);
std::string contents_of(const char* path);
// Removes every entry of the folder but those named in `keep`.
void clear_fuzz_folder(std::initializer_list<const char*> keep = {});
