// main of the test programs: whatever starts a test program (CTest, a person, a script), its
// services stay in the process unless a test gives it a runtime directory of its own, so that it
// never meets the processes of the user's default runtime directory.
#include <gtest/gtest.h>

#include "support/isolation.hpp"

int main(int argc, char** argv) {
    tdia::test::KeepServicesInTheProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
