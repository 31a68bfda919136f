/*
 * Serves one accepted connection for a member process: the peer is captured from the kernel,
 * greeted with kHello, then answered request by request until a step fails or the query budget is
 * spent. An Exchange carries the issuer, connection, captured peer and remaining budget through
 * exchange, which reads with read_request, queries with read_peer and writes with deliver_reply.
 * Each stage takes fresh observations of keeper and member before and after its work. A reply is
 * sent only after its query's observation line was written.
 */
#include "keeper/readback.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorlune::keeper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every transport failure and deadline in this file reports this code; context failures carry the
// observed code instead.
constexpr Validation kUnavailable = code(InfrastructureScopeError::Unavailable);
// The 250 ms read timeout is shorter than the 2000 ms request deadline, so a waiting read wakes
// repeatedly and re-observes both sides each time.
constexpr milliseconds kHelloTimeout{2000};
constexpr milliseconds kRequestReadTimeout{250};
constexpr milliseconds kWriteTimeout{2000};
constexpr milliseconds kRequestDeadline{2000};

// State shared by one connection's exchanges; budget starts at kControlQueryBudget and read_peer
// takes one per query, whether or not the query ran.
struct Exchange {
  const RootIssuer& issuer;
  PeerKernel& kernel;
  int connection;
  const MacPolicyKernelPeer& peer;
  int budget = kControlQueryBudget;
};

bool set_timeout(int fd, int option, milliseconds period) {
  // Splits milliseconds into a timeval: 2000 ms gives 2 s and 0 µs, 250 ms gives 0 s and 250000
  // µs.
  timeval tv{static_cast<time_t>(period.count() / 1000), static_cast<suseconds_t>(period.count() % 1000 * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_timeouts(int fd, milliseconds read, milliseconds write) {
  return set_timeout(fd, SO_RCVTIMEO, read) && set_timeout(fd, SO_SNDTIMEO, write);
}

// Writes every byte; MSG_NOSIGNAL turns a closed peer into EPIPE rather than a signal.
std::optional<TransportFailure> write_all(int fd, const std::uint8_t* bytes, std::size_t size, ObservationStage stage) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    // An interrupted send is retried with nothing counted as written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TransportFailure::io(stage, errno);
    // A zero-byte send counts as a failure with no errno, so the loop cannot spin without
    // progress.
    if (n == 0) return TransportFailure::io(stage, std::nullopt);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// observe both: the issuer's result when that failed, else the member's.
Validation observe_both(const Exchange& x) { return x.issuer.revalidate_peer(x.connection, x.peer); }

// count must not exceed frame.bytes' size, since memcpy checks nothing.
FrameObservation frame_of(const std::uint8_t* bytes, std::size_t count) {
  FrameObservation frame;
  std::memcpy(frame.bytes.data(), bytes, count);
  frame.received = count;
  return frame;
}

// Stores value little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// valid is a complete request and quiet_eof is the peer closing before any byte; the other ends
// carry a failure code.
enum class ReadEnd { valid, context, transport, protocol, quiet_eof };

struct RequestRead {
  ReadEnd end = ReadEnd::valid;
  Validation code = kUnchanged;
  RequestFrame frame;
};

RequestRead read_request(const Exchange& x, Validation before, Clock::time_point deadline,
                         PolicyReadbackObservation& obs) {
  RequestRead r;
  // When the observation just taken already failed, nothing is read and that code ends the read as
  // context.
  if (before != kUnchanged) return r.end = ReadEnd::context, r.code = before, r;
  for (;;) {
    if (Clock::now() >= deadline) {
      obs.transport_error = TransportFailure{ObservationStage::read_request, std::nullopt, TransportKind::deadline};
      return r.end = ReadEnd::transport, r.code = kUnavailable, r;
    }
    // Both sides are re-observed before every recv, including after each timed-out wait, so a
    // change during a slow request is caught within one read timeout.
    const Validation now = observe_both(x);
    if (now != kUnchanged) {
      obs.operation_error = now;
      return r.end = ReadEnd::context, r.code = now, r;
    }
    std::array<std::uint8_t, kRequest.size()> read{};
    // Asks only for the missing bytes, so nothing after the eight-byte request is taken from the
    // socket.
    const ssize_t n = ::recv(x.connection, read.data(), r.frame.missing(), 0);
    // Timeouts and interrupts only loop back to the deadline and observation checks.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR)) continue;
    if (n < 0) {
      obs.transport_error = TransportFailure::io(ObservationStage::read_request, errno);
      return r.end = ReadEnd::transport, r.code = kUnavailable, r;
    }
    if (n == 0) {
      obs.transport_error = TransportFailure{ObservationStage::read_request, std::nullopt, TransportKind::eof};
      // A close before any byte leaves code kUnchanged and no operation error; a close mid-frame
      // is a transport failure.
      if (r.frame.received == 0) return r.end = ReadEnd::quiet_eof, r;
      return r.end = ReadEnd::transport, r.code = kUnavailable, r;
    }
    r.frame.add(std::span<const std::uint8_t>(read.data(), static_cast<std::size_t>(n)));
    const auto state = check_request(r.frame);
    // Eight wrong bytes end with check_request's code; a partial frame loops for more.
    if (!state) return r.end = ReadEnd::protocol, r.code = state.error(), r;
    if (*state == RequestState::complete) return r;
  }
}

// line_written tells whether the query's observation line was emitted; exchange sends no reply
// without it.
struct QueryResult {
  bool context_failed = false;
  bool line_written = false;
  NativeCall call;
};

// The native call runs only when the before observation is unchanged; the reply frame is built
// before the after observation, so the line records the prepared bytes, marked as not yet sent.
QueryResult read_peer(Exchange& x, const RequestFrame& request) {
  PolicyReadbackObservation obs;
  obs.stage = ObservationStage::GET8;
  obs.request_prefix = frame_of(request.bytes.data(), request.received);
  obs.before = x.issuer.observe_peer(x.connection, x.peer);
  const Validation c = obs.before->validation;
  QueryResult q;
  if (c == kUnchanged) {
    q.call = query_memory_limits(*x.issuer.query, x.peer.pid());
    obs.native_call = NativeReplyObservation{q.call.return_code, q.call.errno_value, std::nullopt};
    // Properties are recorded only for a call with zero return code and zero errno.
    if (q.call.return_code == 0 && q.call.errno_value == 0) obs.native_call->properties = q.call.properties;
    const auto reply = reply_frame(q.call, x.peer.unique(), x.peer.pid_version());
    obs.frame = frame_of(reply.data(), reply.size());
    obs.frame_origin = FrameOrigin::prepared_actual_reply_not_yet_sent;
  }
  obs.after = x.issuer.observe_peer(x.connection, x.peer);
  const Validation d = obs.after->validation;
  const bool called = c == kUnchanged;
  // The error names the after observation when it changed, else the before one when the call was
  // skipped; a clean pair leaves it empty.
  if (!called || d != kUnchanged) obs.operation_error = d != kUnchanged ? d : c;
  // Any context change outranks the call's result; otherwise a failed call is native_error and a
  // successful one native_snapshot_only.
  if (c != kUnchanged || d != kUnchanged) {
    obs.outcome = Outcome::context_error;
  } else {
    obs.outcome =
        q.call.return_code != 0 || q.call.errno_value != 0 ? Outcome::native_error : Outcome::native_snapshot_only;
  }
  // The budget is spent even when the context check skipped the call.
  x.budget -= 1;
  q.line_written = emit_keeper_observation(obs) == kUnchanged;
  // A changed after observation fails the query even though the native call already ran.
  q.context_failed = !called || d != kUnchanged;
  return q;
}

// The reply of one query, delivered with both identities intact, or the line that says otherwise.
bool deliver_reply(Exchange& x, const QueryResult& q) {
  // Rebuilt from the same call and peer values that read_peer used.
  const auto reply = reply_frame(q.call, x.peer.unique(), x.peer.pid_version());
  PolicyReadbackObservation obs;
  obs.stage = ObservationStage::write_reply;
  obs.before = x.issuer.observe_peer(x.connection, x.peer);
  const Validation w1 = obs.before->validation;
  // Nothing is written when the context changed; a write failure becomes the observation's
  // transport error.
  if (w1 == kUnchanged) obs.transport_error = write_all(x.connection, reply.data(), reply.size(), obs.stage);
  obs.after = x.issuer.observe_peer(x.connection, x.peer);
  const Validation w2 = obs.after->validation;
  // A delivered reply with both observations unchanged writes no further line; read_peer's line
  // already covers it.
  if (w1 == kUnchanged && w2 == kUnchanged && !obs.transport_error) return true;
  obs.frame = frame_of(reply.data(), reply.size());
  // Says how far the reply got: never sent, sent to an unknown prefix after a write failure, or
  // fully written with only the after observation changed.
  obs.frame_origin = w1 != kUnchanged      ? FrameOrigin::not_sent_context_failed
                     : obs.transport_error ? FrameOrigin::prepared_reply_sent_prefix_unknown
                                           : FrameOrigin::reply_write_completed_not_receipt_proof;
  obs.native_call = NativeReplyObservation{q.call.return_code, q.call.errno_value, std::nullopt};
  if (q.call.return_code == 0 && q.call.errno_value == 0) obs.native_call->properties = q.call.properties;
  if (w1 != kUnchanged) {
    obs.operation_error = w1;
  } else if (w2 != kUnchanged) {
    obs.operation_error = w2;
  }
  // transport_error only when both observations held, so the write itself failed.
  obs.outcome = w1 == kUnchanged && w2 == kUnchanged ? Outcome::transport_error : Outcome::context_error;
  emit_keeper_observation(obs);
  return false;
}

// A request that was not read: the line that tells why.
void report_unread_request(Exchange& x, const RequestRead& r, Validation before, PolicyReadbackObservation& obs) {
  // An error set earlier is kept; otherwise a changed after observation outranks the read's own
  // code, and a quiet EOF with everything unchanged leaves it empty.
  obs.after = x.issuer.observe_peer(x.connection, x.peer);
  const Validation after = obs.after->validation;
  if (!obs.operation_error) {
    if (r.end == ReadEnd::quiet_eof && after == kUnchanged) {
      obs.operation_error = std::nullopt;
    } else if (after != kUnchanged) {
      obs.operation_error = after;
    } else if (r.end != ReadEnd::quiet_eof) {
      obs.operation_error = r.code;
    }
  }
  // Any context failure first, then a recorded transport failure or EOF (a quiet EOF included),
  // else wrong bytes, a protocol error.
  if (after != kUnchanged || before != kUnchanged || r.end == ReadEnd::context) {
    obs.outcome = Outcome::context_error;
  } else if (obs.transport_error) {
    obs.outcome = Outcome::transport_error_or_peer_eof;
  } else {
    obs.outcome = Outcome::protocol_error;
  }
  emit_keeper_observation(obs);
}

// One exchange; true when the next one may begin.
bool exchange(Exchange& x) {
  // Each request gets its own 2000 ms deadline, starting before its before observation.
  const auto deadline = Clock::now() + kRequestDeadline;
  PolicyReadbackObservation obs;
  obs.stage = ObservationStage::read_request;
  obs.before = x.issuer.observe_peer(x.connection, x.peer);
  const Validation before = obs.before->validation;
  const RequestRead r = read_request(x, before, deadline, obs);
  obs.request_prefix = frame_of(r.frame.bytes.data(), r.frame.received);
  if (r.end != ReadEnd::valid) {
    report_unread_request(x, r, before, obs);
    return false;
  }
  // The budget is checked only after a valid request is read: with a budget of 2, the third
  // request is read in full and answered by a budget-exhausted line instead of a reply.
  if (x.budget == 0) {
    obs.after = x.issuer.observe_peer(x.connection, x.peer);
    obs.outcome = Outcome::control_query_budget_exhausted;
    emit_keeper_observation(obs);
    return false;
  }
  const QueryResult q = read_peer(x, r.frame);
  // A skipped or invalidated query, or one whose line failed to emit, ends the service without a
  // reply.
  if (q.context_failed || !q.line_written) return false;
  return deliver_reply(x, q);
}

// With no captured member there is no member observation, so only the issuer's state and the
// capture's code fill the after side.
void report_refused_member(const RootIssuer& issuer, Validation code) {
  PolicyReadbackObservation obs;
  obs.stage = ObservationStage::authenticate_member;
  EndpointObservation after;
  after.root_issuer = issuer.observe().observation;
  after.validation = code;
  obs.after = std::move(after);
  obs.operation_error = code;
  obs.outcome = Outcome::capture_context_error;
  emit_keeper_observation(obs);
}

}  // namespace

// All fields little-endian: bytes 0–7 magic, 8 return code, 12 errno, 16–31 the four properties
// only for return code 0 (else zero), 32–39 unique low word then high, 40 version, 44–47 zero.
// Unique 0x0000000500000007 puts 07 00 00 00 at 32 and 05 00 00 00 at 36.
std::array<std::uint8_t, 48> reply_frame(const NativeCall& call, std::uint64_t unique, std::int32_t version) {
  std::array<std::uint8_t, 48> frame{};
  std::memcpy(frame.data(), kReplyMagic.data(), kReplyMagic.size());
  put32(&frame[8], static_cast<std::uint32_t>(call.return_code));
  put32(&frame[12], static_cast<std::uint32_t>(call.errno_value));
  if (call.return_code == 0) {
    put32(&frame[16], static_cast<std::uint32_t>(call.properties.active));
    put32(&frame[20], call.properties.active_attr);
    put32(&frame[24], static_cast<std::uint32_t>(call.properties.inactive));
    put32(&frame[28], call.properties.inactive_attr);
  }
  put32(&frame[32], static_cast<std::uint32_t>(unique));
  put32(&frame[36], static_cast<std::uint32_t>(unique >> 32));
  put32(&frame[40], static_cast<std::uint32_t>(version));
  return frame;
}

// A failed read becomes return code -1 with the error's code as errno; on success both stay 0.
NativeCall query_memory_limits(platform::memorylimit::MemoryLimitReader& query, pid_t pid) {
  NativeCall call;
  auto limits = query.limitsOf(pid);
  if (!limits) {
    call.return_code = -1;
    call.errno_value = limits.error().code;
    return call;
  }
  // active_attr is 1 only when hardMiB is non-negative (hardMiB -1 gives 0); the soft limit's
  // attribute is always 0.
  call.properties = Properties{limits->hardMiB, limits->hardMiB >= 0 ? 1u : 0u, limits->softMiB, 0};
  return call;
}

// Returns without a line when a timeout cannot be set, the greeting fails or an observation around
// it changes; only a refused peer capture is reported.
void serve_current_member(const RootIssuer& issuer, PeerKernel& kernel, int connection) {
  if (!set_timeouts(connection, kHelloTimeout, kWriteTimeout)) return;
  auto peer = MacPolicyKernelPeer::capture(kernel, connection);
  if (!peer) return report_refused_member(issuer, peer.error());
  Exchange x{issuer, kernel, connection, *peer};
  // The greeting goes out only between two unchanged observations of keeper and member.
  if (observe_both(x) != kUnchanged) return;
  if (write_all(connection, kHello.data(), kHello.size(), ObservationStage::write_reply)) return;
  if (observe_both(x) != kUnchanged) return;
  // The shorter read timeout lets read_request re-observe both sides every 250 ms while it waits.
  if (!set_timeouts(connection, kRequestReadTimeout, kWriteTimeout)) return;
  // Exchanges run until one returns false; with the budget of two, at most two replies are sent.
  while (exchange(x)) {
  }
}

}  // namespace vorlune::keeper
