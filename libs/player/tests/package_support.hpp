#pragma once

// Scene files, image files and package archives made on the spot, in a scratch directory that is also the
// current directory (image references resolve against it) and the temporary directory of the test.

#include "base/fs.hpp"
#include "support/image_fixtures.hpp"  // ZIP archives with stored, deflate and Zstandard entries; file helpers

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace player::support {

/// An image node at the origin whose `path` is the JSON text `path_json`.
inline std::string image_node(int id, std::string_view path_json) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"kind":"image","x":0,"y":0,"width":64,"height":64,"z_level":0,"alpha":1,"path":)" +
         std::string(path_json) + R"(,"keep_aspect":true})";
}

/// One scene record holding `nodes` (JSON texts), the roots being `roots` (a JSON array text).
inline std::string scene(const std::vector<std::string>& nodes, std::string_view roots = "[1]") {
  std::string out = R"({"scene":{"name":"A","frames":10,"width":320,"height":240,"fill_color":"#ffffff",)"
                    R"("children":)" +
                    std::string(roots) + R"(},"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  return out + "]}";
}

/// Writes a file, making its directories first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  ::fixtures::write_file(path, bytes);
}

using ::fixtures::read_file;

/// An entry of an archive as libzip reads it.
struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  std::time_t mtime = 0;
};

inline std::vector<Entry> read_entries(const std::filesystem::path& archive_path) {
  std::vector<Entry> entries;
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << archive_path;
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method, 0, 0, stat.mtime};
    zip_file_get_external_attributes(archive, index, 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, entry.data.data(), entry.data.size()), static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

inline std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

inline const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

/// The names in a directory, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : std::filesystem::directory_iterator(dir)) out.push_back(item.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

/// A scratch directory that is the current directory and TMPDIR (its "tmp" folder) while the test runs.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::TempDirGuard::create("tarnivolk-player-test-");
    ASSERT_TRUE(dir);
    scratch_ = std::move(*dir);
    previous_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    std::filesystem::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override { std::filesystem::current_path(previous_cwd_); }

  [[nodiscard]] std::filesystem::path root() const { return scratch_.path(); }
  [[nodiscard]] std::filesystem::path tmp() const { return scratch_.path() / "tmp"; }

 private:
  base::fs::TempDirGuard scratch_{std::filesystem::path()};
  std::filesystem::path previous_cwd_;
};

}  // namespace player::support
