// The entry point of every test program.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // No node checks a certificate against the platform's CA store, but ACE
  // reads the whole store into every TLS context whenever these name it:
  // in a test process, and most under the sanitizers, that costs several
  // times the test itself. The programs the tests start inherit this.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
