// Folding the log into the data files: a checkpoint that readers do not wait for.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "kovra/storage/le.h"
#include "kovra/storage/store.h"
#include "kovra/storage/tx.h"

namespace kovra::storage {

namespace {

// What writers append while a fold writes is folded again with writers going on (up to the
// store's fold_passes_) until less than this arrived during a pass; the rest is folded while
// flushes wait, and only when something arrived since the last pass.
constexpr size_t kHoldPages = 16;

}  // namespace

Status Store::Checkpoint() {
  std::unique_lock lock(mu_);
  SettleLocked(lock);
  fold_cv_.wait(lock, [&] { return !folding_ && fold_holds_ == 0; });
  return Fold(lock);
}

Result<std::unique_ptr<Store::FoldHold>> Store::CheckpointAndHold(
    const std::function<Status()>& at_hold) {
  std::unique_lock lock(mu_);
  SettleLocked(lock);
  fold_cv_.wait(lock, [&] { return !folding_ && fold_holds_ == 0; });
  if (auto st = Fold(lock); !st.ok()) return st.error();
  // Still under mu_ since the fold's end: no fold can begin before the hold counts, and no
  // commit published since (a commit that flushed after the log's reset waits for mu_ to
  // publish), so nothing has removed a file the data files still hold.
  if (at_hold) {
    if (auto st = at_hold(); !st.ok()) return st.error();
  }
  ++fold_holds_;
  return std::make_unique<FoldHold>(this);
}

Store::FoldHold::~FoldHold() {
  std::unique_lock lock(s_->mu_);
  if (--s_->fold_holds_ > 0) return;
  s_->fold_cv_.notify_all();
  if (std::exchange(s_->fold_deferred_, false)) s_->WantFold();
}

void Store::WaitFold() {
  std::unique_lock lock(mu_);
  fold_cv_.wait(lock, [&] { return !folding_ && !fold_wanted_; });
}

void Store::WantFold() {
  if (folding_ || fold_wanted_ || closed_ || folder_stop_ || poisoned_) return;
  if (fold_holds_ > 0) {
    fold_deferred_ = true;
    return;
  }
  fold_wanted_ = true;
  // The thread ends after its fold, so an idle store runs none (and a process may fork).
  if (!folder_running_) {
    if (folder_.joinable()) folder_.join();  // it has given mu_ up for good
    folder_running_ = true;
    folder_ = std::jthread([this] { RunFolder(); });
  }
}

void Store::RunFolder() {
  std::unique_lock lock(mu_);
  if (!folder_stop_ && !folding_ && fold_holds_ == 0 && wal_->size() >= checkpoint_bytes_) {
    (void)Fold(lock);
  } else if (fold_holds_ > 0) {
    fold_deferred_ = true;
  }
  fold_wanted_ = false;
  folder_running_ = false;
  fold_cv_.notify_all();
}

Result<File*> Store::VersionHandle(const std::string& path) {
  auto& h = version_handles_[path];
  if (!h) {
    const std::string full = dir_ + "/" + path + kSumSuffix;
    auto k = env_->Stat(full);
    if (!k.ok()) return k.error();
    if (*k == FileKind::kMissing) unsynced_dirs_.insert(ParentDir(full));
    auto f = env_->Open(full, {.create = true, .mode = 0600});
    if (!f.ok()) return f.error();
    h = std::move(*f);
  }
  return h.get();
}

Status Store::SnapFold(uint64_t from, FoldRun& run) {
  run.end = wal_->size();
  for (const auto& [key, off] : wal_->index()) {
    if (off >= from) run.pages.push_back(FoldPage{key, 0, off, nullptr});
  }
  std::sort(run.pages.begin(), run.pages.end(), [](const FoldPage& a, const FoldPage& b) {
    return a.key.path != b.key.path ? a.key.path < b.key.path : a.key.page < b.key.page;
  });
  run.tags.assign(run.pages.size(), 0);
  // The last batch holds the newest image of its pages only while no later one is published.
  const CommitBatch* last =
      last_batch_ && last_batch_->at.tx == wal_->last_tx() ? last_batch_.get() : nullptr;
  const std::string* path = nullptr;
  uint32_t file = 0;
  for (FoldPage& p : run.pages) {
    if (path == nullptr || *path != p.key.path) {
      path = &p.key.path;
      file = FileNumber(*path);
      if (check_versions_) (void)Versions(file, *path);  // before the fold's tags go over them
    }
    p.file = file;
    // Without a cipher the cache, and the commit that wrote it, hold the very bytes that the
    // newest frame of the page logged (a commit puts the same buffer into both).
    if (!cipher_) {
      p.image = cache_->Peek(file, p.key.page);
      if (!p.image && last != nullptr) p.image = last->Page(file, p.key.page);
    }
  }
  return {};
}

Status Store::OpenFold(const std::string& path, FoldRun& run) {
  std::lock_guard lock(mu_);
  auto h = Handle(path, true);
  if (!h.ok()) return h.error();
  run.data = *h;
  if (check_versions_) {
    auto sum = VersionHandle(path);
    if (!sum.ok()) return sum.error();
    run.sum = *sum;
  }
  // Only the fold makes files and directories.
  run.dirs.merge(unsynced_dirs_);
  return {};
}

Status Store::WriteFold(FoldRun& run) {
  std::vector<File*> written;
  // Files are opened (and made) one at a time, under mu_ for a moment, so that a failure
  // leaves the files after it alone.
  std::map<std::string_view, std::pair<File*, File*>> opened;  // data and version file
  // Neighbouring pages of a file go out in one write of up to kRunPages pages: a fold after a
  // bulk load writes thousands of pages, and one system call each kept the commit that waits
  // for the fold's end waiting for them.
  constexpr size_t kRunPages = 256;
  std::vector<Bytes> logged;
  std::vector<std::span<const uint8_t>> pieces;
  for (size_t i = 0; i < run.pages.size();) {
    const FoldPage& first = run.pages[i];
    if (i == 0 || first.key.path != run.pages[i - 1].key.path) {
      if (auto st = OpenFold(first.key.path, run); !st.ok()) return st;
      opened[first.key.path] = {run.data, run.sum};
    }
    size_t k = i + 1;
    while (k < run.pages.size() && k - i < kRunPages &&
           run.pages[k].key.path == first.key.path &&
           run.pages[k].key.page == run.pages[k - 1].key.page + 1) {
      ++k;
    }
    logged.clear();
    pieces.clear();
    for (size_t j = i; j < k; ++j) {
      if (!run.pages[j].image) {
        auto image = wal_->Read(run.pages[j].off);
        if (!image.ok()) return image.error();
        logged.push_back(std::move(*image));
      }
    }
    for (size_t j = i, l = 0; j < k; ++j) {
      const FoldPage& p = run.pages[j];
      const Bytes& image = p.image ? *p.image : logged[l++];
      pieces.emplace_back(image);
      run.tags[j] = VersionTag(p.key.page, image, cipher_.has_value());
    }
    const Status st = pieces.size() == 1 ? run.data->WriteAt(first.key.page * physical_, pieces[0])
                                         : run.data->WriteAtV(first.key.page * physical_, pieces);
    if (!st.ok()) return st;
    if (written.empty() || written.back() != run.data) written.push_back(run.data);
    i = k;
  }
  if (check_versions_) {
    for (size_t i = 0; i < run.pages.size();) {
      const std::string& path = run.pages[i].key.path;
      File* sum = opened.at(path).second;
      // Each run of neighbouring pages is one write.
      size_t j = i;
      while (j < run.pages.size() && run.pages[j].key.path == path) {
        size_t k = j + 1;
        while (k < run.pages.size() && run.pages[k].key.path == path &&
               run.pages[k].key.page == run.pages[k - 1].key.page + 1) {
          ++k;
        }
        Bytes tags(4 * (k - j));
        for (size_t t = j; t < k; ++t) Put32(tags.data() + 4 * (t - j), run.tags[t]);
        if (auto st = sum->WriteAt(4 * run.pages[j].key.page, tags); !st.ok()) return st;
        j = k;
      }
      written.push_back(sum);
      i = j;
    }
  }
  // Every page, version and new directory entry must be durable before the log forgets them.
  for (File* f : written) {
    if (auto st = f->Sync(); !st.ok()) {
      run.poison = true;
      return st;
    }
  }
  for (auto it = run.dirs.rbegin(); it != run.dirs.rend(); ++it) {
    if (auto st = env_->SyncDir(*it); !st.ok()) {
      run.poison = true;
      return st;
    }
  }
  run.dirs.clear();
  return {};
}

void Store::ApplyFold(const std::vector<FoldRun>& runs) {
  if (!check_versions_) return;
  for (size_t r = 0; r < runs.size(); ++r) {
    const FoldRun& run = runs[r];
    for (size_t i = 0; i < run.pages.size(); ++i) {
      const FoldPage& p = run.pages[i];
      // A file removed meanwhile is gone, and one made anew under its name is in the last run.
      if (r + 1 < runs.size() && fold_dropped_.count(p.key.path)) continue;
      auto& tags = Versions(p.file, p.key.path);
      if (tags.size() <= p.key.page) tags.resize(p.key.page + 1);
      tags[p.key.page] = run.tags[i];
    }
  }
}

Status Store::Fold(std::unique_lock<std::mutex>& lock) {
  if (closed_) return ErrClosed;
  if (poisoned_) return poisoned_;
  // A log whose pages all belong to removed files is still reset, so that it is never kept
  // shorter than the length its record names.
  if (wal_->index().empty() && wal_->first_tx() == 0) return {};
  folding_ = true;
  fold_start_bytes_ = wal_->size();
  fold_dropped_.clear();
  std::vector<FoldRun> runs;
  runs.reserve(size_t(fold_passes_) + 1);
  // The I/O runs outside mu_; removing files and writing the record wait for it.
  auto io = [&](const auto& work) -> Status {
    fold_io_ = true;
    lock.unlock();
    Status st = work();
    lock.lock();
    fold_io_ = false;
    fold_cv_.notify_all();
    return st;
  };
  auto end = [&](Status st) -> Status {
    if (hold_flush_) {
      hold_flush_ = false;
      WakeQueued();
    }
    folding_ = false;
    fold_dropped_.clear();
    fold_cv_.notify_all();
    return st;
  };
  auto failed = [&](FoldRun& run, Status st) -> Status {
    unsynced_dirs_.merge(run.dirs);
    if (run.poison) (void)Poison(st.error());
    return end(st);
  };

  auto arrived = [&](uint64_t from) {
    size_t n = 0;
    for (const auto& [key, off] : wal_->index()) n += off >= from;
    return n;
  };
  // Before a .sum file changes or the log is reset, the record says that a fold runs, so that
  // the .sum checksums are not held against files it may have been writing when cut short, and
  // a log one generation ahead of a record that does not say so shows the record is older. It
  // follows any record a flush writes, and a flush's record follows it.
  if (!state_.folding || state_.log_salt != wal_->salt()) {
    commit_cv_.wait(lock, [&] { return !syncing_; });
    // A log that cannot even be looked at (a failing disk) starts no fold and leaves the
    // record alone.
    if (auto size = wal_->FileSize(); !size.ok()) {
      (void)Poison(size.error());
      return end(size.error());
    }
    ContainerState start = state_;
    if (start.log_salt != wal_->salt()) {
      NextGeneration(start, wal_->salt());
      start.first_tx = wal_->first_tx();
      start.log_bytes = wal_->file_bytes();
    }
    start.folding = true;
    record_io_ = true;
    Status st = io([&] { return WriteState(*env_, dir_, start); });
    if (st.ok()) state_ = std::move(start);
    record_io_ = false;
    fold_cv_.notify_all();
    if (!st.ok()) {
      (void)Poison(st.error());
      return end(st);
    }
  }
  // The bulk, and again what writers appended meanwhile, with writers going on. Then no flush
  // begins, and what was flushed publishes, so the log holds only published commits; when
  // they all were in a pass, the last step writes no data file.
  uint64_t from = 0;
  for (int pass = 1;; ++pass) {
    FoldRun& run = runs.emplace_back();
    if (auto st = SnapFold(from, run); !st.ok()) return failed(run, st);
    from = run.end;
    if (auto st = io([&] { return WriteFold(run); }); !st.ok()) return failed(run, st);
    if (poisoned_) return end(poisoned_);
    if (pass < fold_passes_ && arrived(from) >= kHoldPages) continue;
    hold_flush_ = true;
    commit_cv_.wait(lock, [&] { return !syncing_ && durable_.empty() && !publishing_; });
    if (closed_) return end(ErrClosed);
    if (poisoned_) return end(poisoned_);
    if (pass >= fold_passes_ || arrived(from) == 0) break;
    hold_flush_ = false;
    WakeQueued();
  }
  FoldRun& last = runs.emplace_back();
  if (auto st = SnapFold(from, last); !st.ok()) return failed(last, st);
  // The log's next generation takes the salt that the record names, so a crash at any point
  // leaves a log that the record accepts.
  const Salt salt = state_.next_salt;
  bool header = false;
  Status st = io([&]() -> Status {
    if (!last.pages.empty()) {
      if (auto s = WriteFold(last); !s.ok()) return s;
    }
    last.poison = true;  // from here on any failure leaves the log or the record unknown
    header = true;
    return wal_->WriteHeader(salt);
  });
  if (!st.ok()) {
    if (header) {
      // The data files hold every page now; reads must not go to a log in an unknown state.
      ApplyFold(runs);
      wal_->index().clear();
    }
    return failed(last, st);
  }
  ApplyFold(runs);
  wal_->Restart(salt);
  durable_end_ = wal_->size();
  last_batch_.reset();
  ContainerState next = state_;
  NextGeneration(next, salt);
  next.first_tx = 0;
  next.log_bytes = 0;
  next.folding = false;
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::string* path = nullptr;
    for (const FoldPage& p : runs[r].pages) {
      if (r + 1 < runs.size() && fold_dropped_.count(p.key.path)) continue;
      if (path != nullptr && *path == p.key.path) continue;
      path = &p.key.path;
      next.files.insert(p.key.path);
      if (!check_versions_) continue;
      // The .sum as the fold left it: the tags it held, with the fold's written over them.
      const auto& tags = Versions(p.file, p.key.path);
      Bytes bytes(4 * tags.size());
      for (size_t i = 0; i < tags.size(); ++i) Put32(bytes.data() + 4 * i, tags[i]);
      next.sums[p.key.path] = SumCrc(bytes);
    }
  }
  // Nobody reads the old frames now, and no frame of the new log is written yet.
  st = io([&] { return wal_->CutKept(); });
  if (!st.ok()) {
    (void)Poison(st.error());
    return end(st);
  }
  // Flushes go on into the new log while the record is written: the old record names the new
  // log's salt as the next one, and the first commit's own record waits for this one before it
  // is acknowledged.
  hold_flush_ = false;
  WakeQueued();
  record_io_ = true;
  st = io([&] { return WriteState(*env_, dir_, next); });
  record_io_ = false;
  fold_cv_.notify_all();
  if (!st.ok()) {
    (void)Poison(st.error());
    return end(st);
  }
  state_ = std::move(next);
  return end({});
}

}  // namespace kovra::storage
