#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ast/program.h"
#include "page/html_document.h"

namespace tavik::page {

// Whether every run of the layout `program` ends the same way, whatever the page, the request,
// the time or the rest of the process: its top level only makes html_documents, sets their
// fields and adds to their sections, from literals, raw(), html_document.types and variables
// it set itself, and it uses no module but html_document.
bool LayoutDependsOnNothing(const ast::Program& program);

// What one layout program gave, kept beside the program (in its memo) when the layout depends
// on nothing, so that later pages need not run it again. Safe from any thread.
class KeptLayout {
 public:
  explicit KeptLayout(bool depends_on_nothing) : depends_on_nothing_(depends_on_nothing) {}
  KeptLayout(const KeptLayout&) = delete;
  KeptLayout& operator=(const KeptLayout&) = delete;
  KeptLayout(KeptLayout&& other) noexcept : depends_on_nothing_(other.depends_on_nothing_) {}

  bool DependsOnNothing() const { return depends_on_nothing_; }
  // The layout's document as its first run read it; null until one succeeded.
  const JoinedPage* Page() const { return page_.load(std::memory_order_acquire); }
  // Keeps `page` unless a page is kept already; the kept one.
  const JoinedPage* Keep(JoinedPage page) const;

  // The one of `program`, made on first use.
  static const KeptLayout& Of(const ast::Program& program);

 private:
  const bool depends_on_nothing_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<const JoinedPage> owned_;
  mutable std::atomic<const JoinedPage*> page_{nullptr};
};

}  // namespace tavik::page
