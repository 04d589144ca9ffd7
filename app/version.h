#pragma once
// The library's version string.
const char* caravel_version();
