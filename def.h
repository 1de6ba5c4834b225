// Start-up: the command-line settings, the page tree and the sequence that
// builds the share, registers the routes and serves HTTP.
#pragma once

#include <cstdint>
#include <string>

// Command-line settings, set once by parsing and only read afterwards.
extern int64_t httpPort;
extern bool devMode;
extern std::string config;
extern bool serveSecure;

// Runs the whole start-up sequence; returns the process's exit status (it
// returns only when start-up fails or serving ends).
int Main(int argc, char** argv);
