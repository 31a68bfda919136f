#pragma once
// The keeper's two kinds of standard-error line: the observation line (one per decision about a
// connection) and the startup failure line (one per failure of start-up or revalidation).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keeper/json_line.h"
#include "keeper/keeper_error.h"
#include "keeper/process_scope.h"

namespace vorlune::keeper {

inline constexpr std::string_view kObservationFormat = "vorlune-native-macos-policy-observation-v1";

enum class ObservationStage { authenticate_member, read_request, GET8, write_reply };
enum class FrameOrigin {
  no_frame,
  prepared_actual_reply_not_yet_sent,
  not_sent_context_failed,
  prepared_reply_sent_prefix_unknown,
  reply_write_completed_not_receipt_proof,
};
enum class Outcome {
  capture_context_error,
  context_error,
  protocol_error,
  transport_error_or_peer_eof,
  control_query_budget_exhausted,
  native_error,
  native_snapshot_only,
  transport_error,
};
enum class TransportKind {
  deadline,
  eof,
  connection_reset,
  broken_pipe,
  would_block,
  timed_out,
  interrupted,
  unexpected_eof,
  io_error,
};

std::string_view stage_word(ObservationStage stage);
std::string_view frame_origin_word(FrameOrigin origin);
std::string_view outcome_word(Outcome outcome);
std::string_view transport_kind_word(TransportKind kind);

struct RootIssuerObservation {
  std::string original_boot_sha256;
  NativeProcessScope original_process;
  std::optional<std::string> observed_boot_sha256;
  std::optional<NativeProcessScope> observed_process;
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  Validation validation = kUnchanged;

  void write_json(JsonLine& out) const;
};

// A record that writes its own JSON form (the member's provenance); empty writes null.
using RecordWriter = std::function<void(JsonLine&)>;

struct EndpointObservation {
  RecordWriter member;
  std::optional<RootIssuerObservation> root_issuer;
  Validation validation = kUnchanged;

  void write_json(JsonLine& out) const;
};

struct FrameObservation {
  std::array<std::uint8_t, 48> bytes{};
  std::size_t received = 0;  // 0 to 48

  void write_json(JsonLine& out) const;
};

struct Properties {
  std::int32_t active = 0;
  std::uint32_t active_attr = 0;
  std::int32_t inactive = 0;
  std::uint32_t inactive_attr = 0;
};

struct NativeReplyObservation {
  std::int32_t return_code = 0;
  std::int32_t errno_value = 0;
  std::optional<Properties> properties;

  void write_json(JsonLine& out) const;
};

struct TransportFailure {
  ObservationStage stage = ObservationStage::read_request;
  std::optional<std::int32_t> errno_value;
  TransportKind kind = TransportKind::io_error;

  // From an input or output error: `system_errno` is the system's number, or nothing when the
  // error did not come from the system (a write that made no progress).
  static TransportFailure io(ObservationStage stage, std::optional<int> system_errno);
  void write_json(JsonLine& out) const;
};

struct PolicyReadbackObservation {
  ObservationStage stage = ObservationStage::read_request;
  std::optional<EndpointObservation> before;
  std::optional<EndpointObservation> after;
  FrameObservation frame;
  FrameObservation request_prefix;
  FrameOrigin frame_origin = FrameOrigin::no_frame;
  std::optional<TransportFailure> transport_error;
  std::optional<NativeReplyObservation> native_call;
  std::optional<Validation> operation_error;  // a failed result, written as its operation word
  Outcome outcome = Outcome::context_error;

  void write_json(JsonLine& out) const;
};

// The whole observation line, or nothing when it would pass the line bound.
std::optional<std::string> observation_line(const PolicyReadbackObservation& observation);
// The startup failure line, keys in ascending order.
std::string startup_failure_line(std::string_view stage, std::string_view error, std::int64_t pid);

// Writes one observation line to standard error: kUnchanged when the whole line went out, else
// Unavailable. A line over the bound is not written at all.
Validation emit_keeper_observation(const PolicyReadbackObservation& observation);
// Writes one startup failure line to standard error; a failure to write is ignored.
void observe_startup_failure(std::string_view stage, std::string_view error);
void observe_startup_failure(std::string_view stage, ProgramError error);
void observe_startup_failure(std::string_view stage, InfrastructureScopeError error);

}  // namespace vorlune::keeper
