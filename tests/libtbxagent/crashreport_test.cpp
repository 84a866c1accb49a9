/*
 * Tests the crash-report uploader against a local HTTP server. Each regular file in a dump
 * directory is posted as its own multipart request that carries the node version and the file. The
 * file is deleted once the server answers with success. On a server error, a silent or closed
 * port, or a non-HTTP scheme, the file is kept and a "postponed" notice is logged. Links, FIFOs
 * and sub-directories are left in place, both when the directory is scanned and when the sender is
 * asked for one path. Each test gets a fresh crash_dumps directory from the fixture, and
 * LogCapture collects the notices the code logs.
 */
#include "crashreport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"

namespace {

using tbxtest::HttpReply;
using tbxtest::LocalHttpServer;
using tbxtest::LogCapture;
using tbxtest::TempDir;

// Converts each char to one byte, so text with high bytes, such as the first dump's 0xFF, can go
// through the byte-vector writer.
void writeText(const std::string& path, const std::string& text) {
  tbxtest::writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}
// Uses lstat, so a symlink counts as present by itself rather than by its target; the tests rely
// on this to check that links are left alone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds the settings every test starts from: the given URL, 5-second connect and transfer bounds,
// and noProxy set. Tests that need a shorter transfer bound lower it afterwards.
CrashUploadSettings localSettings(const std::string& url) {
  CrashUploadSettings s;
  s.url = url;
  s.connectTimeoutSeconds = 5;
  s.transferTimeoutSeconds = 5;
  s.noProxy = true;
  return s;
}

// The text of one multipart field of a request body, with its headers.
std::string formPart(const std::string& body, const std::string& name) {
  // Takes the text from the name="..." attribute up to the next boundary line (\r\n--), or to the
  // end of the body if none follows, with the part's own headers left in. For example,
  // 'name="kvlib"\r\n\r\n1.2\r\n--b' yields 'name="kvlib"\r\n\r\n1.2', which is why callers search
  // past \r\n\r\n for the content. The result is empty when the field is absent.
  const size_t at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  const size_t end = body.find("\r\n--", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Each test gets its own TempDir holding an empty crash_dumps directory; SetUp fails the test if
// that directory cannot be made.
class CrashReportTest : public ::testing::Test {
 protected:
  std::string dumps() const { return tmp_.file("crash_dumps"); }
  void SetUp() override { ASSERT_EQ(0, ::mkdir(dumps().c_str(), 0755)); }
  TempDir tmp_;
};

TEST_F(CrashReportTest, EachDumpIsPostedAloneAndRemovedOnceTaken) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return HttpReply{LocalHttpServer::answer("ok"), false};
  });
  // One name with dashes and one with a space and no extension; both are expected to be sent, so
  // neither a .dmp suffix nor the name's shape selects files.
  writeText(dumps() + "/1-10-11.dmp", "first dump\nbinary \x01\x02\xff");
  writeText(dumps() + "/odd name", "second dump");
  LogCapture log;

  // 1 is also expected in the failure and missing-directory tests below, so the value does not
  // count the files sent.
  EXPECT_EQ(1, sendPendingCrashReports(dumps(), localSettings(server.url("/crash_report.php"))));

  const auto requests = server.requests();
  // Two files give two requests: each dump travels alone.
  ASSERT_EQ(requests.size(), 2u);
  std::string sent;
  for (const auto& r : requests) {
    // rfind at position 0 is a prefix test, so the request line must open the raw request.
    EXPECT_EQ(r.raw.rfind("POST /crash_report.php HTTP/1.1\r\n", 0), 0u) << r.raw;
    EXPECT_NE(LocalHttpServer::field(r.raw, "Content-Type").find("multipart/form-data"),
              std::string::npos);
    const std::string version = formPart(r.body, "kvlib");
    // The kvlib part's content, after its header block, must be the node's version string.
    EXPECT_NE(version.find("\r\n\r\n" + TamberixNode::getVersionString()), std::string::npos)
        << r.body;
    const std::string file = formPart(r.body, "upload_file_minidump");
    EXPECT_NE(file.find("filename=\""), std::string::npos) << r.body;
    // The file parts are gathered across both requests, so the checks below hold whichever file
    // was sent first.
    sent += file;
  }
  EXPECT_NE(sent.find("filename=\"1-10-11.dmp\""), std::string::npos);
  // The binary tail, 0xFF included, must arrive byte for byte.
  EXPECT_NE(sent.find("\r\n\r\nfirst dump\nbinary \x01\x02\xff"), std::string::npos);
  EXPECT_NE(sent.find("filename=\"odd name\""), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\nsecond dump"), std::string::npos);

  EXPECT_FALSE(exists(dumps() + "/1-10-11.dmp"));
  EXPECT_FALSE(exists(dumps() + "/odd name"));
  EXPECT_TRUE(log.has(LM_NOTICE, "Sent crash report " + dumps() + "/1-10-11.dmp"));
  EXPECT_TRUE(log.has(LM_NOTICE, "Sent crash report " + dumps() + "/odd name"));

  // Nothing left: nothing sent, nothing logged.
  log.clear();
  // A second pass over the now empty directory.
  sendPendingCrashReports(dumps(), localSettings(server.url("/crash_report.php")));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(log.contains("crash report"));
}

TEST_F(CrashReportTest, ADumpTheServerDidNotTakeStays) {
  // Answers every request with a 500 status and an HTML body.
  LocalHttpServer errors([](const LocalHttpServer::Request&) {
    return HttpReply{LocalHttpServer::answer("<html>Internal error</html>",
                                             "500 Internal Server Error"),
                     false};
  });
  // A server that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound to port 0 on loopback, so the kernel picks a free port, which getsockname
  // reads back. listen lets connects complete, but nothing accepts or answers, so only the
  // transfer timeout ends the upload.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(silent, 4));
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string silentUrl =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/crash_report.php";
  // A port from unusedTcpPort, where the connection is expected to fail at once.
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(tbxtest::unusedTcpPort()) + "/crash_report.php";

  const std::string dump = dumps() + "/5-20-6.dmp";
  writeText(dump, "kept");
  // Four failing destinations: an HTTP 500, no answer, no listener, and a file: URL. For each one
  // the dump must stay and a postponed notice must be logged.
  for (const std::string& url :
       {errors.url("/crash_report.php"), silentUrl, closedUrl, std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    LogCapture log;
    CrashUploadSettings settings = localSettings(url);
    // One second instead of five, so the silent socket holds each pass only briefly.
    settings.transferTimeoutSeconds = 1;
    EXPECT_EQ(1, sendPendingCrashReports(dumps(), settings));
    EXPECT_TRUE(exists(dump));
    EXPECT_TRUE(log.has(LM_NOTICE, "Unable to send crash report " + dump + ", postponed"));
  }
  // The 500 server saw a single request, so the sender makes one attempt per pass and does not
  // retry.
  EXPECT_EQ(errors.requests().size(), 1u);
  ::close(silent);

  // The overload with the version alone gives the same answer.
  CrashReportSender sender(localSettings(""));
  // The overload that takes C strings and a bare version returns 0 on the 500 answer and leaves
  // the file where it is.
  EXPECT_EQ(0, sender.SendCrashReport(errors.url("/crash_report.php").c_str(), dump.c_str(), "v"));
  EXPECT_TRUE(exists(dump));
}

TEST_F(CrashReportTest, OnlyRegularFilesAreSent) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return HttpReply{LocalHttpServer::answer("ok"), false};
  });
  const std::string secret = tmp_.file("secret.key");
  writeText(secret, "PRIVATE KEY");
  // A symlink inside the dump directory that points to a file outside it; that file's text must
  // never appear in a request.
  ASSERT_EQ(0, ::symlink(secret.c_str(), (dumps() + "/link.dmp").c_str()));
  ASSERT_EQ(0, ::mkfifo((dumps() + "/fifo.dmp").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((dumps() + "/sub").c_str(), 0755));
  writeText(dumps() + "/sub/inner.dmp", "inner");
  writeText(dumps() + "/real.dmp", "real dump");

  LogCapture log;
  // The return value is not checked here, only what was sent and what was kept.
  sendPendingCrashReports(dumps(), localSettings(server.url("/crash_report.php")));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("real dump"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(exists(dumps() + "/real.dmp"));
  // Only real.dmp is removed. The file inside sub is untouched, so the scan does not descend into
  // sub-directories.
  for (const char* kept : {"/link.dmp", "/fifo.dmp", "/sub", "/sub/inner.dmp"})
    EXPECT_TRUE(exists(dumps() + kept)) << kept;
  EXPECT_TRUE(exists(secret));
  // The link and the FIFO are logged as skipped; no log line is checked for the sub-directory.
  EXPECT_TRUE(log.has(LM_NOTICE, "Skipped " + dumps() + "/link.dmp: not a crash dump"));
  EXPECT_TRUE(log.has(LM_NOTICE, "Skipped " + dumps() + "/fifo.dmp: not a crash dump"));

  // Asked by path, the sender refuses the link and the FIFO as well.
  CrashReportSender sender(localSettings(""));
  // The path-taking overload with a field list returns 0 for a link, a FIFO, a directory and a
  // missing path, and sends nothing for any of them, as the unchanged request count shows.
  for (const char* refused : {"/link.dmp", "/fifo.dmp", "/sub", "/missing"})
    EXPECT_EQ(0, sender.SendCrashReport(server.url("/crash_report.php"), {{"kvlib", "v"}},
                                        dumps() + refused))
        << refused;
  EXPECT_EQ(server.requests().size(), 1u);
}

// A dump directory that does not exist is not an error: the result is still 1 and nothing
// mentioning a crash report is logged.
TEST_F(CrashReportTest, AMissingDirectorySendsNothing) {
  LogCapture log;
  EXPECT_EQ(1, sendPendingCrashReports(tmp_.file("absent"), localSettings("http://127.0.0.1:9/")));
  EXPECT_FALSE(log.contains("crash report"));
}

}  // namespace
