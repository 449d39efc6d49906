#include "stdlib/services.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/cleanup.h"

namespace tavik::stdlib {

namespace {

// One shared service of the run: what must be released when the run ends.
struct ServiceEntry {
  std::vector<runtime::Cleanup> cleanups;
};

// The process-wide service registry, by service name.
struct ServiceTable {
  std::mutex mu;
  std::unordered_map<std::string, ServiceEntry> entries;
};

ServiceTable& Services() {
  static ServiceTable table;
  return table;
}

}  // namespace

void CloseServices() {
  std::unordered_map<std::string, ServiceEntry> closing;
  {
    ServiceTable& t = Services();
    std::lock_guard lock(t.mu);
    closing.swap(t.entries);
  }
  for (auto& [name, entry] : closing) {
    for (auto it = entry.cleanups.rbegin(); it != entry.cleanups.rend(); ++it) (*it)();
  }
}

}  // namespace tavik::stdlib
