/*
 * Turns the three activation variables into the descriptor numbers carrying one socket name,
 * either from given values or from this process's environment, which is then cleared of them.
 */
#include "platform/sockets/activation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace vorlune::platform::sockets {

namespace {

constexpr int kFirstDescriptor = 3;

template <typename T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  // from_chars would accept a leading minus for signed types, so signs are refused outright.
  // Trailing text such as "12x" fails the end check.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty string yields one empty name and "a::b" yields three, so the count check sees every
// field.
std::vector<std::string_view> splitNames(std::string_view text) {
  std::vector<std::string_view> names;
  for (;;) {
    const auto colon = text.find(':');
    names.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return names;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::vector<int>> activatedDescriptors(const ActivationVariables& variables, pid_t self,
                                                     std::string_view name) {
  if (!variables.listenPid || !variables.listenFds || !variables.listenFdNames) return std::nullopt;
  const auto pid = decimal<pid_t>(*variables.listenPid);
  const auto count = decimal<int>(*variables.listenFds);
  if (!pid || *pid != self || !count || *count < 1 || *count > kMaxActivatedSockets) return std::nullopt;
  const auto names = splitNames(*variables.listenFdNames);
  if (names.size() != static_cast<std::size_t>(*count)) return std::nullopt;
  std::vector<int> descriptors;
  // Descriptor i+3 carries name i. With LISTEN_FDS=3 and names "http:ctl:http", the name "http"
  // gives {3, 5}. A name with no match gives an empty vector, not nullopt.
  for (int i = 0; i < *count; ++i) {
    if (names[static_cast<std::size_t>(i)] == name) descriptors.push_back(kFirstDescriptor + i);
  }
  return descriptors;
}

std::optional<std::vector<int>> takeActivatedSockets(std::string_view name) {
  const ActivationVariables variables{variable("LISTEN_PID"), variable("LISTEN_FDS"), variable("LISTEN_FDNAMES")};
  // The variables are parsed before unsetenv, since the views point into environment strings that
  // unsetenv may invalidate.
  auto descriptors = activatedDescriptors(variables, ::getpid(), name);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return descriptors;
}

}  // namespace vorlune::platform::sockets
