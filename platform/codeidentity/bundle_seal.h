#pragma once
// Application bundles: the resource seal Contents/_CodeSignature/CodeResources lists every file
// of the bundle but the seal, its folder and the main executable (kind, mode, size, SHA-256, link
// target), one line each in byte order of the path; the main executable's code directory
// carries the seal's SHA-256. Nested code (helpers, nested applications) is signed on its own
// and checked by deep validation.
#include <optional>
#include <string>

#include "platform/codeidentity/code_identity.h"

namespace vorlune::platform {

inline constexpr const char* kResourceSealPath = "Contents/_CodeSignature/CodeResources";

// The seal text of the bundle folder `bundle`, leaving out `mainExecutable` (a path relative to
// the bundle). Links are recorded, never followed; an absolute link or one leaving the bundle,
// a special file or a path with a tab or line feed makes the bundle unsealable.
std::optional<std::string> computeResourceSeal(const std::string& bundle, const std::string& mainExecutable,
                                               CodeIdentityError* error);

// Validity of a bundle: its main executable is statically valid (and meets `requirement`), its
// code directory names the seal's digest, and the files on disk match the seal. With `deep`,
// every nested application ("*.app" folder, main executable Contents/MacOS/<name>) is valid the
// same way and every other executable file is validly signed, all by the main executable's team.
std::optional<CodeIdentity> bundleIdentity(const std::string& bundle, const std::string& mainExecutable,
                                           const TrustAnchors& anchors,
                                           const std::optional<CodeRequirement>& requirement, bool deep,
                                           CodeIdentityError* error);

}  // namespace vorlune::platform
