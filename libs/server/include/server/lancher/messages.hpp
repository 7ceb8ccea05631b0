#pragma once

// The messages between the browser front end and the service, one JSON object per WebSocket text
// message: ClientMsg from the browser, BuildProcessMsg to it.

#include "engine/animdef.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::lancher {

/// A request of the browser, tagged by "type".
struct ClientMsg {
  /// "run": run a scene file. The path is passed to the launcher unchanged.
  struct Run {
    std::string path;
    bool debug = false;

    friend bool operator==(const Run&, const Run&) = default;
  };
  /// "terminate": stop the connection's running scene run, if any.
  struct Terminate {
    friend bool operator==(const Terminate&, const Terminate&) = default;
  };

  std::variant<Run, Terminate> value;

  /// Reads one WebSocket text message. Nothing for anything but a well-formed request: the session drops
  /// such a message without an answer.
  [[nodiscard]] static std::optional<ClientMsg> parse(std::string_view text);

  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

/// A message to the browser. Its JSON form has "type" first, then the fields in declaration order.
struct BuildProcessMsg {
  /// The project's frames per second.
  struct Config {
    std::uint32_t fps = 0;
  };
  /// A line the scene process wrote on standard output.
  struct Output {
    std::string text;
  };
  /// A line the scene process wrote on standard error, or a failure of the launcher.
  struct Error {
    std::string text;
  };
  /// The end of a run: the exit status, or nothing when the process was killed, ended by a signal or
  /// could not be started.
  struct Done {
    std::optional<std::int32_t> exit_code;
  };
  /// A project file was created or modified (path relative to the project directory).
  struct FileChanged {
    std::string path;
  };
  /// The summary of the animation a run produced (now the service's current animation).
  struct Tree {
    std::vector<std::uint32_t> key_frames;  // global
    std::vector<std::uint32_t> cue_frames;  // global, ascending, unique
    std::uint32_t frame_count = 0;          // of the whole sequence
    std::vector<engine::animdef::SceneInfo> scenes;
  };

  std::variant<Config, Output, Error, Done, FileChanged, Tree> value;

  /// The "type" tag: "config", "output", "error", "done", "file_changed" or "tree".
  [[nodiscard]] std::string_view kind() const;
  /// The compact JSON text. Object keys inside a scene's "info" come out in ascending byte order.
  [[nodiscard]] std::string to_json() const;
};

/// Every scene's cues shifted by the frames of the scenes before it (sums wrap modulo 2^32), ascending
/// and without repeats.
[[nodiscard]] std::vector<std::uint32_t> global_cue_frames(std::span<const engine::animdef::SceneInfo> scenes);

/// The "tree" summary of an animation.
[[nodiscard]] BuildProcessMsg::Tree tree_summary(const engine::animdef::AnimationDef& animation);

}  // namespace server::lancher
