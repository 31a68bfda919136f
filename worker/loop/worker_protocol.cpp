/*
 * Runs the worker protocol: one handshake frame, then a loop that reads host frames in strict
 * sequence and dispatches each command to the engine. A generation runs on its own thread, tracked
 * by busy_, while the command thread keeps reading, so CANCEL, PING and SHUTDOWN are still
 * answered and engine commands are refused with worker_busy. Every reply goes through FrameWriter.
 * A failed command becomes an ERROR frame with a code; a bad handshake, a broken frame or a
 * sequence gap ends the run with exit status 70.
 */
#include "worker/loop/worker_protocol.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "llama.h"
#include "worker/engine/errors.h"
#include "worker/engine/llama_engine.h"
#include "worker/ipc/frame.h"
#include "worker/loop/frame_writer.h"
#include "worker/loop/upstream_revision.h"

namespace vorlune::inference {

namespace {

using ipc::Json;
using ipc::Kind;

// Limits on INITIALIZE and LOAD fields, checked before any of them reaches the engine.
constexpr std::size_t kMaxNonceBytes = 256;
constexpr std::size_t kMaxModelFiles = 128;
constexpr std::size_t kMaxModelPathBytes = 4096;

// Standard error is shared by both threads and the streams are not synchronised with stdio.
class DiagnosticLog {
public:
    // line holds the mutex across the write and the flush, so lines from the two threads never
    // interleave.
    explicit DiagnosticLog(std::ostream& out) : out_(out) {}
    void line(std::string_view prefix, std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << prefix << text << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Exactly 64 lowercase hexadecimal characters; uppercase digits are rejected.
bool is_worker_identity(const std::string& value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}


class WorkerProtocol {
public:
    WorkerProtocol(std::istream& in, std::ostream& out, std::ostream& diagnostics, const WorkerEnvironment& environment)
        : in_(in), writer_(out), log_(diagnostics), environment_(environment) {}

    // Joins the generation thread, which uses this object, so it never outlives it; destroying a
    // joinable std::thread would terminate the process.
    ~WorkerProtocol() { stop_generation(); }

    // The clean path stops generation, unloads, frees the backend and only then destroys the
    // engine; the fatal path skips unloading. engine_ is set whenever handshake succeeds.
    int run() {
        try {
            handshake();
            serve();
        } catch (const std::exception& error) {
            stop_generation();
            log_.line("vorlune-worker-llama fatal: ", error.what());
            return kExitFatal;
        }
        stop_generation();
        engine_->unload();
        llama_backend_free();
        engine_.reset();
        return kExitClean;
    }

private:
    void handshake() {
        const std::optional<ipc::Frame> first = ipc::read_frame(in_);
        // The host must open with INITIALIZE using request id 0 and sequence 0; end of input
        // before it is also fatal.
        if (!first || first->kind != Kind::Initialize || first->request_id != 0 || first->sequence != 0) {
            throw ipc::ProtocolError("first worker frame must be INITIALIZE request zero");
        }
        const Json& payload = first->payload;
        require_keys(payload, {"nonce", "protocol_version"}, "INITIALIZE");
        const Json& version = payload["protocol_version"];
        const Json& nonce = payload["nonce"];
        if (!version.is_number() || version != 1 || !nonce.is_string()) {
            throw ipc::ProtocolError("INITIALIZE fields are invalid");
        }
        const std::string& nonce_text = nonce.get_ref<const std::string&>();
        if (nonce_text.empty() || nonce_text.size() > kMaxNonceBytes || contains_nul(nonce_text)) {
            throw ipc::ProtocolError("INITIALIZE nonce is invalid");
        }
        // A std::runtime_error rather than a ProtocolError, but it is fatal either way because run
        // catches every std::exception.
        if (!environment_.worker_sha256 || !is_worker_identity(*environment_.worker_sha256)) {
            throw std::runtime_error(std::string("missing certified worker identity: ") + kWorkerIdentityVariable);
        }
        // An unset GPU variable becomes an empty device id; the engine is built before the backend
        // is initialised.
        engine_ = std::make_unique<LlamaEngine>(environment_.physical_gpu_id.value_or(""), 0);
        llama_backend_init();

        // The reply echoes the host's nonce and, as the writer's first frame, carries sequence 0.
        writer_.send(Kind::Initialized, 0,
                     Json{
                         {"adapter_version", kAdapterVersion},
                         {"backend_classes", Json::array({"cpu", "metal"})},
                         {"limits", Json{{"control_bytes", ipc::kMaxControlBytes},
                                         {"token_delta_bytes", ipc::kMaxTokenDeltaBytes}}},
                         {"nonce", nonce_text},
                         {"operations", Json::array({"probe-v0", "inspect-v0", "load-v0", "generate-v0",
                                                     "cancel-v0", "unload-v0", "physical-device-binding-v1"})},
                         {"protocol_version", 1},
                         {"upstream_revision", upstream_revision()},
                         {"worker_sha256", *environment_.worker_sha256},
                     });
    }

    void serve() {
        // INITIALIZE used sequence 0, so commands start at 1 and each must be exactly one more
        // than the last; a gap or repeat is fatal.
        std::uint64_t expected_sequence = 1;
        for (;;) {
            std::optional<ipc::Frame> frame = ipc::read_frame(in_);
            if (!frame) return;
            if (frame->sequence != expected_sequence) {
                throw ipc::ProtocolError("inbound frame sequence regressed or skipped");
            }
            // busy_ false means generation() has reached its final store, so this join returns
            // almost at once and frees the thread object before the next command.
            if (generation_thread_.joinable() && !busy_.load(std::memory_order_acquire)) generation_thread_.join();
            ++expected_sequence;
            if (handle_reporting_faults(*frame) == Next::Leave) return;
        }
    }

    enum class Next { Continue, Leave };

    // Maps exception types to ERROR codes so that one failed command does not end the loop; a
    // failure to send that ERROR is swallowed by send_error.
    Next handle_reporting_faults(const ipc::Frame& frame) {
        try {
            return handle(frame);
        } catch (const AcceleratorResourceExhausted&) {
            send_error(writer_, frame.request_id, "resource_exhausted");
        } catch (const PhysicalDeviceUnavailable&) {
            send_error(writer_, frame.request_id, "physical_device_unavailable");
        } catch (const ipc::ProtocolError&) {
            send_error(writer_, frame.request_id, "protocol_error");
        } catch (const std::exception& error) {
            log_.line("worker operation failed: ", error.what());
            send_error(writer_, frame.request_id, "operation_failed");
        }
        return Next::Continue;
    }

    // Acquire pairs with the release store at the end of generation(), so everything the
    // generation thread did is visible once it reads false.
    bool busy() const { return busy_.load(std::memory_order_acquire); }

    // Refuses an engine command while a generation owns the engine. Returns true if refused.
    bool refuse_if_busy(std::uint64_t request_id) {
        if (!busy()) return false;
        send_error(writer_, request_id, "worker_busy");
        return true;
    }

    void acknowledge(std::uint64_t request_id, const char* operation) {
        writer_.send(Kind::Ack, request_id, Json{{"operation", operation}});
    }

    Next handle(const ipc::Frame& frame) {
        const std::uint64_t id = frame.request_id;
        const Json& payload = frame.payload;
        switch (frame.kind) {
            case Kind::Probe:
                require_keys(payload, {}, "PROBE");
                // Keys are checked first, so a malformed command gets protocol_error even while a
                // generation is running.
                if (refuse_if_busy(id)) break;
                writer_.send(Kind::ProbeResult, id, engine_->probe());
                break;
            case Kind::Inspect:
                require_keys(payload, {"capsule"}, "INSPECT");
                if (refuse_if_busy(id)) break;
                writer_.send(Kind::InspectResult, id, engine_->inspect(payload["capsule"]));
                break;
            case Kind::Load:
                load(id, payload);
                break;
            case Kind::Generate:
                generate(id, payload);
                break;
            case Kind::Cancel:
                require_keys(payload, {}, "CANCEL");
                // Sets the flag and acknowledges even when nothing is running; generate() clears
                // it before starting, so a stale cancel does not stop the next generation.
                cancel_.store(true, std::memory_order_relaxed);
                acknowledge(id, "cancel");
                break;
            case Kind::Unload:
                require_keys(payload, {}, "UNLOAD");
                if (refuse_if_busy(id)) break;
                engine_->unload();
                acknowledge(id, "unload");
                break;
            case Kind::Ping:
                require_keys(payload, {}, "PING");
                // Answered even while busy; it does not touch the engine.
                writer_.send(Kind::Pong, id, Json::object());
                break;
            case Kind::Shutdown:
                require_keys(payload, {}, "SHUTDOWN");
                // Joining first means every frame from the generation thread leaves before this
                // acknowledgement, and run() then does the clean shutdown.
                stop_generation();
                acknowledge(id, "shutdown");
                return Next::Leave;
            default:
                // A second INITIALIZE, or a kind only the worker may send.
                send_error(writer_, id, "protocol_error");
                break;
        }
        return Next::Continue;
    }

    void load(std::uint64_t id, const Json& payload) {
        require_keys(payload, {"model_files", "plan"}, "LOAD");
        if (refuse_if_busy(id)) return;
        const Json& plan = payload["plan"];
        if (!plan.is_object()) throw ipc::ProtocolError("LOAD.plan is not an object");
        // This state frame goes out before the file list is validated, so an invalid list yields a
        // loading state followed by an ERROR.
        writer_.send(Kind::State, id, Json{{"state", "loading"}});

        const Json& files = payload["model_files"];
        if (!files.is_array() || files.empty() || files.size() > kMaxModelFiles) {
            throw ipc::ProtocolError("LOAD.model_files is not a bounded non-empty list");
        }
        std::vector<std::string> paths;
        paths.reserve(files.size());
        for (const Json& entry : files) {
            if (!entry.is_string()) throw ipc::ProtocolError("LOAD.model_files contains a non-string path");
            const std::string& path = entry.get_ref<const std::string&>();
            if (path.empty() || path.size() > kMaxModelPathBytes || contains_nul(path)) {
                throw ipc::ProtocolError("LOAD.model_files contains an invalid path");
            }
            paths.push_back(path);
        }
        // The callback the engine may invoke during loading repeats the loading state under the
        // same request id.
        engine_->load(paths, plan, [this, id] { writer_.send(Kind::State, id, Json{{"state", "loading"}}); });
        acknowledge(id, "load");
    }

    void generate(std::uint64_t id, const Json& payload) {
        require_keys(payload, {"prompt", "sampling"}, "GENERATE");
        if (refuse_if_busy(id)) return;
        // busy_ is false here, so any leftover thread has finished or is about to; joining frees
        // the thread object for reuse.
        if (generation_thread_.joinable()) generation_thread_.join();
        bool idle = false;
        // Flips busy_ from false to true; if it is already true, the request is refused rather
        // than starting a second generation.
        if (!busy_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) {
            send_error(writer_, id, "worker_busy");
            return;
        }
        cancel_.store(false, std::memory_order_relaxed);
        try {
            // std::thread copies the prompt and sampling values, so the thread does not depend on
            // the frame, which goes away after handle returns.
            generation_thread_ = std::thread(&WorkerProtocol::generation, this, id, payload["prompt"],
                                             payload["sampling"]);
        } catch (...) {
            // busy_ is cleared so later commands are not refused forever; the rethrown error is
            // reported as operation_failed.
            busy_.store(false, std::memory_order_release);
            throw;
        }
    }

    // Runs on the generation thread; its last act is to clear the busy flag.
    void generation(std::uint64_t id, Json prompt, Json sampling) {
        try {
            // These callbacks run on the generation thread and send through the same writer as the
            // command thread; its mutex keeps frames whole and in order.
            const GenerationOutcome outcome = engine_->generate(
                prompt, sampling, cancel_,
                [this, id](const std::string& state) { writer_.send(Kind::State, id, Json{{"state", state}}); },
                [this, id](const std::string& delta) { writer_.send(Kind::TokenDelta, id, Json(delta)); },
                LlamaEngine::TokenFunction());
            writer_.send(Kind::Usage, id,
                         Json{{"prompt_tokens", outcome.prompt_tokens},
                              {"output_tokens", outcome.output_tokens},
                              {"rendered_prompt_sha256", outcome.rendered_prompt_sha256}});
            // USAGE is always sent before FINISHED; an exception from either send, or from the
            // engine, becomes generation_failed instead.
            writer_.send(Kind::Finished, id, Json{{"stop_reason", std::string(stop_reason_word(outcome.stop_reason))}});
        } catch (const std::exception& error) {
            log_.line("generation failed: ", error.what());
            send_error(writer_, id, "generation_failed");
        }
        // Cleared only after the last frame of this request, on both success and failure, so busy_
        // false means the thread has nothing left to send.
        busy_.store(false, std::memory_order_release);
    }

    // Asks a running generation to stop and waits for it.
    void stop_generation() {
        // Relaxed ordering is enough for a stop request; the join is what waits until the thread
        // is done.
        cancel_.store(true, std::memory_order_relaxed);
        if (generation_thread_.joinable()) generation_thread_.join();
    }

    std::istream& in_;
    FrameWriter writer_;
    DiagnosticLog log_;
    const WorkerEnvironment& environment_;
    std::unique_ptr<LlamaEngine> engine_;
    std::thread generation_thread_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
};

// Copies the value out of getenv's storage; an unset variable becomes nothing rather than an empty
// string.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Reads both variables once at start; later changes to the environment are not seen.
WorkerEnvironment WorkerEnvironment::from_process() {
    return WorkerEnvironment{environment_value(kWorkerIdentityVariable), environment_value(kPhysicalGpuVariable)};
}

// Takes no lock, so it must not run alongside the protocol's own logging.
void write_fatal_line(std::ostream& diagnostics, const std::string& text) {
    diagnostics << "vorlune-worker-llama fatal: " << text << '\n';
    diagnostics.flush();
}

// The protocol object lives on this stack frame, so its destructor joins any generation thread
// before the exit status is returned.
int run_worker_protocol(std::istream& in, std::ostream& out, std::ostream& diagnostics,
                        const WorkerEnvironment& environment) {
    WorkerProtocol protocol(in, out, diagnostics, environment);
    return protocol.run();
}

}  // namespace vorlune::inference
