// A child process whose standard input and output are pipes it holds the other ends of, for
// running the console methods against real streams without touching the test's own. The child
// writes a transcript of what it saw; the test compares it with what it expects.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace zkt::test {

class ConsoleChild {
 public:
  // Adds bytes to the child's standard input.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(inWrite_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }
  // Ends the child's standard input.
  void endInput() {
    if (inWrite_ >= 0) close(inWrite_);
    inWrite_ = -1;
  }
  // What has reached the child's standard output descriptor so far, without waiting.
  std::string output() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(outRead_, chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
    return out;
  }
  void log(const std::string &line) { transcript_ += line + "\n"; }

  // Runs `body` in a child and gives back its transcript, with a last line about the ledger.
  static std::string Run(zkthost::Host &host, const std::function<void(ConsoleChild &)> &body) {
    fflush(stdout);
    fflush(stderr);
    int result[2];
    if (pipe(result) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
      close(result[0]);
      alarm(20);  // a child that waits for input that never comes is ended
      ConsoleChild child;
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) _exit(2);
      dup2(in[0], STDIN_FILENO);
      close(in[0]);
      child.inWrite_ = in[1];
      dup2(out[1], STDOUT_FILENO);
      close(out[1]);
      child.outRead_ = out[0];
      fcntl(child.outRead_, F_SETFL, O_NONBLOCK);
      clearerr(stdin);
      body(child);
      fflush(stdout);
      const bool balanced = host.leaks().empty() && host.faults().empty();
      child.log(balanced ? "ledger balanced" : "ledger:\n" + host.ledgerReport());
      std::string_view text = child.transcript_;
      while (!text.empty()) {
        const ssize_t n = write(result[1], text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(size_t(n));
      }
      _exit(0);
    }
    close(result[1]);
    std::string transcript;
    char chunk[4096];
    ssize_t n;
    while ((n = read(result[0], chunk, sizeof chunk)) > 0) transcript.append(chunk, size_t(n));
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      transcript += "child ended abnormally: status " + std::to_string(status) + "\n";
    return transcript;
  }

 private:
  int inWrite_ = -1;
  int outRead_ = -1;
  std::string transcript_;
};

}  // namespace zkt::test
