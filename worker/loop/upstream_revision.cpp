/*
 * Returns the revision string the build defines; compilation stops if that macro is undefined.
 */
#include "worker/loop/upstream_revision.h"

#ifndef VORLUNE_LLAMA_UPSTREAM_REVISION
#error "VORLUNE_LLAMA_UPSTREAM_REVISION must be defined by the build"
#endif

namespace vorlune::inference {

const char* upstream_revision() { return VORLUNE_LLAMA_UPSTREAM_REVISION; }

}  // namespace vorlune::inference
