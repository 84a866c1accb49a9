// Private keys kept in the clear inside a file about to be shared. The node
// shares its working directory as a whole, and a key left there (the root
// CA's key beside its certificate, a copy of a node's key file) would be
// published, found by any search and downloadable by any node.
//
// A file holds one when its content has a whole PEM key block: a begin line
// whose label ends in "PRIVATE KEY" ("-----BEGIN PRIVATE KEY-----",
// "-----BEGIN RSA PRIVATE KEY-----", ...), a base64 body, and the end line of
// the same label, each on lines of their own (blanks around them, CR line
// ends, and a NUL before the block, as in an archive, allowed). An encrypted key is no key in the clear: the PKCS#8
// form ("ENCRYPTED PRIVATE KEY") and a traditional block whose header says
// "Proc-Type: 4,ENCRYPTED". A note or a program that only quotes a begin
// line holds no key. A file holds one too when its whole content is a key in
// the form of the node's own key file (a DER PKCS#8 RSA key).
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
  // The PEM side: the content read line by line, keeping of each line only
  // what a begin, end or header line can be, and what tells a base64 line.
  struct PemLines {
    enum class Block { none, headers, body, padded };

    // The line's text from its first non-blank character, cut at a length
    // no marker or header line reaches.
    std::string text;
    bool textCut = false;
    bool blankAfterText = false;
    bool base64 = true;
    size_t base64Chars = 0;
    size_t padding = 0;
    // Set while the line cannot begin a key block: its rest is skipped.
    bool skipping = false;

    Block block = Block::none;
    // The begin line's label before "PRIVATE KEY" ("", "RSA ", ...).
    std::string label;
    size_t bodyChars = 0;
    bool found = false;

    void feed(const char* data, size_t n);
    void take(char c);
    void endLine();
    // The label of a begin line (true), or false for any other line.
    bool beginLabel(std::string& out) const;
    void newLine();
  };

  PemLines pem_;
  // The content while it is short enough to be a key file.
  std::vector<uint8_t> head_;
  size_t fed_ = 0;
};
