#include "server/service/watcher.hpp"

namespace server::service {

base::Status start_file_watcher(const AppState&) {
  return {};
}

}  // namespace server::service
