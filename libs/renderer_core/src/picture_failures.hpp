#pragma once

// The seam between loading pictures and telling the user about those that fail: a load records why it
// failed, and each use of an absent picture reports it, which warns once per path and job.

#include "renderer_core/picture_warnings.hpp"

#include <optional>
#include <string_view>

namespace renderer_core::image_cache {

/// Records why the picture at `path` failed to load now; `std::nullopt` clears an earlier reason (the
/// load succeeded, or failed in a way another part reports).
void record_failure(std::string_view path, std::optional<LoadFailure> failure);

/// A use of the picture at `path` found it absent: warns with its recorded reason the first time in the
/// current job. Nothing when no reason is recorded.
void report_absent(std::string_view path);

/// A use of a picture that fails for a reason known without loading (its extension).
void report_absent(std::string_view path, const LoadFailure& failure);

/// Starts the process-wide set of warned paths afresh (a new job began).
void restart_unscoped_warnings();

}  // namespace renderer_core::image_cache
