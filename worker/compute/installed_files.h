#pragma once
// Reading the installation root: every file is reached through plain components without
// symbolic links, must be a regular file with one link, and must not change while it is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "worker/compute/job_documents.h"

namespace vorlune::inference::compute {

// The joined absolute path of `relative` under `root`; refuses with "installed AI text worker
// rejected its invocation".
std::string installed_path(const std::string& root, std::string_view relative);

// The whole file, 1..limit bytes, checked before and after it is read.
std::string read_metadata(const std::string& root, std::string_view relative, std::size_t limit);

// Checks the model pack against the profile and hashes every model object; returns the
// absolute paths of the objects in pack order.
std::vector<std::string> verify_model_pack(const std::string& root, const TextProfile& profile);

}  // namespace vorlune::inference::compute
