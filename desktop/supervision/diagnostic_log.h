#pragma once
// The capped standard-error logs of the supervised programs ("diagnostics/service-stderr.log",
// "diagnostics/swarm-stderr.log"). Appends of one log run on one serial queue, never overlapping.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vorlune::desktop::supervision {

inline constexpr std::size_t kDiagnosticLogCap = 1'048'576;

// Appends one chunk of a program's standard error. The log is opened without following a link
// and refused (the chunk dropped) unless it is a regular file of the effective user with exactly
// one link, mode 0600. Only the chunk's last kDiagnosticLogCap bytes are kept, and a chunk that
// would take the log past the cap starts it afresh, so it never holds more than the cap and
// keeps the newest output. Any failure drops the chunk; nothing is reported.
void appendDiagnostic(const std::filesystem::path& log, std::string_view chunk);

}  // namespace vorlune::desktop::supervision
