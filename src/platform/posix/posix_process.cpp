#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace morvik {

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the child gets none of our open files
  if (!working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // A session of its own: the program outlives the launcher and its terminal.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // A bare name ("wine") is looked up on PATH; a path is started as it is.
  const bool bare = storage.front().find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, storage.front().c_str(), &actions, &attributes, argv.data(), environ)
                      : ::posix_spawn(&pid, storage.front().c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  try {
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);  // reap it whenever it ends
    }).detach();
  } catch (const std::system_error&) {  // no thread to spare: the child is reaped when we exit
  }
  return {};
}

long current_process_id() { return static_cast<long>(::getpid()); }

ExeInvocation exe_invocation(const Environment& env, const std::filesystem::path& exe, std::vector<std::string> args) {
  const auto runner = env.get("MORVIK_EXE_RUNNER");
  if (!runner || runner->empty()) return ExeInvocation{exe, std::move(args)};
  args.insert(args.begin(), exe.string());
  return ExeInvocation{*runner, std::move(args)};
}

}  // namespace morvik
