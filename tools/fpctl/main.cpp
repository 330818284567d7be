// fpctl: the command-line tool of the fingerprint stack. Each command lives in its own
// cmd_*.cpp and registers itself; this file only dispatches.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"

namespace {
void PrintOverview() {
  std::printf("usage: fpctl COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& [name, command] : fpctl::Commands()) {
    std::printf("  %-10s %s\n", name.c_str(), command.summary.c_str());
  }
  std::printf("\n'fpctl help COMMAND' or 'fpctl COMMAND --help' shows a command's options.\n");
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    if (args.size() >= 2) {
      auto it = fpctl::Commands().find(args[1]);
      if (it == fpctl::Commands().end()) {
        std::fprintf(stderr, "fpctl: unknown command '%s'\n", args[1].c_str());
        return 2;
      }
      std::printf("%s\n", it->second.usage.c_str());
      return 0;
    }
    PrintOverview();
    return args.empty() ? 2 : 0;
  }
  auto it = fpctl::Commands().find(args[0]);
  if (it == fpctl::Commands().end()) {
    std::fprintf(stderr, "fpctl: unknown command '%s' (see 'fpctl help')\n", args[0].c_str());
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto& a : rest) {
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", it->second.usage.c_str());
      return 0;
    }
  }
  return it->second.run(std::move(rest));
}
