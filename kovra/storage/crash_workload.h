#pragma once

// A deterministic stream of transactions for durability tests: transaction j rewrites a
// pseudo-random set of pages of two files, always including page 1 of "a.db", which therefore
// names the last transaction that committed. From that number alone the expected content of
// every page is known, so a check after a crash proves that each acknowledged transaction is
// present in full and the one in flight is all or nothing.

#include <random>
#include <string>
#include <vector>

#include "kovra/storage/le.h"
#include "kovra/storage/tx.h"

namespace kovra::storage::workload {

inline const std::vector<std::pair<std::string, PageID>>& Files() {
  static const std::vector<std::pair<std::string, PageID>> files{{"a.db", 40},
                                                                 {"sub/dir/b.db", 12}};
  return files;
}

struct Write {
  size_t file;
  PageID page;
};

inline std::vector<Write> WritesOf(uint64_t j) {
  std::vector<Write> out;
  if (j == 1) {
    for (size_t f = 0; f < Files().size(); ++f) {
      for (PageID p = 1; p <= Files()[f].second; ++p) out.push_back({f, p});
    }
    return out;
  }
  std::mt19937_64 rng(j);
  out.push_back({0, 1});
  const int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; ++i) {
    const size_t f = rng() % 4 == 0 ? 1 : 0;
    out.push_back({f, 1 + rng() % Files()[f].second});
  }
  return out;
}

inline Bytes PageOf(size_t size, uint64_t j, size_t file, PageID p) {
  Bytes page(size, uint8_t((j * 31 + p * 7 + file) & 0xFF));
  std::fill(page.begin(), page.begin() + 16, 0);
  page[0] = uint8_t(PageType::kLeaf);
  Put64(page.data() + 16, j);
  Put64(page.data() + 24, p);
  return page;
}

inline Status RunTx(Store& store, uint64_t j) {
  auto tx = store.Begin(true);
  if (!tx.ok()) return tx.error();
  std::vector<FileView> views;
  for (const auto& [path, n] : Files()) {
    auto v = (*tx)->File(path, j == 1);
    if (!v.ok()) return v.error();
    if (j == 1) {
      for (PageID p = 1; p <= n; ++p) {
        if (auto id = v->Allocate(PageType::kLeaf); !id.ok()) return id.error();
      }
    }
    views.push_back(*v);
  }
  for (const Write& w : WritesOf(j)) {
    auto& v = views[w.file];
    if (auto st = v.WritePage(w.page, PageOf(v.PageSize(), j, w.file, w.page)); !st.ok()) {
      return st;
    }
  }
  return (*tx)->Commit();
}

// Checks every page against the last committed transaction; `last` receives its number.
inline Status Verify(Store& store, uint64_t* last) {
  auto tx = store.Begin(false);
  if (!tx.ok()) return tx.error();
  *last = 0;
  if (!(*tx)->Exists("a.db")) {
    if ((*tx)->Exists("sub/dir/b.db")) return Errorf("b.db exists without a.db");
    return {};
  }
  auto a = (*tx)->File("a.db", false);
  if (!a.ok()) return a.error();
  auto manifest = a->ReadPage(1);
  if (!manifest.ok()) return manifest.error();
  const uint64_t n = Get64(manifest->data() + 16);
  std::vector<std::vector<uint64_t>> expect;
  for (const auto& f : Files()) expect.emplace_back(f.second + 1, 0);
  for (uint64_t j = 1; j <= n; ++j) {
    for (const Write& w : WritesOf(j)) expect[w.file][w.page] = j;
  }
  for (size_t f = 0; f < Files().size(); ++f) {
    auto v = (*tx)->File(Files()[f].first, false);
    if (!v.ok()) return v.error();
    if (v->PageCount() != Files()[f].second + 1) {
      return Errorf("%s has %d pages", Files()[f].first, v->PageCount());
    }
    for (PageID p = 1; p <= Files()[f].second; ++p) {
      auto page = v->ReadPage(p);
      if (!page.ok()) return page.error();
      Bytes want = PageOf(v->PageSize(), expect[f][p], f, p);
      Seal(want);
      if (*page != want) {
        return Errorf("%s page %d holds transaction %d, expected %d after %d", Files()[f].first, p,
                      Get64(page->data() + 16), expect[f][p], n);
      }
    }
  }
  *last = n;
  return {};
}

}  // namespace kovra::storage::workload
