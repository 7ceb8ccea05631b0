/*
 * Keeps one process-wide list of callbacks and runs them on request, in the order they were added.
 */
#include "renderer_core/shared_cache.hpp"

namespace renderer_core::shared_cache {
namespace {

struct PruneHooks {
  std::mutex mutex;
  std::vector<void (*)()> hooks;
};

PruneHooks& prune_hooks() {
  static auto* instance = new PruneHooks();  // never destroyed, as the caches it prunes
  return *instance;
}

}  // namespace

void add_prune_hook(void (*hook)()) {
  auto& registry = prune_hooks();
  std::scoped_lock lock(registry.mutex);
  registry.hooks.push_back(hook);
}

void run_prune_hooks() {
  std::vector<void (*)()> hooks;
  {
    auto& registry = prune_hooks();
    std::scoped_lock lock(registry.mutex);
    // Copied so the hooks run with the mutex released; one that calls add_prune_hook would
    // otherwise deadlock.
    hooks = registry.hooks;
  }
  for (auto* hook : hooks) hook();
}

}  // namespace renderer_core::shared_cache
