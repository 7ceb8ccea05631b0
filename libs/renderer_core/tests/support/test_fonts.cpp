#include "support/test_fonts.hpp"

#include "base/fs.hpp"
#include "renderer_core/resources.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace renderer_core::test_fonts {

std::filesystem::path fixture_dir() {
  return std::filesystem::path(TARNIVOLK_FIXTURES) / "fonts";
}

void isolate_fontconfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Removed at exit with everything fontconfig cached in it.
    static std::optional<base::fs::TempDirGuard> dir;
    auto created = base::fs::TempDirGuard::create("tarnivolk-fc-");
    if (!created) throw std::runtime_error(created.error().message);
    dir.emplace(std::move(*created));
    const auto conf = dir->path() / "fonts.conf";
    const std::string text = "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" +
                             (dir->path() / "cache").native() + "</cachedir>\n</fontconfig>\n";
    if (auto written = base::fs::write_file_atomic(conf, text); !written) {
      throw std::runtime_error(written.error().message);
    }
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  });
}

void init_with_fixture_fonts() {
  isolate_fontconfig();
  Resources::init();
  const std::filesystem::path dirs[] = {fixture_dir()};
  Resources::get().load_font_directories(dirs);
}

}  // namespace renderer_core::test_fonts
