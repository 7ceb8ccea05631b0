#pragma once

// Opening a presentation package for playback: the manifest, every scene parsed, and the package's images
// extracted into a private temporary directory that the scenes' image references are pointed at.

#include "base/fs.hpp"
#include "base/result.hpp"
#include "engine/animdef.hpp"
#include "player/create.hpp"

#include <filesystem>
#include <vector>

namespace player::open {

/// Owns the extraction directory and removes it, with everything in it, when it ends. Move-only.
using TempDirGuard = base::fs::TempDirGuard;

/// What the player works from. The animations' image paths point into `temp_dir`, so it must outlive every
/// render of them.
struct LoadedPackage {
  create::PackageConfig config;
  std::vector<engine::animdef::AnimationDef> animations;  // one per `config.scenes` entry, same order
  TempDirGuard temp_dir;
};

/// Reads the whole package at `path`. The images go into a new directory "tarnivolk-player-{millis}" (mode
/// 0700) under the temporary directory; on failure that directory is already gone.
[[nodiscard]] base::Result<LoadedPackage> load_package(const std::filesystem::path& path);

}  // namespace player::open
