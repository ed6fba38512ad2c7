#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::host {

// The program arguments without the program name; an argument that is not
// valid UTF-8 becomes the empty string.
std::vector<std::string> readCommandArguments(int argc, char** argv);
bool isValidUtf8(const std::string& text);

// Exactly one argument, and it is "--background".
bool isBackgroundStart(const std::vector<std::string>& arguments);

// The link a second instance hands over: the first argument, when it is at
// most 512 bytes and begins with one of the accepted prefixes.
std::optional<std::string> handOverLink(const std::vector<std::string>& arguments);

// The whole program: second instance or running instance; the exit code.
int runHost(int argc, char** argv);

}  // namespace kiv::host
