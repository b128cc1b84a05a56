// A pod's serial console log, read in slices. The guest's console output is the file
// "console.log" in the pod VM's directory; a caller reads it slice by slice, passing back the
// offset each slice ends at. The file may be cut back to its tail while it is read (the serial
// recorder caps it), so an offset past its end starts the next slice at 0 again.
//
// Threading: plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kovra::vmm {

// The most bytes one slice holds (256 KiB).
inline constexpr uint64_t kConsoleSliceMax = 262144;

struct LogSlice {
  std::string data;
  uint64_t next_offset = 0;  // the file offset just behind `data`
};

// One slice of the file at `path` from `since`: from 0 instead when `since` lies past the end,
// at most kConsoleSliceMax bytes, read with one read (a short read is not repeated). A missing
// file gives no bytes and `since` as the next offset. Other failures (opening, sizing, reading)
// give the system's error.
std::expected<LogSlice, std::error_code> read_log_slice(const std::filesystem::path& path, uint64_t since);

}  // namespace kovra::vmm
