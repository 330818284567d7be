// fpctl: the command-line tool of the fingerprint stack. Each command lives in its own
// cmd_*.cpp and registers itself; this file only dispatches, and catches what a command let
// escape so that no failure ends in an abort.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"

#ifndef FPCTL_VERSION
#define FPCTL_VERSION "unknown"
#endif

namespace {

void PrintOverview() {
  std::printf("usage: fpctl [--verbose] COMMAND [ARGS...]\n       fpctl --version\n\ncommands:\n");
  for (const auto& [name, command] : fpctl::Commands()) {
    std::printf("  %-10s %s\n", name.c_str(), command.summary.c_str());
  }
  std::printf(
      "\n'fpctl help COMMAND' or 'fpctl COMMAND --help' shows a command's options.\n"
      "--verbose (anywhere before a lone --) adds the platform's codes in hex beside the words.\n\n%s",
      fpctl::kExitCodeHelp);
}

// Takes --verbose out of the arguments (up to a lone "--").
std::vector<std::string> TakeVerbose(std::vector<std::string> args) {
  std::vector<std::string> rest;
  bool positional = false;
  for (auto& a : args) {
    if (a == "--") positional = true;
    if (!positional && (a == "--verbose" || a == "-v")) {
      fpctl::SetVerbose(true);
      continue;
    }
    rest.push_back(std::move(a));
  }
  return rest;
}

int Dispatch(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "--version") {
    std::printf("fpctl %s\n", FPCTL_VERSION);
    return fpctl::kExitOk;
  }
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    if (args.size() >= 2) {
      auto it = fpctl::Commands().find(args[1]);
      if (it == fpctl::Commands().end()) {
        std::fprintf(stderr, "fpctl: unknown command '%s'\n", fpctl::Printable(args[1]).c_str());
        return fpctl::kExitBadInput;
      }
      std::printf("%s\n", it->second.usage.c_str());
      return fpctl::kExitOk;
    }
    if (args.empty()) {
      std::fprintf(stderr, "usage: fpctl COMMAND [ARGS...] (see 'fpctl help')\n");
      return fpctl::kExitBadInput;
    }
    PrintOverview();
    return fpctl::kExitOk;
  }
  auto it = fpctl::Commands().find(args[0]);
  if (it == fpctl::Commands().end()) {
    std::fprintf(stderr, "fpctl: unknown command '%s' (see 'fpctl help')\n", fpctl::Printable(args[0]).c_str());
    return fpctl::kExitBadInput;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto& a : rest) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", it->second.usage.c_str());
      return fpctl::kExitOk;
    }
  }
  return it->second.run(std::move(rest));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  args = TakeVerbose(std::move(args));
  const std::string command = args.empty() ? "" : fpctl::Printable(args[0]);
  // The last resort: a command reports its own failures; whatever it let escape still ends
  // in one line and an exit code instead of an abort.
  try {
    return Dispatch(std::move(args));
  } catch (const std::bad_alloc&) {
    return fpctl::Fail(command, fpctl::kExitDeviceError, "out of memory");
  } catch (const std::filesystem::filesystem_error& e) {
    return fpctl::Fail(command, fpctl::kExitDeviceError, fpctl::Printable(e.what()));
  } catch (const std::exception& e) {
    return fpctl::Fail(command, fpctl::kExitInternal, std::string("unexpected error: ") + fpctl::Printable(e.what()));
  } catch (...) {
    return fpctl::Fail(command, fpctl::kExitInternal, "unexpected error");
  }
}
