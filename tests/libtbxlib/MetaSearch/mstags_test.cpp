/*
 * Checks tbxGetTagFromMetadataString. It returns the raw text between the first <tag> and the
 * first </tag>, matched case-sensitively. It returns an empty string when either tag is missing or
 * the first closing tag comes before the first opening one.
 */
#include "MetaSearch/mstags.h"

#include <gtest/gtest.h>

TEST(TagReader, FirstOpeningAndFirstClosingTag) {
  const struct {
    const wchar_t* tag;
    const wchar_t* text;
    const wchar_t* value;
  } rows[] = {
      {L"size", L"<size>42</size>", L"42"},
      {L"size", L"<artist>A</artist><size>42</size><title>T</title>", L"42"},
      {L"size", L"<size>42</size><size>7</size>", L"42"},  // a second element is never read
      {L"size", L"</size>42<size>", L""},                  // closing tag first
      {L"size", L"<size>42", L""},
      {L"size", L"42</size>", L""},
      {L"size", L"", L""},
      {L"size", L"<size></size>", L""},
      {L"Size", L"<size>42</size>", L""},  // no case folding
      {L"a", L"<a>x<b>y</b></a>", L"x<b>y</b>"},
      {L"title", L"<title>\u00E9t\u00E9 \U0001F600</title>", L"\u00E9t\u00E9 \U0001F600"},
      {L"", L"<>v</>", L"v"},
      {L"", L"</>", L""},
  };
  // Nested tags are not parsed, so the inner b element comes back as plain text.
  for (const auto& r : rows) {
    EXPECT_EQ(tbxGetTagFromMetadataString(r.tag, r.text), r.value);
  }
}
