// Compiled into every test program: gives the tests the locations of the source tree,
// the build tree and the shared fingerprint data, unless the caller set them already,
// so a test program finds them both under CTest and when started by hand.
#include <cstdlib>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    setenv("FP_SOURCE_DIR", FP_TEST_SOURCE_DIR, 0);
    setenv("FP_BINARY_DIR", FP_TEST_BINARY_DIR, 0);
    setenv("FP_SHARED_DATA", FP_TEST_SHARED_DATA, 0);
  }
};
const TestEnvironment environment;
}  // namespace
