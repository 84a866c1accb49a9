/*
 * Tests the atomic file writing, the bounded file reading and the folder locking from fileutil.h
 * against a real temporary directory. tbxWriteFileAtomic and TBXAtomicFileWriter are checked to
 * write beside the target in path + ".tmp" and then rename over it. The target must show either
 * the old or the new content, and the temporary must be gone after success or failure. tbxReadFile
 * is checked for its size limit and for the errno it leaves on failure. TBXFolderLock is checked
 * to refuse a second holder in this or another process, and to be free once its holder exits or
 * execs.
 */
#include "fileutil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "support/testutil.h"

namespace fs = std::filesystem;
using tbxtest::TempDir;

namespace {

// Gives the byte vector form that tbxtest::readFile and writeFile use, so contents compare
// directly with EXPECT_EQ.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Masking with 07777 drops the file type bits and keeps permission, setuid, setgid and sticky
// bits, so the result compares with literals such as 0600. A failed stat records a failure naming
// the path and returns 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Runs the code with a fixed umask and restores the old one.
class UmaskScope {
 public:
  // ::umask sets the new mask and returns the previous one in the same call, so old_ is captured
  // before anything else can change it.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// With umask 022 in force, the expected modes 0600, 0644 and 0640 can only appear if the mode
// argument reaches the file. The cases also cover an empty body and a 200000-byte body.
TEST(FileUtil, WritesNewFileWithModeAndLeavesNoTemporary) {
  UmaskScope mask(022);
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
  };
  for (const Case& c : {Case{"a.key", "secret bytes", 0600}, Case{"b.cer", "", 0644},
                        Case{"c.bin", std::string(200000, 'x'), 0640}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    // ASSERT stops this case on failure, so the content and mode checks do not run against a file
    // that was not written.
    ASSERT_TRUE(tbxWriteFileAtomic(path, c.content, c.mode));
    EXPECT_EQ(tbxtest::readFile(path), bytesOf(c.content));
    EXPECT_EQ(modeOf(path), c.mode);
    // The temporary sits at path + ".tmp"; its absence shows that the rename consumed it.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

// The stale temporary has mode 0666 and the old target is longer than the new content. The result
// must be exactly "new" with mode 0600, so neither the stale file's permissions nor the old file's
// tail may survive.
TEST(FileUtil, ReplacesOldFileAndStaleTemporary) {
  UmaskScope mask(022);
  TempDir dir;
  std::string path = dir.file("state");
  tbxtest::writeFile(path, bytesOf("old content that is longer"));
  // A temporary left by a crash, with a wider mode than the new file wants.
  tbxtest::writeFile(path + ".tmp", bytesOf("half"));
  ASSERT_EQ(0, ::chmod((path + ".tmp").c_str(), 0666));

  ASSERT_TRUE(tbxWriteFileAtomic(path, std::string("new"), 0600));
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("new"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(FileUtil, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  std::string path = dir.file("nowhere/file");
  // errno is cleared first, so the check below sees only what this call set.
  errno = 0;
  EXPECT_FALSE(tbxWriteFileAtomic(path, std::string("x"), 0600));
  EXPECT_EQ(errno, ENOENT);
  // The missing parent is not created as a side effect of the failed write.
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

// A non-empty directory already holds the temporary's name, so the writer cannot create its
// temporary file. The call fails, and both the old target and that directory stay untouched.
TEST(FileUtil, TemporaryThatCannotBeReplacedLeavesOldFileWhole) {
  TempDir dir;
  std::string path = dir.file("state");
  tbxtest::writeFile(path, bytesOf("old"));
  ASSERT_TRUE(fs::create_directory(path + ".tmp"));
  tbxtest::writeFile(path + ".tmp/inside", bytesOf("keep"));

  EXPECT_FALSE(tbxWriteFileAtomic(path, std::string("new"), 0600));
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("old"));
  // Someone else's directory is not ours to remove.
  EXPECT_EQ(tbxtest::readFile(path + ".tmp/inside"), bytesOf("keep"));
}

// The target is a non-empty directory, so the temporary can be written but the rename over the
// target fails. The writer must delete its own temporary and leave the directory as it was.
TEST(FileUtil, FailedRenameRemovesTemporary) {
  TempDir dir;
  std::string path = dir.file("occupied");
  ASSERT_TRUE(fs::create_directory(path));
  tbxtest::writeFile(path + "/inside", bytesOf("keep"));

  EXPECT_FALSE(tbxWriteFileAtomic(path, std::string("new"), 0600));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(tbxtest::readFile(path + "/inside"), bytesOf("keep"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// A write that breaks off in the middle (here: the file size limit, as a full
// disk would) must leave the old file as it was.
TEST(FileUtil, WriteFailingMidwayLeavesOldFileWhole) {
  TempDir dir;
  std::string path = dir.file("datastore.bin");
  std::vector<uint8_t> old = bytesOf(std::string(1000, 'o'));
  tbxtest::writeFile(path, old);

  // The file size limit is set in a forked child, so the test runner keeps its own limits. Exit
  // status 0 means the call failed with EFBIG, 10 means it reported success, and 11 means it
  // failed with another errno.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
    // turns the overflow into a write failing with EFBIG, which the child can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 4096 bytes, well below the 100000 bytes written, so the write
    // breaks off partway.
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(100000, 'n');
    errno = 0;
    bool ok = tbxWriteFileAtomic(path, big, 0600);
    ::_exit(ok ? 10 : (errno == EFBIG ? 0 : 11));
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // A child ended by a signal has no meaningful WEXITSTATUS, so normal exit is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: reported success, 11: other errno";
  // After the child is gone, the 1000 old bytes must still be there and the child's temporary must
  // have been removed.
  EXPECT_EQ(tbxtest::readFile(path), old);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The piecewise writer writes straight into path + ".tmp" as pieces arrive. commit renames that
// file into place with the requested mode and closes the writer, so a second commit has nothing
// open and returns false.
TEST(FileUtil, PiecewiseWriterJoinsPiecesAndReplacesOnCommitOnly) {
  UmaskScope mask(022);
  TempDir dir;
  std::string path = dir.file("datastore.bin");
  tbxtest::writeFile(path, bytesOf("old"));

  TBXAtomicFileWriter writer;
  ASSERT_TRUE(writer.open(path, 0600));
  ASSERT_TRUE(writer.write("new ", 4));
  ASSERT_TRUE(writer.write("content", 7));
  // Until the commit, readers still see the old file.
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("old"));
  EXPECT_EQ(tbxtest::readFile(path + ".tmp"), bytesOf("new content"));
  ASSERT_TRUE(writer.commit());
  EXPECT_FALSE(writer.isOpen());
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("new content"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(writer.commit());  // nothing open any more
}

TEST(FileUtil, PiecewiseWriterLeftUncommittedKeepsOldFile) {
  TempDir dir;
  std::string path = dir.file("state");
  tbxtest::writeFile(path, bytesOf("old"));
  {
    // This writer is destroyed at the end of the block without a commit.
    TBXAtomicFileWriter writer;
    ASSERT_TRUE(writer.open(path, 0600));
    ASSERT_TRUE(writer.write("half", 4));
  }
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("old"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  TBXAtomicFileWriter writer;
  ASSERT_TRUE(writer.open(path, 0600));
  ASSERT_TRUE(writer.write("half", 4));
  // abandon drops the temporary explicitly, with the same result as destruction.
  writer.abandon();
  EXPECT_EQ(tbxtest::readFile(path), bytesOf("old"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Byte i holds i*7 truncated to 8 bits, so misplaced blocks would show. got starts non-empty to
// show that the read replaces its content rather than appending to it.
TEST(FileUtil, ReadFileReadsWholeFileWithinLimit) {
  TempDir dir;
  std::string path = dir.file("f");
  std::vector<uint8_t> content(150000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  tbxtest::writeFile(path, content);

  std::vector<uint8_t> got{1, 2, 3};
  // A limit equal to the file size is accepted, so the limit is an inclusive maximum.
  ASSERT_TRUE(tbxReadFile(path, got, content.size()));
  EXPECT_EQ(got, content);

  errno = 0;
  // One byte under the size fails with EFBIG, and got is left empty rather than holding part of
  // the file.
  EXPECT_FALSE(tbxReadFile(path, got, content.size() - 1));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(got.empty());

  tbxtest::writeFile(path, {});
  // An empty file read with a limit of 0 succeeds and yields an empty vector.
  ASSERT_TRUE(tbxReadFile(path, got, 0));
  EXPECT_TRUE(got.empty());
}

TEST(FileUtil, ReadFileReportsWhyItFailed) {
  TempDir dir;
  std::vector<uint8_t> got;
  errno = 0;
  EXPECT_FALSE(tbxReadFile(dir.file("absent"), got, 100));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // dir.path() is the temporary directory itself, so reading it fails with EISDIR.
  EXPECT_FALSE(tbxReadFile(dir.path(), got, 100));
  EXPECT_EQ(errno, EISDIR);
}

namespace {

// Returns the runtime_error message when the lock is refused, or "" when it was taken. A lock
// taken here is released when the try block ends, so the probe leaves the folder as it found it;
// other exception types propagate.
std::string folderLockError(const std::string& folder) {
  try {
    TBXFolderLock lock(folder);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(FolderLock, OneHolderAtATimeInThisProcessOrAnother) {
  TempDir dir;
  const std::string folder = dir.file("data");
  {
    TBXFolderLock held(folder);
    // The folder did not exist before; taking the lock created it.
    EXPECT_EQ(modeOf(folder), 0700u);  // made when missing, private
    // held is still alive, so a second lock in this same process must be refused. The message must
    // name the folder and "process " followed by this process's pid.
    const std::string refused = folderLockError(folder);
    EXPECT_NE(refused.find(folder), std::string::npos) << refused;
    EXPECT_NE(refused.find("process " + std::to_string(::getpid())), std::string::npos) << refused;

    // Another process is refused too, and a program started by the holder
    // does not keep the folder once the holder lets go.
    const pid_t child = ::fork();
    // The forked child has a copy of this process's memory but must still be refused; exit code 3
    // records that refusal.
    if (child == 0) _exit(folderLockError(folder).empty() ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  // A child takes the folder, then runs a shell that says when it runs: from
  // then on the folder must be free, since the lock is not handed on.
  int ready[2];
  // The pipe lets the parent wait until the shell is actually running. By then exec has replaced
  // the child's image without running mine's destructor, so a free folder shows the lock did not
  // survive exec.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // Making the pipe the child's stdout sends the shell's echo to the parent.
  if (child == 0) {
    ::dup2(ready[1], 1);
    try {
      // If the lock is refused or execl returns, the child reaches _exit(127) without writing
      // "ready", and the parent's read check fails.
      TBXFolderLock mine(folder);
      ::execl("/bin/sh", "sh", "-c", "echo ready; exec sleep 30", static_cast<char*>(nullptr));
    } catch (...) {
    }
    _exit(127);
  }
  ::close(ready[1]);
  // Six zeroed bytes keep five read bytes NUL-terminated for EXPECT_STREQ; echo's newline stays
  // unread.
  char said[6] = {};
  EXPECT_EQ(::read(ready[0], said, 5), 5);
  EXPECT_STREQ(said, "ready");
  // An empty message means the parent could take the lock while the exec'd shell was still
  // running.
  EXPECT_EQ(folderLockError(folder), "");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
}

// The parent directory does not exist, so there is nowhere to put the lock file. The refusal must
// still contain the folder's path.
TEST(FolderLock, AFolderThatCannotHoldTheLockFileIsNamed) {
  const std::string error = folderLockError("/nonexistent-parent/data");
  EXPECT_NE(error.find("/nonexistent-parent/data"), std::string::npos) << error;
}
