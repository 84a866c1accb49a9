// Private keys kept in the clear inside a file about to be shared. The node
// shares its working directory as a whole, and a key left there (the root
// CA's key beside its certificate, a copy of a node's key file) would be
// published, found by any search and downloadable by any node.
//
// A file holds one when its content has a PEM block whose label ends in
// "PRIVATE KEY" ("-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE
// KEY-----", ...), except the encrypted PKCS#8 form ("ENCRYPTED PRIVATE
// KEY"), or when the whole content is a key in the form of the node's own
// key file (a DER PKCS#8 RSA key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TBXPrivateKeyScan {
 public:
  // The next bytes of the content, in order, in pieces of any size.
  void feed(const uint8_t* data, size_t n);
  // Whether what was fed, taken as the whole content, holds a private key.
  bool found() const;

 private:
  // Whether `text` has a PEM private-key line ending at `marker` (the offset
  // of "PRIVATE KEY-----" in it).
  static bool beginsKeyBlock(const char* text, size_t marker);
  void search(const char* text, size_t n);

  bool pemFound_ = false;
  // The last bytes fed, so that a marker split between two pieces is seen.
  std::string carry_;
  // The content while it is short enough to be a key file.
  std::vector<uint8_t> head_;
  size_t fed_ = 0;
};
