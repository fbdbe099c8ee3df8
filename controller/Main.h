// The process entry: options, identity, start-up, the foreground loop and the reboot.
#pragma once

// Runs the controller as `main` does and returns the exit status (0, or 1 when the identity
// is missing). A due reboot executes the program file anew and does not return unless that
// fails.
int VexaMain_Run(int argc, char** argv);
