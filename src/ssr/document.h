#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik::ssr {

// An ordered list of HTML fragments written into the head or the body of a page.
class Section {
 public:
  void Add(std::string part) { parts_.push_back(std::move(part)); }
  const std::vector<std::string>& Parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
};

// The page model: the parts a page collected, written around the fixed skeleton by Render.
struct Document {
  std::string Lang;
  std::string Class;
  std::string Title;
  Section Head;
  Section Body;
  bool SuppressHydrationWarnings = false;
  bool Indexable = false;

  // The whole page: doctype, html element, head with the standard metas, body. Never fails.
  std::string Render() const;
  // The page as Render gives it after Body.Add(last_body_part), without copying the part into
  // the model first (a layout's filled-in text, written once into the page).
  std::string RenderWith(std::string_view last_body_part) const;
};

// A document in Turkish ("tr") that search engines may index; everything else empty.
Document NewDocument();

}  // namespace tavik::ssr
