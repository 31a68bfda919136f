// vorlune-job-fixture: lays out a worker installation and a job for demos and manual runs.
//
//   vorlune-job-fixture install ROOT JOBDIR MODEL.gguf TEMPLATE_FILE [explore]
//       ROOT gets bin/, profiles/, models/ (the model copied in); JOBDIR gets request.bin (the
//       runner's standard input) and identity (the value for VORLUNE_WORKER_SHA256).
//   vorlune-job-fixture verifier-request ROOT JOBDIR
//       Reads JOBDIR/request.bin and JOBDIR/response.bin (the runner's output) and writes
//       JOBDIR/verify.bin, the result verifier's standard input for that job.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "installation_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int usage() {
  std::cerr << "usage: vorlune-job-fixture install ROOT JOBDIR MODEL.gguf TEMPLATE_FILE [explore]\n"
               "       vorlune-job-fixture verifier-request ROOT JOBDIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "install" && (argc == 6 || argc == 7)) {
      vorlune::testing::InstallationSpec spec;
      spec.model_sources = {argv[4]};
      spec.chat_template = read_file(argv[5]);
      if (argc == 7) {
        if (std::string(argv[6]) != "explore") return usage();
        spec.sampling_profile = "explore";
      }
      const fs::path root = fs::absolute(argv[2]);
      const vorlune::testing::Installation installation(fs::weakly_canonical(root), spec);
      fs::create_directories(argv[3]);
      write_file(fs::path(argv[3]) / "request.bin", installation.request_stream());
      write_file(fs::path(argv[3]) / "identity", installation.worker_identity);
      return 0;
    }
    if (command == "verifier-request" && argc == 4) {
      const fs::path root = argv[2], job = argv[3];
      write_file(job / "verify.bin",
                 vorlune::testing::verifier_stream(read_file(root / "profiles/ai-text-v1.json"),
                                                   read_file(root / "models/ai-inference-model-pack-v1.json"),
                                                   read_file(job / "identity"), read_file(job / "request.bin"),
                                                   read_file(job / "response.bin")));
      return 0;
    }
    return usage();
  } catch (const std::exception& error) {
    std::cerr << "vorlune-job-fixture: " << error.what() << "\n";
    return 1;
  }
}
