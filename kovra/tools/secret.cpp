// Reading secrets without echo and without the command line.
#include "kovra/tools/secret.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "crypto/secure.h"

namespace kovra::tools {
namespace {

using tavik::base::Errorf;

// The first line of a file, at most 4 KiB, without its line end.
Outcome<std::string> FirstLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("reading the secret from %s: %s", path, std::strerror(errno));
  std::string s(4096, '\0');
  size_t got = 0;
  while (got < s.size()) {
    const ssize_t n = ::read(fd, s.data() + got, s.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  s.resize(got);
  if (const size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.empty()) return Errorf("reading the secret from %s: the file's first line is empty", path);
  return s;
}

}  // namespace

void Wipe(std::string& s) {
  tavik::crypto::Wipe(std::span<char>(s));
  s.clear();
}

// Whether `c` is the terminal's key `cc` (a key may be switched off).
bool Is(unsigned char c, cc_t cc) { return cc != _POSIX_VDISABLE && c == cc; }

// Drops the last character typed (a whole UTF-8 sequence).
void EraseLast(std::string& line) {
  while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xc0) == 0x80) {
    line.pop_back();
  }
  if (!line.empty()) line.pop_back();
}

Outcome<std::string> PromptHidden(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error("no terminal");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios old{};
  const bool tty = ::tcgetattr(fd, &old) == 0;
  if (!tty) return Error("no terminal");
  // Keys are read one at a time with no echo and no signals from the keyboard: an interrupt is
  // then a key like any other, seen here whatever the program does with SIGINT, and the
  // terminal is set back before the program stops.
  termios quiet = old;
  quiet.c_lflag &= ~tcflag_t(ECHO | ICANON | ISIG);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // Echo goes off before the prompt shows, so nothing typed after it is ever echoed or lost.
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Errorf("terminal: %s", std::strerror(errno));
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  enum { kReading, kEnded, kClosed, kInterrupted } how = kReading;
  while (how == kReading) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      how = kClosed;
    } else if (c == '\n' || c == '\r') {
      how = kEnded;
    } else if (Is(c, old.c_cc[VINTR]) || Is(c, old.c_cc[VQUIT])) {
      how = kInterrupted;
    } else if (Is(c, old.c_cc[VEOF])) {
      if (line.empty()) how = kClosed;
    } else if (Is(c, old.c_cc[VERASE]) || c == 0x7f || c == '\b') {
      EraseLast(line);
    } else if (Is(c, old.c_cc[VKILL])) {
      Wipe(line);
    } else if (Is(c, old.c_cc[VSUSP])) {
      // Stopping with echo off would leave the shell that resumes without it.
    } else if (line.size() < 4096) {
      line.push_back(static_cast<char>(c));
    }
  }
  (void)!::write(fd, how == kInterrupted ? "^C\n" : "\n", how == kInterrupted ? 3 : 1);
  (void)::tcsetattr(fd, TCSANOW, &old);
  if (how == kInterrupted) {
    Wipe(line);
    // What Ctrl-C would have done, now that the terminal is whole again: end the program, or
    // reach the handler that it set; the error is for a program that ignores the signal.
    ::raise(SIGINT);
    return Error("interrupted");
  }
  if (how == kClosed && line.empty()) return Error("no answer from the terminal");
  return line;
}

Outcome<std::string> ReadSecret(const SecretSource& src) {
  if (!src.file.empty()) return FirstLine(src.file);
  if (!src.env.empty()) {
    if (const char* v = std::getenv(src.env.c_str()); v != nullptr && *v != '\0') {
      return std::string(v);
    }
  }
  auto first = PromptHidden(src.prompt);
  if (!first && first.error().Message() == "interrupted") return first.error();
  if (!first) {
    std::string how = "no terminal to ask for the secret";
    if (!src.flag.empty()) how += "; pass " + src.flag + " FILE";
    if (!src.env.empty()) how += (src.flag.empty() ? "; set " : " or set ") + src.env;
    return Error(how);
  }
  if (src.confirm) {
    auto again = PromptHidden("again: ");
    if (!again) return again.error();
    if (*again != *first) {
      Wipe(*again);
      Wipe(*first);
      return Error("the two entries differ");
    }
    Wipe(*again);
  }
  return first;
}

}  // namespace kovra::tools
