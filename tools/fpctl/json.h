// JSON output of the commands: one object or array built key by key (keys in snake_case),
// and the --json target, where "-" (or --json alone) means standard output.
//
//   fpctl::JsonObject j;
//   j.text("outcome", "match").number("score", 412).flag("turned", false);
//   return fpctl::EmitJson(kName, *target, j.str());
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fpctl/cli.h"

namespace fpctl {

class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonObject& number(std::string_view key, T value) {
    return raw(key, std::to_string(value));
  }
  // A real number with `decimals` digits after the point; not-a-number and infinities as null.
  JsonObject& real(std::string_view key, double value, int decimals = 3);
  JsonObject& flag(std::string_view key, bool value);
  JsonObject& null(std::string_view key);
  // A value that is JSON text already (a nested object or array).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

class JsonArray {
 public:
  JsonArray& text(std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonArray& number(T value) { return raw(std::to_string(value)); }
  JsonArray& raw(std::string_view json);
  std::string str() const { return "[" + body_ + "]"; }
  bool empty() const { return body_.empty(); }

 private:
  std::string body_;
};

// "\"text\"" with the escapes JSON needs.
std::string JsonString(std::string_view text);

// The --json target of a command: absent, "-" for standard output (also for a bare --json),
// or a file name.
std::optional<std::string> JsonTarget(const Args& args);
inline bool JsonToStdout(const std::optional<std::string>& target) {
  return target && *target == "-";
}
// Writes the JSON text and a newline to the target; false with a reason.
bool WriteJson(const std::string& target, const std::string& json, std::string& error);

}  // namespace fpctl
