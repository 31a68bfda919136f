/*
 * Checks the UTF-8 scanner at the edges of each lead byte's range, and the longest complete prefix
 * of a text. scan_utf8_character calls what starts at an offset complete, incomplete (a stream
 * could still finish it) or invalid, with a length only when complete. Each row also checks that
 * utf8_sequence_length and is_valid_utf8 agree with that scan.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace {

using vorlune::Utf8Scan;

// The edges of each lead byte's range decide between a whole character, one a stream may still
// complete, and bytes that nothing makes valid.
TEST(Utf8, WhatStartsAtEachKindOfLeadByte) {
  const struct {
    const char* name;
    std::string text;
    Utf8Scan scan;
    std::size_t length;
  } rows[] = {
      {"control: ASCII", "a", Utf8Scan::complete, 1},
      {"NUL", std::string(1, '\0'), Utf8Scan::complete, 1},
      {"DEL", "\x7f", Utf8Scan::complete, 1},
      {"lone continuation byte", "\x80", Utf8Scan::invalid, 0},
      {"C0 and C1 are always overlong", "\xc1\xbf", Utf8Scan::invalid, 0},
      {"smallest two-byte character", "\xc2\x80", Utf8Scan::complete, 2},
      {"two-byte lead alone", "\xc2", Utf8Scan::incomplete, 0},
      {"two-byte lead before ASCII", "\xc2\x41", Utf8Scan::invalid, 0},
      {"smallest three-byte character", "\xe0\xa0\x80", Utf8Scan::complete, 3},
      {"overlong three-byte form at its second byte", "\xe0\x9f", Utf8Scan::invalid, 0},
      {"three-byte character cut after two bytes", "\xe0\xa0", Utf8Scan::incomplete, 0},
      {"last before the surrogates", "\xed\x9f\xbf", Utf8Scan::complete, 3},
      {"surrogate at its second byte", "\xed\xa0", Utf8Scan::invalid, 0},
      {"first after the surrogates", "\xee\x80\x80", Utf8Scan::complete, 3},
      {"U+2028", "\xe2\x80\xa8", Utf8Scan::complete, 3},
      {"third byte not a continuation", "\xe2\x82\x41", Utf8Scan::invalid, 0},
      {"smallest four-byte character", "\xf0\x90\x80\x80", Utf8Scan::complete, 4},
      {"overlong four-byte form at its second byte", "\xf0\x8f", Utf8Scan::invalid, 0},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", Utf8Scan::complete, 4},
      {"U+10FFFF cut after three bytes", "\xf4\x8f\xbf", Utf8Scan::incomplete, 0},
      {"above U+10FFFF at its second byte", "\xf4\x90", Utf8Scan::invalid, 0},
      {"F5 never starts a character", "\xf5\x80\x80\x80", Utf8Scan::invalid, 0},
      {"FF", "\xff", Utf8Scan::invalid, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The scan starts at offset 0, so only the first character of a row is judged; in the F5 row
    // the bytes after the lead do not matter.
    const vorlune::Utf8Character character = vorlune::scan_utf8_character(row.text, 0);
    EXPECT_EQ(character.scan, row.scan);
    EXPECT_EQ(character.length, row.length);
    EXPECT_EQ(vorlune::utf8_sequence_length(row.text, 0), row.length);
    // The text is valid only when its first character is complete and covers all of it. So
    // "U+10FFFF cut after three bytes" is not valid, though its scan says incomplete rather than
    // invalid.
    EXPECT_EQ(vorlune::is_valid_utf8(row.text), row.scan == Utf8Scan::complete && row.length == row.text.size());
  }
}

TEST(Utf8, CompletePrefixAndWhatFollowsIt) {
  const struct {
    const char* name;
    std::string text;
    std::size_t length;
    Utf8Scan rest;
  } rows[] = {
      {"control: whole characters", "ab\xc3\xa9\xf0\x9f\x98\x80", 8, Utf8Scan::complete},
      {"empty", "", 0, Utf8Scan::complete},
      {"a character still to come", "ab\xc3", 2, Utf8Scan::incomplete},
      {"three of four bytes", "\xc3\xa9\xf4\x8f\xbf", 2, Utf8Scan::incomplete},
      {"a broken character at the end", "ab\xc3\x41", 2, Utf8Scan::invalid},
      {"stops at the first bad byte", "a\x80\xc3", 1, Utf8Scan::invalid},
      {"a prefix nothing completes", "abc\xed\xa0", 3, Utf8Scan::invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // length counts the bytes of whole characters from the start. rest tells what follows them:
    // complete at the end of the text, incomplete when only a cut-off character remains, invalid
    // at the first bad byte.
    const vorlune::Utf8Prefix prefix = vorlune::utf8_complete_prefix(row.text);
    EXPECT_EQ(prefix.length, row.length);
    EXPECT_EQ(prefix.rest, row.rest);
    // A text is valid only when nothing follows its prefix, so "ab" followed by a lone two-byte
    // lead is not valid even though a stream could complete it.
    EXPECT_EQ(vorlune::is_valid_utf8(row.text), row.rest == Utf8Scan::complete);
  }
}

}  // namespace
