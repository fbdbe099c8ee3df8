// Small file helpers for tests: whole-file read and write in the test's working directory.
#pragma once

#include <string>

// The file's bytes, or the empty text when it cannot be read.
std::string ReadTestFile(const std::string& path);
// Writes the bytes, replacing the file. True on success.
bool WriteTestFile(const std::string& path, const std::string& bytes);
