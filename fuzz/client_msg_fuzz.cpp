// The browser's WebSocket messages. An accepted message written back in its plain form reads back the same.
#include "server/lancher/messages.hpp"

#include "base/json_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using server::lancher::ClientMsg;

// Built from the parsed value alone, so the input's spacing and key order are gone. Whatever is
// not a Run is written as terminate.
std::string written(const ClientMsg& message) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  if (const auto* run = std::get_if<ClientMsg::Run>(&message.value)) {
    w.key("type").string("run").key("path").string(run->path).key("debug").boolean(run->debug);
  } else {
    w.key("type").string("terminate");
  }
  w.end_object();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = ClientMsg::parse(text);
  if (!message) return 0;
  const auto again = ClientMsg::parse(written(*message));
  // The failed second parse is tested first, since *again may be read only when it holds a
  // message. Either failure traps, which the fuzzer reports as a crash.
  if (!again || *again != *message) __builtin_trap();
  return 0;
}
