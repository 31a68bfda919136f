#pragma once
// Small helpers shared by the codec tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/restorer/codec_writer.h"
#include "tests/restorer/entropy_writer.h"
#include "restorer/codecs/decode_record.h"

namespace vorlune::restorer::testing {

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::string outcome(const Result<Bytes>& result) { return result.ok() ? "<ok>" : result.error().message(); }

// A message ending in '*' is matched as a prefix (the zstd library names its own errors).
inline void expect_message(const Result<Bytes>& result, const std::string& message, const std::string& name) {
  if (!message.empty() && message.back() == '*') {
    EXPECT_EQ(outcome(result).substr(0, message.size() - 1), message.substr(0, message.size() - 1)) << name;
  } else {
    EXPECT_EQ(outcome(result), message) << name;
  }
}

inline Result<Bytes> decode(const EncodedRecord& encoded) { return decode_record(encoded.payload, record_of(encoded)); }

template <typename Edit>
EncodedRecord edited(EncodedRecord record, Edit edit) {
  edit(record);
  return record;
}

// One row of a message table: a record spoiled in one way and the message it must give.
struct MessageCase {
  const char* name;
  EncodedRecord record;
  std::string message;
};

inline void expect_messages(const std::vector<MessageCase>& cases) {
  for (const MessageCase& c : cases) expect_message(decode(c.record), c.message, c.name);
}

}  // namespace vorlune::restorer::testing
