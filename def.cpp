#include "def.h"

int Main(int, char**) { return 0; }
