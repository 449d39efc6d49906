/*
 * Registers placeholders for modules and classes that have no implementation yet. RegisterPlanned
 * walks two tables and skips a name the registry already has, so it has to run after the real
 * registrations for those to win. A placeholder fails when it is called or constructed, with an
 * error that carries the table's note.
 */
#include <string>
#include <string_view>

#include "stdlib/registry.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

struct Planned {
  std::string_view name;
  std::string_view note;
};

constexpr Planned kPlannedModules[] = {
    {"minify_css", "Faz 1 / M5 - asset pipeline; bkz. internal/assets"},
    {"minify_js", "Faz 1 / M5 - asset pipeline; bkz. internal/assets"},
    {"i18n", "Faz 2 - cok dillilik"},
    {"state", "Faz 2 - uygulama durumu"},
    {"db", "Faz 2 - depolama soyutlamasi"},
    {"seo", "Faz 2 - meta/sitemap/structured data"},
};

constexpr Planned kPlannedClasses[] = {
    {"i18n", "Faz 2 - cok dillilik"},
    {"state", "Faz 2 - uygulama durumu"},
};

}  // namespace

void RegisterPlanned(Registry& registry) {
  for (const Planned& p : kPlannedModules) {
    if (registry.IsModule(p.name)) continue;
    // The capture copies the entry; its views point at string literals, which last as long as the
    // program.
    registry.RegisterModule(std::string(p.name), [p] {
      auto m = runtime::NewModule(std::string(p.name));
      m->Note = std::string(p.note);
      // Loading the module works; the error comes with the call.
      m->Call = [p](const runtime::Context& ctx, runtime::Args) -> base::Result<Value> {
        return ctx.Errorf("%s modulu henuz uygulanmadi (%s)", p.name, p.note);
      };
      return m;
    });
  }
  for (const Planned& p : kPlannedClasses) {
    if (registry.IsClass(p.name)) continue;
    registry.RegisterClass(std::string(p.name),
                           [p](const runtime::Context& ctx, runtime::Args) -> base::Result<Value> {
                             return ctx.Errorf("'new %s' henuz uygulanmadi (%s)", p.name, p.note);
                           });
  }
}

}  // namespace tavik::stdlib
