// Stand-in until the runner and consumer modes are built: the command words are known,
// but the modes refuse to run.
#include <stdexcept>

#include "worker/compute/installed_text_worker.h"

namespace vorlune::inference::compute {

int run_installed_text_worker(bool /*consumer*/) {
    throw std::runtime_error("installed text worker modes are not available in this build");
}

}  // namespace vorlune::inference::compute
