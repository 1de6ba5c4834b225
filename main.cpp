#include "def.h"

#ifdef TOLMFS_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

int main(int argc, char** argv) {
#ifdef TOLMFS_TCMALLOC
  // Freed spans go back to the system at once, as glibc gives back its
  // mapped blocks: a burst of large requests (a header of up to a megabyte
  // is copied several times) must not leave the process that much bigger.
  // Small blocks stay in the thread caches either way.
  MallocExtension_SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
#endif
  return Main(argc, argv);
}
