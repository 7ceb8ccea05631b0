#pragma once

namespace server::service {

// The front end served when TARNIVOLK_WEB_DIST is not set: the checkout's web/dist, fixed when the program
// is built ("web/dist" of the working directory when the build did not say).
const char* default_web_dist();

}  // namespace server::service
