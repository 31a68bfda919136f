#pragma once
#include <functional>

#include "verifier/consume_error.h"
#include "verifier/streams.h"

namespace vorlune::verifier {

// Asked before every step and around every read and write; "no" ends the run as stopped.
using ContinueCheck = std::function<bool()>;

// The whole road: request frame, objects hashed as they stream past, end of input, proof frame.
Status consume(ByteSource& input, ByteSink& output, const ContinueCheck& keep_going);

}  // namespace vorlune::verifier
