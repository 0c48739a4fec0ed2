// Test support: a test program keeps its services to itself, whatever its environment says; a
// test that needs other processes gives the runtime a directory of its own (TDIA_COM_DIR).
#pragma once

#include <cstdlib>

namespace tdia::test {

// Called first thing in main, before any thread exists.
inline void KeepServicesInTheProcess() {
    ::setenv("TDIA_COM_DIR", "off", 1);
}

}  // namespace tdia::test
