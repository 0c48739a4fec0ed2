/*
 * Builds each report in a string stream and emits it once, at error level and to standard error. A
 * top-level report writes the prefix and the exception's text, then walks its nested exceptions by
 * rethrowing them, each line indented one blank per level, and ends with a backtrace line; any
 * failure while reporting is swallowed.
 */
#include "app/exception_handler.hpp"

#include <iostream>
#include <string>

#include "ara/log/logging.h"

namespace tavri::diag::exception_handler {

namespace {

void AppendIndent(std::stringstream& report, std::uint64_t depth) {
    for (std::uint64_t blank = 0; blank < depth; ++blank) {
        report << ' ';
    }
}

// Writes the lines of whatever e nests, if anything, at the given depth.
void AppendNested(std::stringstream& report, const std::exception& e, std::uint64_t depth) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // A nested_exception that captured no exception ends the chain here.
    if (nested == nullptr || !nested->nested_ptr()) {
        return;
    }
    try {
        nested->rethrow_nested();
    } catch (const std::exception& inner) {
        printException(report, inner, depth);
    } catch (...) {
        // A nested exception that is not a standard one gets the unknown line with no prefix.
        printException(report, nullptr, depth);
    }
}

void AppendBacktraceLine(std::stringstream& report) {
    report << "Backtrace not available" << '\n' << '\n';
}

void Emit(const std::string& text) {
    ara::log::LogError() << text.c_str();
    std::cerr << text << std::flush;
}

}  // namespace

void printException(std::stringstream& report, const std::exception& e, std::uint64_t depth) {
    AppendIndent(report, depth);
    report << e.what() << '\n';
    AppendNested(report, e, depth + 1);
}

void printException(std::stringstream& report, const char* prefix, std::uint64_t depth) {
    AppendIndent(report, depth);
    if (prefix != nullptr) {
        report << prefix;
    }
    report << "Unknown exception"
           << "; " << '\n';
    // Only a top-level unknown report closes with the backtrace line; for a nested one, the report
    // it belongs to adds that line.
    if (depth == 0) {
        AppendBacktraceLine(report);
    }
}

void printException(const std::exception& e, const char* prefix) noexcept {
    try {
        std::stringstream report;
        if (prefix != nullptr) {
            report << prefix;
        }
        report << e.what() << "; " << '\n';
        AppendNested(report, e, 1);
        AppendBacktraceLine(report);
        Emit(report.str());
    } catch (...) {
        // A report must never throw out of a catch block; it may be lost instead.
    }
}

void printException(const char* prefix) noexcept {
    try {
        std::stringstream report;
        printException(report, prefix, 0);
        Emit(report.str());
    } catch (...) {
    }
}

}  // namespace tavri::diag::exception_handler
