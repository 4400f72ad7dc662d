// The main of every test program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"

int main(int argc, char** argv)
{
    // The trees that the tests lay out take their modes from the umask, and
    // the unprivileged child must reach them: under the umask of a hardened
    // shell (077) it could not. One umask for every test program, so that no
    // test depends on the shell that started it.
    umask(022);
    // Before any test can change directory: a relative TMPDIR is made
    // absolute here.
    testsupport::testPlace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
