// Only this file is compiled with the checkout's folder, so the other objects of the library stay the same
// in every clone (and a compiler cache shares them).
#include "service/default_web_dist.hpp"

#ifndef TARNIVOLK_DEFAULT_WEB_DIST
#define TARNIVOLK_DEFAULT_WEB_DIST "web/dist"
#endif

namespace server::service {

const char* default_web_dist() {
  return TARNIVOLK_DEFAULT_WEB_DIST;
}

}  // namespace server::service
