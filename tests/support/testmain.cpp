// The entry point of every test program.
#include <ace/Log_Category.h>
#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// CTest runs each test in a process of its own, but a whole program run at
// once (or a filter naming several tests) shares one process's logging: a
// simulator test quiets every node's records below critical for the whole
// process, and the next test that counts log records would miss them. So
// each test starts with the logging settings the program started with.
class LogSettingsPerTest : public ::testing::EmptyTestEventListener {
 public:
  LogSettingsPerTest()
      : process_(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS)),
        thread_(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::THREAD)),
        flags_(ACE_LOG_MSG->flags()) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    ACE_Log_Msg* log = ACE_LOG_MSG;
    log->priority_mask(process_, ACE_Log_Msg::PROCESS);
    log->priority_mask(thread_, ACE_Log_Msg::THREAD);
    log->clr_flags(~flags_);
    log->set_flags(flags_);
  }

 private:
  const u_long process_;
  const u_long thread_;
  const unsigned long flags_;
};

}  // namespace

int main(int argc, char** argv) {
  // No node checks a certificate against the platform's CA store, but ACE
  // reads the whole store into every TLS context whenever these name it:
  // in a test process, and most under the sanitizers, that costs several
  // times the test itself. The programs the tests start inherit this.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // ACE's own log category is a function-local static of its library, which
  // is not built with ThreadSanitizer: the sanitizer misses the guard that
  // orders two threads' first use of it (the first TLS errors of two
  // connections, say) and reports the category's lock as a race. Made here,
  // before any thread, it is ordered before them all.
  ACE_Log_Category::ace_lib();
  // A test's peers write over TLS to nodes that close their connections or
  // stop, some in processes of their own: such a write must fail, not end
  // the test program. (The programs a test starts get the default back.)
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LogSettingsPerTest);
  return RUN_ALL_TESTS();
}
