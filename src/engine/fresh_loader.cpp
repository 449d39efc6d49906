#include "engine/fresh_loader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/filepath.h"

namespace tavik::engine {

namespace {

using Tree = std::shared_ptr<const ast::Program>;

// A remembered tree and the count of changes noticed when it was loaded. The pointer shares
// ownership with a holder made on this thread, so that handing it to a run and dropping it
// again touches no count that other threads' runs touch too.
struct Remembered {
  Tree tree;
  uint64_t generation = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One thread's trees, of one loader at a time.
struct ThreadTrees {
  uint64_t loader = 0;
  std::unordered_map<std::string, Remembered, StringHash, std::equal_to<>> by_path;
};

thread_local ThreadTrees trees;
std::atomic<uint64_t> next_loader_id = 1;

constexpr uint32_t kDirEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ONLYDIR;
// On the file itself as well: a watch follows a symbolic link to the file it names.
constexpr uint32_t kFileEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF;

// What a watch descriptor stands for: a directory (and the names in it that were loaded) or a
// loaded file.
struct WatchTarget {
  bool dir = false;
  std::unordered_set<std::string> names;
};

}  // namespace

struct FreshLoader::Watches {
  std::mutex mu;                          // guards the fields below
  std::unordered_set<std::string> paths;  // absolute paths of the loaded files, once each
  std::unordered_map<int, WatchTarget> targets;
  std::condition_variable changed;  // the count of changes moved on (for tests)
};

FreshLoader::FreshLoader(cache::Cache& cache)
    : cache_(cache), id_(next_loader_id.fetch_add(1)), watches_(std::make_unique<Watches>()) {}

void FreshLoader::StartWatching() {
  std::call_once(start_, [this] {
    inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify_.valid() || !wake_.valid()) return;
    try {
      reader_ = std::thread([this] { ReadNotices(); });
    } catch (const std::system_error&) {
      return;
    }
    watching_ = true;
  });
}

FreshLoader::~FreshLoader() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
}

base::Result<Tree> FreshLoader::Load(std::string_view path) {
  if (!watching_.load(std::memory_order_relaxed)) {
    std::thread::id none{};
    const std::thread::id self = std::this_thread::get_id();
    // The first served load asks the cache, so that the first answer does not wait for the
    // reader's thread; the next one starts the notices.
    if (!first_loader_.compare_exchange_strong(none, self) && none != self &&
        served_before_.exchange(true)) {
      StartWatching();
    }
    if (!watching_.load()) return cache_.Load(path);
  }
  ThreadTrees& mine = trees;
  if (mine.loader != id_) {
    mine.by_path.clear();
    mine.loader = id_;
  }
  auto it = mine.by_path.find(path);
  if (it != mine.by_path.end() &&
      it->second.generation == generation_.load(std::memory_order_acquire)) {
    return it->second.tree;
  }
  // Watched before the count below is read, so that a change after that read is noticed; again
  // after every change, since a link may now name another file.
  Watch(path);
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  auto loaded = cache_.Load(path);
  if (!loaded.ok()) return loaded;
  auto hold = std::make_shared<Tree>(*loaded);
  Tree tree(hold, hold->get());
  if (it == mine.by_path.end()) it = mine.by_path.emplace(std::string(path), Remembered{}).first;
  it->second = Remembered{tree, generation};
  return tree;
}

void FreshLoader::Watch(std::string_view path) {
  auto abs = base::AbsPath(path);
  if (!abs.ok()) return;  // the cache's load reports it
  std::lock_guard lock(watches_->mu);
  if (watches_->paths.insert(*abs).second) {
    const std::string dir = base::DirName(*abs);
    const int dir_wd = inotify_add_watch(inotify_.get(), dir.c_str(), kDirEvents);
    if (dir_wd < 0) {
      watching_ = false;  // out of watches: every load asks the cache from now on
      return;
    }
    WatchTarget& d = watches_->targets[dir_wd];
    d.dir = true;
    d.names.insert(base::BaseName(*abs));
  }
  // A missing file is the cache's error to report; it gets no watch of its own. The same file
  // watched again keeps its descriptor.
  const int file_wd = inotify_add_watch(inotify_.get(), abs->c_str(), kFileEvents);
  if (file_wd >= 0) watches_->targets.try_emplace(file_wd);
}

void FreshLoader::ReadNotices() {
  Watches& state = *watches_;
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    bool changed = false;
    while (true) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(state.mu);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          changed = true;
          continue;
        }
        auto target = state.targets.find(ev->wd);
        if (target == state.targets.end()) continue;
        // In a directory, only the loaded names count (a log written beside the script does
        // not); the directory itself moving or going away does.
        if (!target->second.dir || ev->len == 0 || target->second.names.count(ev->name) != 0) {
          changed = true;
        }
      }
    }
    if (changed) {
      generation_.fetch_add(1, std::memory_order_release);
      { std::lock_guard lock(state.mu); }
      state.changed.notify_all();
    }
  }
  // No more notices: no tree may be trusted without a look from now on.
  watching_ = false;
}

bool FreshLoader::WaitPast(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(watches_->mu);
  return watches_->changed.wait_for(lock, timeout, [&] { return generation_.load() > seen; });
}

}  // namespace tavik::engine
