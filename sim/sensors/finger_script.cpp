/*
 * Keeps a timeline of one finger being placed, swapped or lifted, and answers what rests on the
 * sensor at a given time. The building calls all go through Add, which keeps the events sorted by
 * time; At and NextChange rely on that order to stop early. Parse builds a script from text
 * through the same calls, and ToString writes the notation Parse reads.
 */
#include "sim/sensors/finger_script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace sim {

// Of events at the same time, the one added last goes last, and so decides the state At reports
// for that moment.
FingerScript& FingerScript::Add(FingerEvent e) {
  auto pos =
      std::upper_bound(events_.begin(), events_.end(), e.at, [](Millis t, const FingerEvent& x) { return t < x.at; });
  events_.insert(pos, e);
  return *this;
}

FingerScript& FingerScript::Place(Millis at, int finger, int impression) {
  return Add({at, true, finger, impression, false});
}

FingerScript& FingerScript::PlaceFake(Millis at, int finger, int impression, SpoofMaterial material) {
  return Add({at, true, finger, impression, true, material});
}

FingerScript& FingerScript::Lift(Millis at) {
  return Add({at, false, 0, 0, false});
}

// The finger is on from `at` up to, but not including, at + duration. A lift ends whatever touch
// is on then: touches of 0 to 1000 and 500 to 2000 both end at 1000.
FingerScript& FingerScript::Touch(Millis at, Millis duration, int finger, int impression) {
  Place(at, finger, impression);
  return Lift(at + duration);
}

// Replays the events up to and including t. Repeating the current touch is skipped so that `since`
// keeps the moment it really began; another finger, impression or material starts a new touch even
// without a lift.
FingerState FingerScript::At(Millis t) const {
  FingerState s;
  for (const auto& e : events_) {
    if (e.at > t) break;
    bool changed = e.placed != s.present || (e.placed && (e.finger != s.finger || e.impression != s.impression ||
                                                          e.fake != s.fake || (e.fake && e.material != s.material)));
    if (!changed) continue;
    s.present = e.placed;
    s.finger = e.placed ? e.finger : 0;
    s.impression = e.placed ? e.impression : 0;
    s.fake = e.placed && e.fake;
    // Reset for real fingers, so that a leftover material cannot make two equal touches look
    // different.
    s.material = s.fake ? e.material : SpoofMaterial::Gelatine;
    s.since = e.at;
  }
  return s;
}

// Reports the next event strictly after t, even one that leaves the state unchanged, so callers
// must compare `since` themselves.
std::optional<Millis> FingerScript::NextChange(Millis t) const {
  for (const auto& e : events_) {
    if (e.at > t) return e.at;
  }
  return std::nullopt;
}

FingerScript FingerScript::Shifted(Millis offset) const {
  FingerScript moved = *this;
  // One offset for all events keeps them sorted.
  for (auto& e : moved.events_) e.at += offset;
  return moved;
}

namespace {

// A bare number means milliseconds: "250" and "250ms" are equal, and "1.5s" gives 1500. `out` is
// written only on success.
bool ParseTime(std::string_view text, Millis& out) {
  std::string s(text);
  double scale = 1.0;
  // Tested before the plain "s", which would otherwise match the end of "ms" as well.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0) {
    s.resize(s.size() - 2);
  } else if (!s.empty() && s.back() == 's') {
    s.pop_back();
    scale = 1000.0;
  }
  if (s.empty()) return false;
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  // std::stod stops at the first odd character and accepts "inf" and "nan", so both need a check
  // here. The upper bound keeps the rounded value well inside long long.
  if (used != s.size() || !std::isfinite(v) || v < 0 || v * scale > 1e12) return false;
  out = Millis(static_cast<long long>(std::llround(v * scale)));
  return true;
}

// The whole text must be a number of at least 1, so "0", "-1" and "2x" fail. `out` may have been
// overwritten even then.
bool ParseInt(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 1;
}

// Only materials listed here can be parsed; the error text in Parse names them by hand and has to
// follow any change.
constexpr SpoofMaterial kMaterials[] = {SpoofMaterial::Gelatine, SpoofMaterial::Silicone, SpoofMaterial::Latex,
                                        SpoofMaterial::Glue};

std::optional<SpoofMaterial> MaterialNamed(std::string_view name) {
  for (SpoofMaterial m : kMaterials)
    if (name == MaterialName(m)) return m;
  return std::nullopt;
}

}  // namespace

// Events are words separated by spaces, commas or semicolons, such as "place@1s:2/3; lift@1500ms",
// in any time order. Empty text gives an empty script, and the first bad word ends the parse.
std::optional<FingerScript> FingerScript::Parse(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& message) -> std::optional<FingerScript> {
    if (error != nullptr) *error = message;
    return std::nullopt;
  };
  FingerScript script;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ';' || text[i] == ',')) {
      ++i;
    }
    if (i >= text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ';' &&
           text[end] != ',') {
      ++end;
    }
    std::string_view word = text.substr(i, end - i);
    i = end;
    std::size_t atPos = word.find('@');
    if (atPos == std::string_view::npos) return fail("event '" + std::string(word) + "' has no @time");
    std::string_view kind = word.substr(0, atPos);
    std::string_view rest = word.substr(atPos + 1);
    std::string_view timeText = rest;
    std::string_view who;
    // Splits at the first colon only: "fake@2s:silicone:1/2" leaves "silicone:1/2" for the part
    // below.
    if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      timeText = rest.substr(0, colon);
      who = rest.substr(colon + 1);
    }
    Millis at{0};
    if (!ParseTime(timeText, at)) return fail("bad time '" + std::string(timeText) + "'");
    if (kind == "lift") {
      if (!who.empty()) return fail("lift takes no finger: '" + std::string(word) + "'");
      script.Lift(at);
      continue;
    }
    if (kind != "place" && kind != "fake") {
      return fail("unknown event '" + std::string(kind) + "' (place, fake or lift)");
    }
    int finger = 1;
    int impression = 1;
    SpoofMaterial material = SpoofMaterial::Gelatine;
    // A leading letter means a material, a digit a finger. Without a material the cast is
    // gelatine.
    if (kind == "fake" && !who.empty() && std::isalpha(static_cast<unsigned char>(who.front()))) {
      const std::size_t colon = who.find(':');
      const std::string_view name = who.substr(0, colon);
      const auto named = MaterialNamed(name);
      if (!named) {
        return fail("unknown cast material '" + std::string(name) + "' (gelatine, silicone, latex or glue)");
      }
      material = *named;
      who = colon == std::string_view::npos ? std::string_view() : who.substr(colon + 1);
      // "fake@1s:latex" is fine and means finger 1, impression 1, but a trailing colon promises a
      // finger that has to follow.
      if (colon != std::string_view::npos && who.empty()) return fail("no finger after '" + std::string(name) + ":'");
    }
    if (!who.empty()) {
      std::string_view f = who;
      std::string_view imp;
      if (std::size_t slash = who.find('/'); slash != std::string_view::npos) {
        f = who.substr(0, slash);
        imp = who.substr(slash + 1);
      }
      // The last condition catches "2/", where the slash is there but the impression is empty;
      // "/3" fails because the finger is empty.
      if (!ParseInt(f, finger) || (!imp.empty() && !ParseInt(imp, impression)) ||
          (imp.empty() && who.find('/') != std::string_view::npos)) {
        return fail("bad finger '" + std::string(who) + "' (FINGER or FINGER/IMPRESSION, from 1)");
      }
    }
    if (kind == "fake") {
      script.PlaceFake(at, finger, impression, material);
    } else {
      script.Place(at, finger, impression);
    }
  }
  return script;
}

std::string FingerScript::ToString() const {
  std::ostringstream out;
  bool first = true;
  for (const auto& e : events_) {
    if (!first) out << ' ';
    first = false;
    if (!e.placed) {
      out << "lift@" << e.at.count() << "ms";
    } else {
      out << (e.fake ? "fake@" : "place@") << e.at.count() << "ms:";
      // Gelatine is left out because Parse assumes it when no material is given.
      if (e.fake && e.material != SpoofMaterial::Gelatine) out << MaterialName(e.material) << ':';
      out << e.finger << '/' << e.impression;
    }
  }
  return out.str();
}

}  // namespace sim
