/*
 * Turns the keeper's observation records into JSON lines and writes them to standard error. The
 * records nest: PolicyReadbackObservation::write_json writes the stage, two optional endpoints,
 * two frames, an optional transport failure and native call, and then the outcome.
 * observation_line wraps that under an event and facts object, and emit_keeper_observation sends
 * it. Startup failures use a separate flat line built by startup_failure_line. Each enum has a
 * word function whose switch covers every enumerator.
 */
#include "keeper/observation.h"

#include <unistd.h>

#include <cerrno>

namespace vorlune::keeper {

namespace {

constexpr std::string_view kObservationEvent = "native_macos_policy_observation";
constexpr std::string_view kStartupFailureEvent = "native_macos_policy_startup_failure";
constexpr std::string_view kSide = "root_issuer";
constexpr std::string_view kSocketPathWord = "held_by_activated_listener";
constexpr std::string_view kFullDomain = "Unbounded";

// An absent endpoint becomes JSON null, so the before and after keys are always present in the
// line.
void write_optional_endpoint(JsonLine& out, const std::optional<EndpointObservation>& endpoint) {
  if (endpoint) {
    endpoint->write_json(out);
  } else {
    out.null();
  }
}

}  // namespace

// The trailing return of each word function is reached only for a value outside its enumerators,
// such as one made by a cast. Each falls back to its enum's default in the observation structs:
// read_request, no_frame, context_error and io_error.
std::string_view stage_word(ObservationStage stage) {
  switch (stage) {
    case ObservationStage::authenticate_member:
      return "authenticate_member";
    case ObservationStage::read_request:
      return "read_request";
    case ObservationStage::GET8:
      return "GET8";
    case ObservationStage::write_reply:
      return "write_reply";
  }
  return "read_request";
}

std::string_view frame_origin_word(FrameOrigin origin) {
  switch (origin) {
    case FrameOrigin::no_frame:
      return "no_frame";
    case FrameOrigin::prepared_actual_reply_not_yet_sent:
      return "prepared_actual_reply_not_yet_sent";
    case FrameOrigin::not_sent_context_failed:
      return "not_sent_context_failed";
    case FrameOrigin::prepared_reply_sent_prefix_unknown:
      return "prepared_reply_sent_prefix_unknown";
    case FrameOrigin::reply_write_completed_not_receipt_proof:
      return "reply_write_completed_not_receipt_proof";
  }
  return "no_frame";
}

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::capture_context_error:
      return "capture_context_error";
    case Outcome::context_error:
      return "context_error";
    case Outcome::protocol_error:
      return "protocol_error";
    case Outcome::transport_error_or_peer_eof:
      return "transport_error_or_peer_eof";
    case Outcome::control_query_budget_exhausted:
      return "control_query_budget_exhausted";
    case Outcome::native_error:
      return "native_error";
    case Outcome::native_snapshot_only:
      return "native_snapshot_only";
    case Outcome::transport_error:
      return "transport_error";
  }
  return "context_error";
}

std::string_view transport_kind_word(TransportKind kind) {
  switch (kind) {
    case TransportKind::deadline:
      return "deadline";
    case TransportKind::eof:
      return "eof";
    case TransportKind::connection_reset:
      return "connection_reset";
    case TransportKind::broken_pipe:
      return "broken_pipe";
    case TransportKind::would_block:
      return "would_block";
    case TransportKind::timed_out:
      return "timed_out";
    case TransportKind::interrupted:
      return "interrupted";
    case TransportKind::unexpected_eof:
      return "unexpected_eof";
    case TransportKind::io_error:
      return "io_error";
  }
  return "io_error";
}

void RootIssuerObservation::write_json(JsonLine& out) const {
  out.open_object();
  out.key("original_boot_sha256").text(original_boot_sha256);
  out.key("original_process");
  original_process.write_json(out);
  out.key("observed_boot_sha256").optional_text(observed_boot_sha256);
  out.key("observed_process");
  if (observed_process) {
    observed_process->write_json(out);
  } else {
    out.null();
  }
  out.key("real_uid").number(real_uid).key("effective_uid").number(effective_uid);
  out.key("validation").text(validation_word(validation));
  out.close_object();
}

void EndpointObservation::write_json(JsonLine& out) const {
  out.open_object();
  out.key("member");
  // An empty RecordWriter writes null; otherwise the writer itself has to emit exactly one JSON
  // value after the key.
  if (member) {
    member(out);
  } else {
    out.null();
  }
  // issuer and socket_path never come from the record: issuer is always null and socket_path is
  // always the same fixed word.
  out.key("issuer").null();
  out.key("socket_path").text(kSocketPathWord);
  out.key("root_issuer");
  if (root_issuer) {
    root_issuer->write_json(out);
  } else {
    out.null();
  }
  out.key("validation").text(validation_word(validation));
  out.close_object();
}

void FrameObservation::write_json(JsonLine& out) const {
  out.open_object().key("bytes").open_array();
  // Writes only the first received bytes, never more than 48 even if received is larger, and
  // received itself is written unclamped. Example: received 5 gives five numbers, then
  // "received":5.
  for (std::size_t i = 0; i < received && i < bytes.size(); ++i) out.number(bytes[i]);
  out.close_array().key("received").number(received).close_object();
}

void NativeReplyObservation::write_json(JsonLine& out) const {
  out.open_object().key("return_code").signed_number(return_code).key("errno").signed_number(errno_value);
  out.key("properties");
  if (properties) {
    out.open_object();
    out.key("active").signed_number(properties->active).key("active_attr").number(properties->active_attr);
    out.key("inactive").signed_number(properties->inactive).key("inactive_attr").number(properties->inactive_attr);
    out.close_object();
  } else {
    out.null();
  }
  out.close_object();
}

// Starts as io_error and refines the kind for only five errno values. A missing errno or any other
// number, such as EBADF, stays io_error. EPIPE gives broken_pipe. This function never chooses
// deadline, eof or unexpected_eof.
TransportFailure TransportFailure::io(ObservationStage stage, std::optional<int> system_errno) {
  TransportFailure failure{stage, system_errno, TransportKind::io_error};
  if (!system_errno) return failure;
  switch (*system_errno) {
    case ECONNRESET:
      failure.kind = TransportKind::connection_reset;
      break;
    case EPIPE:
      failure.kind = TransportKind::broken_pipe;
      break;
    case EAGAIN:
      failure.kind = TransportKind::would_block;
      break;
    case ETIMEDOUT:
      failure.kind = TransportKind::timed_out;
      break;
    case EINTR:
      failure.kind = TransportKind::interrupted;
      break;
    default:
      break;
  }
  return failure;
}

void TransportFailure::write_json(JsonLine& out) const {
  out.open_object().key("stage").text(stage_word(stage)).key("errno");
  if (errno_value) {
    out.signed_number(*errno_value);
  } else {
    out.null();
  }
  out.key("kind").text(transport_kind_word(kind)).close_object();
}

void PolicyReadbackObservation::write_json(JsonLine& out) const {
  out.open_object();
  out.key("format").text(kObservationFormat).key("side").text(kSide).key("stage").text(stage_word(stage));
  out.key("before");
  write_optional_endpoint(out, before);
  out.key("after");
  write_optional_endpoint(out, after);
  out.key("frame");
  frame.write_json(out);
  out.key("request_prefix");
  request_prefix.write_json(out);
  out.key("frame_origin").text(frame_origin_word(frame_origin));
  out.key("transport_error");
  if (transport_error) {
    transport_error->write_json(out);
  } else {
    out.null();
  }
  out.key("native_call");
  if (native_call) {
    native_call->write_json(out);
  } else {
    out.null();
  }
  out.key("matches_retained_policy").null();
  out.key("operation_error");
  // Written only for a failed result: both an absent value and kUnchanged become null.
  if (operation_error && *operation_error != kUnchanged) {
    out.text(operation_word(*operation_error));
  } else {
    out.null();
  }
  // Like matches_retained_policy above, full_domain never comes from the record: the first is
  // always null, and this one is always the same fixed word.
  out.key("outcome").text(outcome_word(outcome)).key("full_domain").text(kFullDomain);
  out.close_object();
}

std::optional<std::string> observation_line(const PolicyReadbackObservation& observation) {
  JsonLine out;
  // Returns whatever JsonLine::finish gives, so a line over the bound yields nothing and no part
  // of it is written.
  out.open_object().key("event").text(kObservationEvent).key("facts");
  observation.write_json(out);
  out.close_object();
  return out.finish();
}

std::string startup_failure_line(std::string_view stage, std::string_view error, std::int64_t pid) {
  // Uses SIZE_MAX as the JsonLine bound instead of the default used by observation_line. Keys go
  // out in ascending order (error, event, pid, stage), so a new key must take its sorted place.
  JsonLine out(SIZE_MAX);
  out.open_object();
  out.key("error").text(error).key("event").text(kStartupFailureEvent);
  out.key("pid").signed_number(pid).key("stage").text(stage);
  out.close_object();
  return *out.finish();
}

Validation emit_keeper_observation(const PolicyReadbackObservation& observation) {
  const auto line = observation_line(observation);
  // Returns Unavailable both when the line passed its bound and nothing was written, and when
  // write_line reports failure; the two cases are not told apart.
  if (!line || !write_line(STDERR_FILENO, *line)) return code(InfrastructureScopeError::Unavailable);
  return kUnchanged;
}

void observe_startup_failure(std::string_view stage, std::string_view error) {
  // The result of write_line is dropped, so a startup failure line that cannot be written is lost
  // without notice.
  write_line(STDERR_FILENO, startup_failure_line(stage, error, ::getpid()));
}

// These overloads turn the error enums into text through error_name and share the line format
// above.
void observe_startup_failure(std::string_view stage, ProgramError error) {
  observe_startup_failure(stage, error_name(error));
}

void observe_startup_failure(std::string_view stage, InfrastructureScopeError error) {
  observe_startup_failure(stage, error_name(error));
}

}  // namespace vorlune::keeper
