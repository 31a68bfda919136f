#pragma once

#include <string>
#include <vector>

namespace vorlune::inference {

// The admitted model bundle: the GGUF file or split set a LOAD named, in the given order.
// Constructing it is the admission: it raises std::runtime_error for a list or path that
// may not be loaded.
class RetainedModelPaths {
public:
    explicit RetainedModelPaths(std::vector<std::string> paths);

    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
};

}  // namespace vorlune::inference
