// Sending the crash dumps that the crash handler left behind: one multipart
// HTTP POST per dump (text field "kvlib" with the library version, file field
// "upload_file_minidump"), and the dump removed only once the server took it.
#pragma once

#include <map>
#include <string>

// The collection server of the deployment; a setting (UTIL CRASHREPORT_URL)
// can point elsewhere.
inline constexpr const char* kTBXDefaultCrashReportURL =
    "http://crashes.tamberix.invalid/crash_report.php";

struct CrashUploadSettings {
  std::string url = kTBXDefaultCrashReportURL;
  long connectTimeoutSeconds = 10;  // an unreachable server must not hold up the agent
  long transferTimeoutSeconds = 60;
  bool noProxy = false;             // ignore proxy settings of the environment
};

class CrashReportSender {
 public:
  explicit CrashReportSender(CrashUploadSettings settings = {});

  // Uploads the regular file `file` with the text fields of `params`.
  // 1 when the server answered with a 2xx status, 0 otherwise (the file is
  // then not a regular file, cannot be read, the server cannot be reached,
  // a time-out ended the transfer or the server answered with an error).
  int SendCrashReport(const std::string& url, const std::map<std::string, std::string>& params,
                      const std::string& file);
  // The same with the one field "kvlib" = version.
  int SendCrashReport(const char* url, const char* file, const char* version);

  // The same for a file already opened (read from its current offset).
  int sendOpened(const std::string& url, const std::map<std::string, std::string>& params,
                 int fd, const std::string& fileName);

 private:
  CrashUploadSettings settings_;
};

// Sends every regular file of `dir` as a dump, each in its own request, and
// removes each one the server took before going on to the next; the others
// stay for the next call. Sub-directories, symbolic links, FIFOs and other
// special entries are skipped. Returns 1.
int sendPendingCrashReports(const std::string& dir, const CrashUploadSettings& settings = {});
