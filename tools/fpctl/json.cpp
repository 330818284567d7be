/*
 * Builds JSON by appending text: the typed methods turn their value into JSON and hand it to raw,
 * which adds the separating comma and, in an object, the key; str() puts the outer brackets around
 * the body. The finished text goes through WriteJson to the target that JsonTarget took from the
 * arguments.
 */
#include "tools/fpctl/json.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace fpctl {

namespace {
// The key is escaped here but json is taken as it stands, and a repeated key is simply appended
// again.
void Append(std::string& body, std::string_view key, std::string_view json) {
  if (!body.empty()) body += ',';
  body += JsonString(key);
  body += ':';
  body += json;
}
}  // namespace

std::string JsonString(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(JsonEscape(std::string(text))).push_back('"');
  return quoted;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  return raw(key, JsonString(value));
}

JsonObject& JsonObject::real(std::string_view key, double value, int decimals) {
  if (!std::isfinite(value)) return null(key);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return raw(key, text);
}

JsonObject& JsonObject::flag(std::string_view key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::null(std::string_view key) {
  return raw(key, "null");
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  Append(body_, key, json);
  return *this;
}

JsonArray& JsonArray::text(std::string_view value) {
  return raw(JsonString(value));
}

JsonArray& JsonArray::raw(std::string_view json) {
  if (!body_.empty()) body_ += ',';
  body_ += json;
  return *this;
}

std::optional<std::string> JsonTarget(const Args& args) {
  auto value = args.get("json");
  if (!value) return std::nullopt;
  if (value->empty()) return std::string("-");
  return value;
}

bool WriteJson(const std::string& target, const std::string& json, std::string& error) {
  if (target == "-") {
    std::printf("%s\n", json.c_str());
    std::fflush(stdout);
    return true;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << json << '\n';
  // Closed before the test, so that an error in writing out the last buffered bytes is noticed
  // too.
  out.close();
  if (!out) {
    error = "cannot write " + target;
    return false;
  }
  return true;
}

}  // namespace fpctl
