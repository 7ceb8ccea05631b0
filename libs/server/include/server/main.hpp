#pragma once

namespace server {

/// The `tarnivolk` command: builds the runtime, installs logging, initialises the process-wide
/// resources, parses the command line and runs one subcommand. Returns 0 when the subcommand succeeds;
/// otherwise, and after the player, which may leave a thread running, it ends the process here with
/// the subcommand's status (1; argument errors 2), flushing the standard streams and skipping static
/// destructors.
int main(int argc, char** argv);

}  // namespace server
