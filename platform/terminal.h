// Secrets typed by an operator: a prompt without echo on a terminal, or one
// line of standard input when it is a pipe or a file.
#pragma once

#include <string>

// Reads one line (without its line end) into *line. On a terminal the prompt
// goes to standard error and the typing is not shown. False when standard
// input ended before any line or could not be read.
[[nodiscard]] bool ReadSecretLine(const char* prompt, std::string* line);
