#pragma once
// The one JSON value type of every program. nlohmann's default object is a std::map keyed by
// std::string, whose order compares bytes as unsigned char: the member order of the canonical form.
#include <nlohmann/json.hpp>

namespace vorlune::json {

using Json = nlohmann::json;

}  // namespace vorlune::json
