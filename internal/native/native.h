#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbora::native {

// The agent's own text is UTF-8 throughout. These are its crossings into the operating system,
// which on Windows speaks UTF-16 and would read narrow text in the ANSI code page: a path or a
// setting with a character outside that code page would arrive garbled.

std::filesystem::path PathOf(std::string_view text);
std::string TextOf(const std::filesystem::path& path);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> EnvironmentValue(const char* name);

// Sets an environment variable of this process, or removes it when given no value.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value);

// Writes text to standard output or standard error (`stream` is stdout or stderr) and flushes
// it. A Windows console shows it through the wide-character API, since its own code page is
// seldom UTF-8; a file or pipe gets the UTF-8 bytes.
[[nodiscard]] bool WriteStandardStream(std::FILE* stream, std::string_view text);

// A number that changes in a child forked from this process (its parent keeps its own), for state
// that a child must not share with its parent. Cheap enough to ask for on every use.
unsigned long ForkGeneration();

// The system's wording of an error, as UTF-8.
std::string ErrorText(const std::error_code& ec);

enum class FileAccess {
  kRead,     // binary, from the start
  kAppend,   // binary, every write at the end, created when missing
  kReplace,  // binary, created when missing, emptied when not
};

// Opens a file so that other processes may still read, write, rename and delete it while it is
// open: a reader of the log must never stop its rotation. Unbuffered reads and writes are the
// caller's choice. Null with `ec` set when it cannot be opened.
std::FILE* OpenFile(const std::filesystem::path& path, FileAccess access, std::error_code& ec);

}  // namespace nimbora::native
