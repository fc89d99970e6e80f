// The `main` of a helper program that tests drive by command name:
//
//   some_helper COMMAND [ARGUMENTS...]
//
// A table names each command, how many arguments it takes after its name and
// what runs it. A missing command, one the table does not name, or one given
// too few or too many arguments is a usage error: a line on stderr and exit
// code 2, which the tests read as "the helper was called wrongly" rather than
// as a failure of what it tests.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace command_dispatch {

using Arguments = std::vector<std::string>;

inline constexpr int kUsageExitCode = 2;
inline constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

struct Command {
  std::string_view name;
  size_t fewest = 0;  // arguments after the name
  size_t most = 0;
  std::function<int(const Arguments& arguments)> run;
};

// `args` as the process got them (the program's own name first). `usage` is
// written when no command is given; `unknown` turns a command name that
// matches no entry into the line written for it.
inline int dispatch(const Arguments& args, std::initializer_list<Command> commands, std::string_view usage,
                    const std::function<std::string(const std::string& name)>& unknown) {
  if (args.size() < 2) {
    brevora::write_stderr_line(std::string(usage));
    return kUsageExitCode;
  }
  const Arguments rest(args.begin() + 2, args.end());
  for (const Command& command : commands) {
    if (command.name == args[1] && rest.size() >= command.fewest && rest.size() <= command.most)
      return command.run(rest);
  }
  brevora::write_stderr_line(unknown(args[1]));
  return kUsageExitCode;
}

// The same, with one line for every usage error.
inline int dispatch(const Arguments& args, std::initializer_list<Command> commands, std::string_view usage) {
  return dispatch(args, commands, usage, [usage](const std::string&) { return std::string(usage); });
}

}  // namespace command_dispatch
