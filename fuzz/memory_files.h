// Files in memory for the fuzz targets that run a whole receiver: the
// platform's file calls (through vpc::PlatformCalls) reach a table of named
// byte strings instead of the disk, so an input costs no disk work and
// every name a receiver creates can be checked.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

// Puts the memory files in place of the host's (for the process's life).
void use_memory_files();
// Forgets every file and handle (between inputs).
void clear_memory_files();
// Adds a file with its contents, as if it were on the disk.
void add_memory_file(const std::string& name, const std::string& data);
// Names opened for writing since the last clear, in order.
const std::vector<std::string>& created_names();
// Files still open.
int open_memory_files();

// True for a name that stays in the directory it is created in: no
// directory part, not "." or "..", not empty.
bool stays_in_directory(const std::string& name);

}  // namespace fuzz
