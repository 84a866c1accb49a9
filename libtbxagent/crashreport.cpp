/*
 * Uploads crash dump files to an HTTP collection server through libcurl. Both SendCrashReport
 * overloads open the named file and pass the descriptor to sendOpened, which builds one multipart
 * POST from the text fields plus the file streamed from that descriptor, and returns 1 only on a
 * 2xx answer. sendPendingCrashReports walks a dump directory through one directory descriptor,
 * opens each regular entry without following links, sends it through a CrashReportSender made at
 * the first dump, and unlinks it only while its name still leads to the inode that was sent.
 */
#include "crashreport.h"

#include <ace/Log_Msg.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "fileutil.h"
#include "tamberixnode.h"

namespace {

// Form field names of every upload: the version text field and the file field that carries the
// dump.
constexpr const char* kVersionField = "kvlib";
constexpr const char* kFileField = "upload_file_minidump";

// One deleter for the three curl handle kinds, picked by overload, so each unique_ptr below frees
// its handle with the matching curl call on every return path.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init runs once per process, on the first upload, before any easy handle is made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Read callback of the file part: arg points at the descriptor; returns the bytes read (0 at end
// of file ends the part), retries on EINTR and aborts the transfer on any other read error.
size_t readFromFd(char* buffer, size_t size, size_t items, void* arg) {
  const int fd = *static_cast<int*>(arg);
  for (;;) {
    ssize_t n = ::read(fd, buffer, size * items);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Drops the response body; returning the full size tells curl it was consumed.
size_t discard(char*, size_t size, size_t items, void*) { return size * items; }

// Opened for reading only when it is a regular file reached without a link:
// a link could send out any file the process can read (the node's key), a
// FIFO would block the agent.
int openRegular(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A name that opened but is not a regular file reports EINVAL.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The last path component becomes the part's file name: "dumps/1-2-11.dmp" gives "1-2-11.dmp", a
// path without '/' is used whole.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CrashReportSender::CrashReportSender(CrashUploadSettings settings)
    : settings_(std::move(settings)) {}

int CrashReportSender::SendCrashReport(const std::string& url,
                                       const std::map<std::string, std::string>& params,
                                       const std::string& file) {
  TBXFd fd(openRegular(AT_FDCWD, file.c_str()));
  if (fd.get() < 0) return 0;
  return sendOpened(url, params, fd.get(), baseName(file));
}

int CrashReportSender::SendCrashReport(const char* url, const char* file, const char* version) {
  // Null arguments become empty strings; an empty file name then fails to open and gives 0 without
  // any request.
  return SendCrashReport(std::string(url ? url : ""), {{kVersionField, version ? version : ""}},
                         std::string(file ? file : ""));
}

int CrashReportSender::sendOpened(const std::string& url,
                                  const std::map<std::string, std::string>& params, int fd,
                                  const std::string& fileName) {
  struct stat st;
  // The size fstat reports is declared as the part length up front.
  if (::fstat(fd, &st) != 0) return 0;
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return 0;
  CURL* c = curl.get();
  std::unique_ptr<curl_mime, CurlDeleter> mime(curl_mime_init(c));
  for (const auto& [name, value] : params) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name.c_str());
    // The explicit size keeps a value holding NUL bytes whole.
    curl_mime_data(part, value.data(), value.size());
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, kFileField);
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
  // Local copy whose address the read callback receives; it lives until after curl_easy_perform.
  int readFd = fd;
  curl_mime_data_cb(part, st.st_size, readFromFd, nullptr, nullptr, &readFd);

  // No "Expect: 100-continue" wait: some servers never answer it.
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A configured URL with another scheme fails instead of being fetched.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Time-outs then work without signals, so the upload may run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings_.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, settings_.transferTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (settings_.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  const CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only an answer that says the server took the report counts: after an
  // error page the dump must stay for the next attempt.
  if (rc == CURLE_OK && status >= 200 && status < 300) return 1;
  if (rc != CURLE_OK)
    ACE_DEBUG((LM_WARNING, ACE_TEXT("CrashReportSender: upload of %C failed: %C\n"),
               fileName.c_str(), error[0] ? error : curl_easy_strerror(rc)));
  else
    ACE_DEBUG((LM_WARNING, ACE_TEXT("CrashReportSender: upload of %C refused with HTTP %d\n"),
               fileName.c_str(), int(status)));
  return 0;
}

int sendPendingCrashReports(const std::string& dir, const CrashUploadSettings& settings) {
  // An unreadable directory counts as nothing to send; the function returns 1 in every case.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 1;
  // On success fdopendir takes over dirFd and closedir through closer closes it; on failure it is
  // closed by hand.
  DIR* listing = ::fdopendir(dirFd);
  if (!listing) {
    ::close(dirFd);
    return 1;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  // Made only when a first dump is found, so an empty directory builds no sender.
  std::unique_ptr<CrashReportSender> sender;
  const std::string version = TamberixNode::getVersionString();

  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // The marker that keeps the folder out of shares is no dump.
    if (name == "." || name == ".." || name == TamberixNode::kDoNotShareMarker) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link is never S_ISREG and is logged as
    // skipped; directories are skipped without a log line.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    TBXFd fd(S_ISREG(st.st_mode) ? openRegular(dirFd, name.c_str()) : -1);
    if (fd.get() < 0) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("Skipped %C: not a crash dump\n"), path.c_str()));
      continue;
    }
    if (!sender) sender = std::make_unique<CrashReportSender>(settings);
    // The entry name, not the full path, is sent as the file name.
    if (sender->sendOpened(settings.url, {{kVersionField, version}}, fd.get(), name) == 1) {
      // Removed only when the name still leads to the file that was sent.
      struct stat sent, now;
      // Matching device and inode keeps a file swapped in under the same name during the upload
      // from being deleted unsent.
      if (::fstat(fd.get(), &sent) == 0 &&
          ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          sent.st_dev == now.st_dev && sent.st_ino == now.st_ino)
        ::unlinkat(dirFd, name.c_str(), 0);
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("Sent crash report %C\n"), path.c_str()));
    } else {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("Unable to send crash report %C, postponed\n"),
                 path.c_str()));
    }
  }
  return 1;
}
