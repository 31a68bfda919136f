#pragma once
// Reading a JSON object into a struct from one table of {key, reader}: the object must have
// exactly the table's keys, none missing and none extra, and every reader must accept its member.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace vorlune::json {

// An object with exactly these member names.
bool has_exact_keys(const Json& value, std::initializer_list<std::string_view> names);
bool has_exact_keys(const Json& value, std::span<const std::string_view> names);

// A JSON integer of either kind that is not negative; floating point never passes.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

template <typename T>
struct Field {
  std::string_view key;
  std::function<bool(const Json&, T&)> read;
};

// `out` is filled member by member in table order; false as soon as a key or a reader fails.
template <typename T>
bool read_fields(const Json& object, std::span<const Field<T>> fields, T& out) {
  if (!object.is_object() || object.size() != fields.size()) return false;
  for (const Field<T>& field : fields) {
    const auto it = object.find(field.key);
    if (it == object.end() || !field.read(*it, out)) return false;
  }
  return true;
}

template <typename T>
bool read_fields(const Json& object, std::initializer_list<Field<T>> fields, T& out) {
  return read_fields(object, std::span<const Field<T>>(fields.begin(), fields.size()), out);
}

// ---- readers for the common member kinds

template <typename T>
Field<T> text(std::string_view key, std::string T::*member) {
  return {key, [member](const Json& value, T& out) {
            if (!value.is_string()) return false;
            out.*member = value.get_ref<const std::string&>();
            return true;
          }};
}

template <typename T, typename N>
Field<T> whole(std::string_view key, N T::*member) {
  return {key, [member](const Json& value, T& out) {
            const auto n = non_negative_integer(value);
            if (!n || *n > std::uint64_t{static_cast<N>(-1)}) return false;
            out.*member = static_cast<N>(*n);
            return true;
          }};
}

// A member read by a function of its own: bool read(const Json&, M&).
template <typename T, typename M, typename Read>
Field<T> member(std::string_view key, M T::*target, Read read) {
  return {key, [target, read](const Json& value, T& out) { return read(value, out.*target); }};
}

}  // namespace vorlune::json
