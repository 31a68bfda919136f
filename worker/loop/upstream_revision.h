#pragma once

namespace vorlune::inference {

// The revision of the llama.cpp source this worker was built from, recorded at configure time.
const char* upstream_revision();

}  // namespace vorlune::inference
