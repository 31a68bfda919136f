/*
 * Reads and writes the update status document in the updates directory. updateStatusText turns an
 * UpdateStatus into indented JSON, and writeUpdateStatus replaces the file with that text.
 * readUpdateStatus reads at most kMaxStatusBytes, then parseUpdateStatus checks the format, schema
 * 1, a known outcome and a lower-case UUID event id. The remaining members are taken only when
 * their type fits. buildNumber and internetTime supply the build and timestamp values.
 */
#include "formats/update_status/update_status.h"

#include <fcntl.h>

#include <charconv>
#include <ctime>

#include "common/json/json.h"
#include "common/json/reader.h"
#include "common/text.h"

namespace vorlune::formats {
namespace {

using json::Json;

constexpr std::size_t kMaxStatusBytes = 65536;

// Only these two words name an outcome; any other status word refuses the whole document.
std::optional<UpdateOutcome> outcomeFromWord(std::string_view word) {
  if (word == "installed") return UpdateOutcome::installed;
  if (word == "failed") return UpdateOutcome::failed;
  return std::nullopt;
}

// Informational members never refuse a document. An absent member, or one of another JSON type,
// leaves the field's default.
void readInformational(const Json& document, UpdateStatus& status) {
  if (auto it = document.find("version"); it != document.end() && it->is_string()) status.version = *it;
  if (auto it = document.find("build"); it != document.end() && it->is_number_integer()) {
    status.build = it->get<std::int64_t>();
  }
  if (auto it = document.find("updated_at"); it != document.end() && it->is_string()) status.updatedAt = *it;
  if (auto it = document.find("message"); it != document.end() && it->is_string()) status.message = *it;
}

}  // namespace

std::string_view wireWord(UpdateOutcome outcome) {
  return outcome == UpdateOutcome::installed ? "installed" : "failed";
}

// The whole text must be one decimal integer in range: "123" gives 123, while "12a", "" or a value
// past int64 give 0. So 0 also stands for unreadable text.
std::int64_t buildNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Converts with gmtime_r, so the text is UTC and ends in Z whatever the local zone. The
// 20-character result fits the 32-byte buffer.
std::string internetTime(std::int64_t secondsSinceEpoch) {
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string updateStatusText(const UpdateStatus& status) {
  Json document = {{"format", kUpdateStatusFormat},     {"schema", 1},
                   {"status", wireWord(status.status)}, {"event_id", status.eventId},
                   {"version", status.version},         {"build", status.build},
                   {"updated_at", status.updatedAt}};
  // The message key is written only when present, so a reader sees it absent rather than as an
  // empty string.
  if (status.message) document["message"] = *status.message;
  // dump(2) indents by two spaces, and the added line feed ends the file with a newline.
  return document.dump(2) + "\n";  // nlohmann's object keeps its keys sorted
}

std::optional<UpdateStatus> parseUpdateStatus(std::string_view bytes) {
  // Limits parsing to depth 4 and 64 values, ample for this flat object.
  auto read = json::read_strict(bytes, json::ReadRules{4, 64, false});
  if (!read || !read->is_object()) return std::nullopt;
  const Json& document = *read;
  const auto format = document.find("format");
  const auto schema = document.find("schema");
  const auto status = document.find("status");
  const auto eventId = document.find("event_id");
  // A non-string "format" compares unequal to the format word and is refused the same way.
  if (format == document.end() || *format != kUpdateStatusFormat) return std::nullopt;
  // is_number_integer refuses 1.0, so only the integer 1 passes.
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (status == document.end() || !status->is_string() || eventId == document.end() || !eventId->is_string()) {
    return std::nullopt;
  }
  UpdateStatus parsed;
  const auto outcome = outcomeFromWord(status->get_ref<const std::string&>());
  // The event id must be a lower-case UUID, so upper-case hex digits are refused.
  if (!outcome || !is_lower_uuid(eventId->get_ref<const std::string&>())) return std::nullopt;
  parsed.status = *outcome;
  parsed.eventId = *eventId;
  readInformational(document, parsed);
  return parsed;
}

platform::SystemStatus writeUpdateStatus(const platform::Directory& updates, const UpdateStatus& status) {
  return updates.replaceFile(std::string(kUpdateStatusFile), updateStatusText(status), 0600);
}

std::optional<UpdateStatus> readUpdateStatus(const platform::Directory& updates) {
  auto fd = updates.openFile(std::string(kUpdateStatusFile), O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = platform::readToEnd(fd->get(), kMaxStatusBytes);
  // If readToEnd gives no bytes within kMaxStatusBytes, the status counts as absent.
  if (!bytes) return std::nullopt;
  return parseUpdateStatus(*bytes);
}

}  // namespace vorlune::formats
