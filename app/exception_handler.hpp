// One common report of a caught exception: the exception behind a caller's prefix, every nested
// exception indented by its depth, and a closing backtrace line; logged at error level and written
// to standard error.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>

namespace tavri::diag::exception_handler {

// Reports a caught standard exception. Never throws.
void printException(const std::exception& e, const char* prefix) noexcept;

// Reports from a catch-all block, where the exception object is not accessible. Never throws.
void printException(const char* prefix) noexcept;

// Appends the line of a nested standard exception and, recursively, of what it nests.
void printException(std::stringstream& report, const std::exception& e, std::uint64_t depth);

// Appends the line of an exception that is not a standard exception; prefix may be null.
void printException(std::stringstream& report, const char* prefix, std::uint64_t depth);

}  // namespace tavri::diag::exception_handler
