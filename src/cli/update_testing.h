/*
 * Plays the publishing side of an update inside the test process: MakeArchive packs entries in
 * memory, ManifestJson describes them, and ReleaseServer hands both out over a real socket. Two
 * threads meet in the server: the test's thread stores replies with Serve and reads the log with
 * Requests, while the server's thread looks replies up and logs each target, all under one mutex.
 * ReadFile, WriteFile and FakeBinary make and inspect the installed program.
 */
#pragma once
// Test helpers of the updater: a release server on loopback, archive writers and temp dirs.

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testing.h"

namespace tavik::cli::testing {

// The manifest address of the latest release for this platform.
inline constexpr std::string_view kLatest =
    "/v1/products/tavikdil/versions/latest?os=linux&arch=amd64";

using TempDir = tavik::base::test::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data, bool executable = false) {
  {
    // The inner block closes the stream before the mode is set. The bytes are then on file, and
    // Linux would refuse to run a program that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  if (executable) {
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
}

// A released executable: a shell script that answers `version` with `answer`.
inline std::string FakeBinary(std::string_view answer, int exit_code = 0) {
  // Prints the answer whatever its arguments are. The answer sits in single quotes, so it must not
  // contain one.
  return "#!/bin/sh\necho '" + std::string(answer) + "'\nexit " + std::to_string(exit_code) + "\n";
}

struct ArchiveEntry {
  std::string path;
  // File bytes for AE_IFREG and the link's target for AE_IFLNK; other types ignore it.
  std::string content;
  unsigned int type = AE_IFREG;
};

// Writes a zip (format "zip") or a gzip-compressed tar (format "tar.gz") into memory.
inline std::string MakeArchive(std::string_view format, const std::vector<ArchiveEntry>& entries) {
  // Declared before the writer so that it is destroyed after it, as the writer holds its address.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (format == "zip") {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  // libarchive passes each finished block to this callback with &out as user data; returning n
  // reports the whole block as taken.
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.content.c_str());
    // The size belongs to the header and must be set before it is written. Entries other than
    // regular files carry no data, hence 0.
    archive_entry_set_size(entry.get(),
                           e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a.get(), entry.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing flushes the compressor and writes the archive's end into out, so it must come before
  // the return; the writer's deleter would run too late.
  archive_write_close(a.get());
  return out;
}

// One artifact line of a published manifest.
struct Artifact {
  // Release::Publish fills the first four members by position, so their order matters.
  std::string file;
  std::string sha256;
  std::string url;
  int64_t size = 0;
  std::string os = "linux";
  std::string arch = "amd64";
};

// A manifest body as the release API sends it (texts inserted as they are).
inline std::string ManifestJson(std::string_view version, const std::vector<Artifact>& artifacts,
                                std::string_view channel = "stable",
                                std::string_view released_at = "2024-05-01T10:00:00Z") {
  std::string out = "{\"version\":\"" + std::string(version) + "\",\"channel\":\"" +
                    std::string(channel) + "\",\"released_at\":\"" + std::string(released_at) +
                    "\",\"artifacts\":[";
  // An empty list gives "artifacts":[], a valid manifest with nothing to install.
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const Artifact& a = artifacts[i];
    if (i > 0) out += ",";
    out += "{\"os\":\"" + a.os + "\",\"arch\":\"" + a.arch + "\",\"file\":\"" + a.file +
           "\",\"size\":" + std::to_string(a.size) + ",\"sha256\":\"" + a.sha256 + "\",\"url\":\"" +
           a.url + "\"}";
  }
  return out + "]}";
}

// A tiny HTTP/1.1 server on 127.0.0.1 answering fixed replies by request target, one
// connection at a time, on its own thread.
class ReleaseServer {
 public:
  struct Reply {
    // The defaults and the implicit conversion let tests write {200, body} or {302, "", "/blob"}.
    // SIZE_MAX means that the body is sent whole.
    Reply(int status = 200, std::string body = "", std::string location = "",
          size_t cut_after = SIZE_MAX)
        : status(status),
          body(std::move(body)),
          location(std::move(location)),
          cut_after(cut_after) {}
    int status;
    std::string body;
    std::string location;  // sent as Location when not empty
    size_t cut_after;      // send only this many body bytes, then close
  };

  ReleaseServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one and getsockname reads it back; servers
    // of parallel tests do not collide. The socket listens before the constructor returns, so a
    // client can connect at once.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      throw std::runtime_error("release server");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Loop uses the socket and the pipe from its first step.
    thread_ = std::thread([this] { Loop(); });
  }
  // The running thread holds `this`, so the object must stay where it is.
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer() {
    ::close(stop_pipe_[1]);
    // Closing the write end above makes poll report a hang-up on the read end, which ends Loop.
    // The remaining descriptors are closed after the join, since Loop uses them until then.
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(listen_fd_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers GET `target` (path and query as sent) with `reply`; anything else gets 404.
  void Serve(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy, in order of arrival, because the server thread may append as soon as the
    // lock is released.
    return requests_;
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      // A negative result, such as an interrupting signal, leads to another wait. The timeout of
      // -1 waits without limit.
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested before the listener, so a stop wins over a waiting connection. Any event counts,
      // because a closed pipe reports a hang-up and not data.
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Handle(conn);
      ::close(conn);
    }
  }

  void Handle(int conn) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers, which may arrive in several pieces; the
    // size test stops endless headers.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    // In "GET /blob HTTP/1.1" the spaces are at 3 and 9, so 5 characters from position 4 give
    // "/blob".
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply(404);
    {
      // The target is logged before the answer goes out, so a client that has its reply already
      // finds the request in the log. The reply is copied, which lets the sending below run
      // without the lock.
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
    }
    // Content-Length states the full body even when cut_after sends less: 100 bytes cut after 10
    // look to the client like a broken transfer.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                       " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    const std::string data =
        head + reply.body.substr(0, std::min(reply.cut_after, reply.body.size()));
    for (size_t sent = 0; sent < data.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error; without it SIGPIPE would end the test process.
      const ssize_t n = ::send(conn, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client may stop reading early
      sent += static_cast<size_t>(n);
    }
    ::shutdown(conn, SHUT_WR);
  }

  int listen_fd_ = -1;
  // Nothing is written to the pipe; closing its write end is the whole signal.
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  // Guards replies_ and requests_. The descriptors and the port need no lock, as they are set
  // before the thread starts.
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tavik::cli::testing
