// The driver's work directory: claimed with a marker file that names the run using it, so that a
// run never empties a directory it did not make and the next run can clean up after one that was
// killed (its processes, its loop-mounted file system, its scratch).
//
// The marker ".kovra-e2e-run" in the directory holds "running <pid> <start time>" while a run
// uses it and "finished" after. A run whose process is gone (or whose process id now names
// another process) while its marker says running did not finish: what it left is removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kovra::e2e {

namespace fs = std::filesystem;

inline constexpr const char* kWorkDirMarker = ".kovra-e2e-run";

// A directory given with --work-dir: a new one is made; an empty one, or one an earlier run
// made, is emptied (after cleaning up what a run that did not finish left in it) and marked as
// this run's. Refused: a directory that holds files but no marker, and one a live run uses. The
// answer lists what was cleaned up, one sentence each.
std::expected<std::vector<std::string>, std::string> claim_work_dir(const fs::path& dir);

// A new directory "<base>/kovra-e2e-XXXXXX", marked as this run's, after cleaning up the
// directories under `base` of runs that did not finish (their logs stay); `notes` receives what
// was cleaned up.
std::expected<fs::path, std::string> new_work_dir(const fs::path& base, std::vector<std::string>& notes);

// Marks the directory as no longer in use.
void mark_finished(const fs::path& dir);

// Ends the story's processes that name `dir` on their command line (the storage and VM daemons,
// test doubles, QEMU guests, moto_server; never this process) and unmounts what is mounted below
// it. Says what it did, one sentence each; nothing when nothing was left.
std::vector<std::string> clean_up_after(const fs::path& dir);

}  // namespace kovra::e2e
