// main() of every test program: runs a registered child when asked to
// (--ct-child NAME …), the tests otherwise.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/test_util.h"

namespace cttest {
int RunChildMain(int argc, char** argv);
}

int main(int argc, char** argv) {
  int code = cttest::RunChildMain(argc, argv);
  if (code >= 0) {
    fflush(nullptr);
    return code;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
