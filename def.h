// The command-line settings and the start-up sequence.
#pragma once

int Main(int argc, char** argv);
