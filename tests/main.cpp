// The entry point of every test program: GoogleTest's usual main, with the leak
// check taken once the tests are done and before exit tears anything down.
#include <gtest/gtest.h>

#include "tools/leak_check.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    bwk::checkLeaksNow();
    return status;
}
