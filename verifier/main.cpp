// vorlune-ai-ravave-dozized-consumer: checks one exact Ravave Dozized result and answers with a
// proof frame. The verdict is the exit status; nothing is ever written to standard error.
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "platform/process/standard_descriptors.h"
#include "verifier/consume.h"
#include "verifier/streams.h"

namespace {

constexpr int kExitProofWritten = 0;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

constexpr const char* kCommandWord = "ravave-dozized-remote-consumer-v1";

}  // namespace

int main(int argc, char** argv) {
  vorlune::platform::ensure_standard_descriptors(kExitRefused);
  vorlune::platform::ignore_file_size_limit_signal();
  if (argc != 2 || std::strcmp(argv[1], kCommandWord) != 0) return kExitUsage;

  // A caller that closes our standard output early must see exit status 3, not a signal death.
  std::signal(SIGPIPE, SIG_IGN);

  vorlune::verifier::DescriptorSource input(STDIN_FILENO);
  vorlune::verifier::DescriptorSink output(STDOUT_FILENO);
  const vorlune::verifier::ContinueCheck always = [] { return true; };
  const auto consumed = vorlune::verifier::consume(input, output, always);
  return consumed ? kExitProofWritten : kExitRefused;
}
