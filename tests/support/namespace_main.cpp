// main of the test programs that use network namespaces: the process keeps its services to
// itself and gets ready for the namespaces while it still has a single thread, then runs its
// tests.
#include <gtest/gtest.h>

#include "support/isolation.hpp"
#include "support/network_namespace.hpp"

int main(int argc, char** argv) {
    tdia::test::KeepServicesInTheProcess();
    tdia::test::PrepareNetworkNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
