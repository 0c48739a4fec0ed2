// Work on a thread of the communication runtime or of a component, whose exceptions must end
// only that piece of work: each is reported through the exception printer under the prefix of
// its kind, and the caller goes on.
#pragma once

#include <exception>
#include <system_error>

#include "app/exception_handler.hpp"

namespace tavri::diag::exception_handler {

// The report prefixes of one place: a std::system_error, another standard exception, anything
// else.
struct GuardPrefixes {
    const char* systemError;
    const char* exception;
    const char* unknown;
};

// Runs the work; true when it returned, false when it threw (the exception has been reported).
template <class Work>
bool RunGuarded(const GuardPrefixes& prefixes, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::system_error& e) {
        printException(e, prefixes.systemError);
    } catch (const std::exception& e) {
        printException(e, prefixes.exception);
    } catch (...) {
        printException(prefixes.unknown);
    }
    return false;
}

}  // namespace tavri::diag::exception_handler
