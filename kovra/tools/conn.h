#pragma once

// What the tools talk to: a container opened in this process, or a database behind a server
// (kovra://), with one set of operations so that every command works on both where it can.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/catalog/catalog.h"
#include "kovra/kovra/db.h"
#include "kovra/tools/render.h"
#include "kovra/tools/secret.h"

namespace kovra::tools {

// One user with its grants (schema, permission), in catalog order.
struct UserRow {
  std::string name;
  std::string created;  // local time, "2024-05-01 14:30"
  std::vector<std::pair<std::string, std::string>> grants;
};

// A database as the tools reach it. Not thread-safe: one command at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // The container's path or the address, for messages.
  virtual std::string Where() const = 0;
  // Runs a script; once `stop` is requested no further statement starts (and a server's call
  // ends at once).
  virtual RunOutcome Exec(std::string_view script, std::stop_token stop = {}) = 0;
  // The schemas the caller may read, in catalog order.
  virtual Outcome<std::vector<std::string>> SchemaNames() = 0;
  // The description of a schema, or of the system schema "privileges".
  virtual Outcome<std::vector<StatementResult>> Describe(std::string_view schema) = 0;
  virtual Outcome<std::vector<UserRow>> Users() = 0;
  virtual Status CreateUser(std::string_view name, std::string_view password) = 0;
  virtual Status SetPassword(std::string_view name, std::string_view password) = 0;
  virtual Status DropUser(std::string_view name) = 0;
  virtual Status Grant(std::string_view user, std::string_view schema,
                       std::string_view permission) = 0;
  virtual Status Revoke(std::string_view user, std::string_view schema) = 0;
  virtual Outcome<catalog::Pool> Pool() = 0;
  virtual Status SetPool(const catalog::Pool& pool) = 0;

  // The container's own administration, for admin on '*': on a container opened here, or
  // through the socket of the process that holds it; a network server offers none of it.
  // A backup as of this moment, while commits go on, into the new file `file`.
  virtual Status Backup(const std::string& file, std::string_view passphrase) = 0;
  // The report of kovra info.
  virtual Outcome<std::string> Info(Format format) = 0;
  // Puts the key into the keychain (of the process that holds the container), or under
  // `passphrase`.
  virtual Status ChangeKey(bool keychain, std::string_view passphrase) = 0;
};

// How a tool reaches a database: a container path or a kovra:// address, and where its
// secrets come from.
struct Reach {
  std::string target;      // a container directory, or kovra://[user@]host[:port]/database
  std::string user;        // a login; empty on a container: its owner, unchecked
  SecretSource password;   // the login's password (KOVRA_PASSWORD, --password-file, a prompt)
  SecretSource passphrase; // an encrypted container's passphrase (KOVRA_PASSPHRASE, ...)
  bool create = false;     // make a new, plain container when nothing is at the path
};

// Whether `target` is an address rather than a container path.
bool IsAddress(std::string_view target);

// Opens a container directly: it must exist unless `create` (a tool never makes one by
// mistake); its passphrase is asked for only when the container needs one; a keychain
// container finds its key in the system keychain. A container that a running process holds
// gives an error wrapping ErrLocked that says so and what to do.
Outcome<std::unique_ptr<DB>> OpenContainer(const std::string& path, const SecretSource& passphrase,
                                           bool create = false);

// The system keychain (KOVRA_KEYCHAIN chooses which store) as the engine's Keychain.
Keychain& SystemKeys();

// A connection to a container opened here or to a server. On a container with `user` set,
// the login is checked and every operation runs with that user's rights; without, as the
// container's owner. A container that a running process holds (tavik serve, kovra serve) is
// reached through the owner-only socket that process serves beside it, with a login (`user`,
// else root) checked as over the network.
Outcome<std::unique_ptr<Conn>> Connect(const Reach& reach);

}  // namespace kovra::tools
