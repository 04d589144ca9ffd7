// The library's version string, shown by the tools' --help.
#include "app/version.h"

const char* caravel_version() { return CARAVEL_VERSION; }
