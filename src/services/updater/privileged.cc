#include "services/updater/privileged.h"

#include <sys/syscall.h>

#include "platform/process.h"

namespace folian::updater {

// The new copy may lie on another file system (the system's temporary folder),
// where neither the exchange nor a move is a rename: a move would copy into the
// install location itself, and a kill during it would leave a part there. So it
// is copied first to a sibling of the install location, and that sibling is
// swapped in. The exchange goes through perl's syscall (perl-base is part of
// every Debian system; coreutils' mv has no exchange before 9.5), with the
// call's number handed in by the host, which knows its own architecture's.
const char* const kPrivilegedSwapScript =
    "set -u\n"
    "dest=$1 new=$2 old=$3 nr=$4\n"
    "inc=$dest.incoming.$$\n"
    "if [ -e \"$old\" ] || [ -L \"$old\" ] || [ -e \"$inc\" ] || [ -L \"$inc\" ]; then exit 1; fi\n"
    "if ! cp -a -- \"$new\" \"$inc\"; then\n"
    "  rm -rf -- \"$inc\"\n"
    "  exit 1\n"
    "fi\n"
    "rm -rf -- \"$new\"\n"
    "if [ -e \"$dest\" ] || [ -L \"$dest\" ]; then\n"
    "  if perl -e 'exit(syscall($ARGV[0] + 0, -100, $ARGV[1], -100, $ARGV[2], 2) == 0 ? 0 : 1)' \\\n"
    "      -- \"$nr\" \"$inc\" \"$dest\" 2>/dev/null; then\n"
    "    rm -rf -- \"$inc\"\n"
    "    exit 0\n"
    "  fi\n"
    "  if ! mv -T -- \"$dest\" \"$old\"; then\n"
    "    rm -rf -- \"$inc\"\n"
    "    exit 1\n"
    "  fi\n"
    "fi\n"
    "if mv -T -- \"$inc\" \"$dest\"; then\n"
    "  rm -rf -- \"$old\"\n"
    "  exit 0\n"
    "fi\n"
    "rm -rf -- \"$inc\"\n"
    "if [ -e \"$old\" ] || [ -L \"$old\" ]; then\n"
    "  rm -rf -- \"$dest\"\n"
    "  mv -T -- \"$old\" \"$dest\"\n"
    "fi\n"
    "exit 1\n";

std::vector<std::string> privileged_swap_command(const std::filesystem::path& install_location,
                                                 const std::filesystem::path& new_bundle,
                                                 const std::filesystem::path& old_bundle_aside) {
  return {"/bin/sh", "-c", kPrivilegedSwapScript, "folian-update-swap", install_location.string(),
          new_bundle.string(), old_bundle_aside.string(), std::to_string(SYS_renameat2)};
}

// argv[0] is run as the path it is. Like every child the host starts, pkexec
// starts with every signal at its default action and none blocked, not with
// whatever the host ignores and the calling thread blocks.
Result<void> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("no program to run");
  platform::ChildProgram child;
  child.program = argv[0];
  child.argv = argv;
  auto pid = platform::start_program(child);
  if (!pid.ok()) return error(pid.error().text());
  auto end = platform::reap(pid.value());
  if (!end.ok()) return error(end.error().text());
  if (end->code() != 0) return error("the command failed");
  return success();
}

Result<void> PkexecRunner::run(const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  full.reserve(argv.size() + 1);
  full.push_back(pkexec_);
  full.insert(full.end(), argv.begin(), argv.end());
  return run_and_wait(full);
}

}  // namespace folian::updater
