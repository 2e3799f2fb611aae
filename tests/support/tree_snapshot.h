// What a tree holds, as one comparable value: every entry below a root by relative path.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qen_test {

// Relative path -> what is there: "<dir>" for a directory, "<fifo>" for a FIFO, "-> target" for
// a symbolic link (never followed), and the bytes of a regular file. Directories are walked by
// descriptor, without following links. An unreadable entry maps to "<unreadable>".
std::map<std::string, std::string> Snapshot(const std::string& root);

// The relative paths of the directories alone, sorted.
std::vector<std::string> Directories(const std::string& root);

// The contents of every regular file of a snapshot, sorted: what a move must never lose.
std::vector<std::string> FileContents(const std::map<std::string, std::string>& tree);

}  // namespace qen_test
