#pragma once

namespace server {

/// The `tarnivolk` command: builds the runtime, installs logging, initialises the process-wide
/// resources, parses the command line and runs one subcommand. Returns the exit status (0) when the
/// subcommand completes; failures end the process themselves (1, argument errors 2).
int main(int argc, char** argv);

}  // namespace server
