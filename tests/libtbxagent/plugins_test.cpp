/*
 * Tests loading shared-library plug-ins from a directory. loadDirectory returns how many it
 * loaded, and the set keeps them loaded until it is destroyed. Copies of a test library are placed
 * with various modes, file types and links, and loaded() asks dlopen whether a given copy is in
 * the process. Files or real directories writable by group or others, non-regular files, open
 * directories, and relative, empty or missing paths are refused. A sub-directory is passed over
 * without a log line.
 */
#include "plugins.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/logcapture.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

// Copies the library built at TBX_TEST_PLUGIN and then sets the mode explicitly, so the group and
// other write bits do not depend on the umask.
void copyPlugin(const std::string& to, mode_t mode) {
  writeFile(to, readFile(TBX_TEST_PLUGIN));
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

// Whether the library at `path` is loaded in this process and is the test
// plug-in.
bool loaded(const std::string& path) {
  // realpath resolves links, so a copy reached through a symlink is looked up by the file it leads
  // to. realpath allocates with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return false;
  // With RTLD_NOLOAD dlopen only returns a handle for a library already loaded, so this check
  // never loads anything; dlclose drops the reference the call added.
  void* handle = ::dlopen(real.get(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  auto mark = reinterpret_cast<int (*)()>(::dlsym(handle, "tbxTestPluginMark"));
  // The marker's value 4242 tells the test library apart from any other library at that path.
  const bool ours = mark && mark() == 4242;
  ::dlclose(handle);
  return ours;
}

class PluginsTest : public ::testing::Test {
 protected:
  // Fixes the temporary directory at 0700 and the plugins directory at 0755, whatever the umask,
  // so the plugins directory passes the directory check.
  PluginsTest() {
    ::chmod(temp.path().c_str(), 0700);
    ::mkdir(dir().c_str(), 0755);
  }
  std::string dir() const { return temp.file("plugins"); }
  TempDir temp;
};

TEST_F(PluginsTest, LoadsTrustedFilesAndLogsTheOthers) {
  // Of the seven entries in the directory, two are expected to load: good.so and link.so, which
  // leads to elsewhere.so.
  copyPlugin(dir() + "/good.so", 0755);
  copyPlugin(dir() + "/groupwritable.so", 0775);
  copyPlugin(dir() + "/worldwritable.so", 0757);
  // Not a library, so loading fails and the error text is logged.
  writeFile(dir() + "/broken.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  ::chmod((dir() + "/broken.so").c_str(), 0644);
  ASSERT_EQ(::mkfifo((dir() + "/fifo").c_str(), 0600), 0);
  ::mkdir((dir() + "/subdir").c_str(), 0755);
  copyPlugin(dir() + "/subdir/nested.so", 0755);
  // A link is judged by the file it leads to.
  copyPlugin(temp.file("elsewhere.so"), 0755);
  ASSERT_EQ(::symlink(temp.file("elsewhere.so").c_str(), (dir() + "/link.so").c_str()), 0);

  LogCapture log;
  {
    TBXPluginSet plugins;
    EXPECT_EQ(plugins.loadDirectory(dir()), 2u);
    EXPECT_EQ(plugins.size(), 2u);
    EXPECT_TRUE(loaded(dir() + "/good.so"));
    EXPECT_TRUE(loaded(temp.file("elsewhere.so")));
    EXPECT_FALSE(loaded(dir() + "/groupwritable.so"));
    EXPECT_FALSE(loaded(dir() + "/worldwritable.so"));
    EXPECT_FALSE(loaded(dir() + "/subdir/nested.so"));
    // The spacing and punctuation of each message are matched exactly as written.
    EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent : Loaded plugin " + dir() + "/good.so."));
    EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent: Refused plugin " + dir() +
                                      "/groupwritable.so (writable by group or others)."));
    EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent: Refused plugin " + dir() +
                                      "/worldwritable.so (writable by group or others)."));
    EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent: Refused plugin " + dir() + "/fifo (not a regular file)."));
    // Matched by prefix, since the loader's error text after "error: " varies by system.
    EXPECT_EQ(log.count(LM_ERROR, "TBXAgent: Unable to load plugin " + dir() + "/broken.so (error: "), 1u);
    EXPECT_EQ(log.count("subdir"), 0u) << "a sub-directory is passed over quietly";
  }
  // Once the set goes out of scope its libraries are no longer loaded.
  EXPECT_FALSE(loaded(dir() + "/good.so")) << "unloaded with the set";
}

TEST_F(PluginsTest, RefusesUntrustedOrRelativeDirectories) {
  copyPlugin(dir() + "/good.so", 0755);
  LogCapture log;
  TBXPluginSet plugins;
  ::chmod(dir().c_str(), 0777);
  // An open directory is refused whole: nothing loads, and the error names the directory rather
  // than a file.
  EXPECT_EQ(plugins.loadDirectory(dir()), 0u);
  EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent: Refused plugin " + dir() + " (directory writable by group or others)."));
  ::chmod(dir().c_str(), 0755);

  // The file is trusted, the folder it really lives in is not.
  const std::string open = temp.file("open");
  ::mkdir(open.c_str(), 0755);
  copyPlugin(open + "/real.so", 0755);
  ::chmod(open.c_str(), 0777);
  const std::string linked = temp.file("linked");
  ::mkdir(linked.c_str(), 0755);
  ASSERT_EQ(::symlink((open + "/real.so").c_str(), (linked + "/real.so").c_str()), 0);
  // The link sits in a 0755 directory and the library is 0755, but the directory the link resolves
  // to is 0777, so the library is refused.
  EXPECT_EQ(plugins.loadDirectory(linked), 0u);
  EXPECT_TRUE(log.contains("real.so (its directory is writable by group or others)"));

  EXPECT_EQ(plugins.loadDirectory("plugins"), 0u) << "a relative directory depends on where the host runs";
  // Empty and missing paths also load nothing.
  EXPECT_EQ(plugins.loadDirectory(""), 0u);
  EXPECT_EQ(plugins.loadDirectory(temp.file("missing")), 0u);
  EXPECT_EQ(plugins.size(), 0u);
}

}  // namespace
