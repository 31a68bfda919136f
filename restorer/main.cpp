// vorlune-raredezeri: rebuilds a model file byte for byte from an intramodel archive
// ("restore ARCHIVE DESTINATION [--workers N]") or audits an archive against damaged input
// ("adversarial ARCHIVE").
#include <iostream>
#include <string>
#include <vector>

#include "platform/process/standard_descriptors.h"
#include "restorer/allocator_tuning.h"
#include "restorer/command_line.h"
#include "restorer/file_system.h"

int main(int argc, char** argv) {
  vorlune::platform::ensure_standard_descriptors(1);
  vorlune::restorer::tune_allocator_for_restore();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vorlune::restorer::run_command_line(arguments, vorlune::restorer::posix_file_system(), std::cout, std::cerr);
}
