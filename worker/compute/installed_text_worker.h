#pragma once

namespace vorlune::inference::compute {

// One Ravave Dozized text job in runner mode (consumer false) or its replay and check in
// consumer mode (consumer true). Returns the process exit status.
int run_installed_text_worker(bool consumer);

}  // namespace vorlune::inference::compute
