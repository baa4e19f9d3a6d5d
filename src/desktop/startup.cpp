/*
 * Dispatches the program's start by command-line flags: update helper, diagnostics report, or
 * normal start. The normal start first assembles the app configuration on a pthread with a chosen
 * stack size. The calling thread waits for that job and gets back its `Status`, with exceptions
 * caught inside it.
 */
#include "desktop/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>

#include "base/files.h"
#include "base/unique_fd.h"
#include "desktop/config.h"
#include "desktop/page_script.h"
#include "desktop/sentences.h"

namespace kilu::desktop {
namespace {

// Created or truncated and written in place: the path is the caller's (it may be a FIFO or
// /dev/stdout), so no temporary file is renamed over it. Returns 0 or the errno value.
int write_report_file(const std::filesystem::path& path, std::string_view text) {
  // Mode 0666 is further limited by the process umask; O_CLOEXEC keeps the descriptor out of child
  // processes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno;
  // Short writes are resumed. For example, 10 bytes with `write` returning 6 leave 4 for the next
  // pass. An EINTR retries the same bytes.
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The close's result is the final answer, so a failure reported only at close still counts as
  // not written.
  return fd.close();
}

class ThreadAttributes {
 public:
  // `ok_` records whether init succeeded, so the destructor only destroys attributes that were
  // initialised.
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_;
};

struct StackJob {
  // Points at the caller's function, which stays alive because `run_with_stack` joins before
  // returning.
  const std::function<Status()>* work;
  Status result;
};

void* run_stack_job(void* argument) {
  auto* job = static_cast<StackJob*>(argument);
  // Exceptions must not leave the pthread start routine, so each is turned into kStartFailed, with
  // the exception text when there is one.
  try {
    job->result = (*job->work)();
  } catch (const std::exception& e) {
    job->result = error_with_detail(sentences::kStartFailed, e.what());
  } catch (...) {
    job->result = Error(std::string(sentences::kStartFailed));
  }
  return nullptr;
}

}  // namespace

StartMode scan_start_mode(std::span<const std::string> args) {
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // Checked first, so `--apply-update` wins when both flags are given.
  if (has("--apply-update")) return StartMode::update_helper;
  if (has("--diagnostics")) return StartMode::diagnostics;
  return StartMode::normal;
}

std::optional<std::string> diagnostics_output_path(std::span<const std::string> args) {
  auto found = std::find(args.begin(), args.end(), "--output");
  // `--output` as the last argument has no value and falls back to standard output.
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return *std::next(found);
}

int run_diagnostics(const Json& report, const std::optional<std::filesystem::path>& output, std::ostream& out,
                    std::ostream& err) {
  const std::string text = dump_json_indented(report, 2);
  if (output) {
    if (const int error = write_report_file(*output, text); error != 0) {
      err << sentences::kReportNotWritten << ": " << system_error_text(error) << '\n';
      return kFatalStartExitCode;
    }
    return 0;
  }
  out << text << '\n';
  out.flush();
  // A stream gives no errno, so a failed write or flush is reported as EIO.
  if (!out) {
    err << sentences::kReportNotWritten << ": " << system_error_text(EIO) << '\n';
    return kFatalStartExitCode;
  }
  return 0;
}

Status run_with_stack(std::size_t stack_bytes, const std::function<Status()>& work) {
  ThreadAttributes attributes;
  // `pthread_attr_init` failing is reported as ENOMEM.
  if (!attributes.ok()) return error_with_detail(sentences::kStartFailed, system_error_text(ENOMEM));
  if (const int rc = pthread_attr_setstacksize(attributes.get(), stack_bytes); rc != 0) {
    return error_with_detail(sentences::kStartFailed, system_error_text(rc));
  }
  StackJob job{&work, {}};
  pthread_t thread;
  if (const int rc = pthread_create(&thread, attributes.get(), &run_stack_job, &job); rc != 0) {
    return error_with_detail(sentences::kStartFailed, system_error_text(rc));
  }
  // The join's own result is not checked; `job` lives on this stack, so the join must happen
  // before returning it.
  pthread_join(thread, nullptr);
  return job.result;
}

bool has_media_diagnostics(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--media-diagnostics") != args.end();
}

int app_main(std::span<const std::string> args, const StartHooks& hooks) {
  // `read_settings` may be empty; the other hooks are called without a check.
  if (hooks.read_settings) hooks.read_settings();
  switch (scan_start_mode(args)) {
    case StartMode::update_helper:
      return hooks.update_helper(args);
    case StartMode::diagnostics: {
      std::optional<std::filesystem::path> output;
      if (auto path = diagnostics_output_path(args)) output = *path;
      return run_diagnostics(hooks.hardware_report(), output, std::cout, std::cerr);
    }
    case StartMode::normal:
      break;
  }

  // The page script is built on this thread, before the configuration job.
  std::string page_script = build_page_script();
  const Status assembled = run_with_stack(kConfigThreadStackBytes, [] {
    auto config = assemble_app_config();
    if (!config) return Status(config.error());
    (void)app_config();
    return ok_status();
  });
  if (!assembled) {
    std::cerr << assembled.message() << '\n';
    return kFatalStartExitCode;
  }
  return hooks.normal_start({std::move(page_script), has_media_diagnostics(args)});
}

}  // namespace kilu::desktop
