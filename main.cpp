#include "def.h"
#include "platform/log/log.h"

#ifdef TOLMFS_MIMALLOC
#include <mimalloc.h>
#endif

int main(int argc, char** argv) {
#ifdef TOLMFS_MIMALLOC
  // Freed pages and segments go back to the system at once rather than
  // after a delay: a burst of large requests (a header of up to a megabyte is
  // copied several times) must not leave the process that much bigger.
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
#endif
  // Request loops write their lines only as far as the streams take them
  // at once: a pipe nobody reads must not stop the server.
  logx::PrepareStreams();
  return Main(argc, argv);
}
