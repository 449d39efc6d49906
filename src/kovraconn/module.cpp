#include "runtime/module.h"

#include <filesystem>

#include "connect/sql.h"
#include "kovra/client/client.h"
#include "kovra/kovra/keys_source.h"
#include "kovraconn/cache.h"
#include "kovraconn/connection.h"
#include "kovraconn/handle.h"
#include "kovraconn/kovra.h"
#include "kovraconn/query.h"
#include "kovraconn/result.h"
#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::kovraconn {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

namespace {

constexpr std::string_view kDefaultPath = "data/app.kovc";

std::optional<std::string_view> Text(const runtime::Object& o, std::string_view key) {
  return connect::OptionText(o, key);
}

std::string Abs(const Context& ctx, std::string_view path) { return AbsPath(ctx.Cwd(), path); }

// True when `addr` names a port of its own ("host:port" or "[v6]:port").
bool HasPort(std::string_view addr) {
  // The colons inside the brackets belong to the address, so only one right after "]" counts:
  // "[::1]:7070" has a port, "[::1]" has none.
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    return close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':';
  }
  // One colon separates host and port, as in "db1:7070". Two or more mean a bare IPv6 address, so
  // "::1" has no port.
  const size_t colon = addr.find(':');
  return colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos;
}

// Fills `t` from the options without contacting the server. A database name is required, and
// `t.remote` is set only once the checks have passed.
base::Status RemoteTarget(const Context& ctx, const runtime::Object& o, std::string_view host,
                          Target& t) {
  auto join = [&](std::string_view port) {
    const std::string h(host);
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::string(port);
  };
  // The `port` option is looked at first, as a number and then as text. 7070 is filled in only
  // when neither the option nor the host gives a port.
  if (auto p = connect::OptionInt(o, "port")) {
    t.addr = join(std::to_string(*p));
  } else if (auto ps = Text(o, "port"); ps && !ps->empty()) {
    t.addr = join(*ps);
  } else if (!HasPort(host)) {
    t.addr = join("7070");
  } else {
    t.addr = std::string(host);
  }
  // The loop doesn't stop at the first match, so a non-empty `database` wins over `db` when both
  // are given.
  for (std::string_view key : {"db", "database"}) {
    if (auto d = Text(o, key); d && !d->empty()) t.database = std::string(*d);
  }
  if (t.database.empty()) {
    return ctx.Errorf(
        "kovra.connect: uzak baglanti icin 'db' (veritabaninin sunucudaki adi) gereklidir");
  }
  // A slash, a backslash or the .kovc ending marks a file path, which is refused here: "magaza"
  // passes, "data/magaza.kovc" doesn't.
  if (t.database.find_first_of("/\\") != std::string::npos || t.database.ends_with(".kovc")) {
    return ctx.Errorf(
        "kovra.connect: sunucuya dosya yolu degil veritabaninin adi verilir ('magaza'; sunucuda "
        "~/.kovra/data/magaza.kovc)");
  }
  if (auto sn = Text(o, "server_name")) t.server_name = std::string(*sn);
  // Pairing each option with a pointer to its field lets one loop fill all three. An absent or
  // empty option leaves its field as it was.
  for (auto [key, field] : {std::pair{"ca", &t.ca_file}, std::pair{"cert", &t.cert_file},
                            std::pair{"key", &t.key_file}}) {
    if (auto f = Text(o, key); f && !f->empty()) *field = Abs(ctx, *f);
  }
  t.remote = true;
  return {};
}

base::Status EmbeddedTarget(const Context& ctx, const runtime::Object& o, Target& t) {
  // The first text that isn't blank wins, in the order `path`, `db`, default. With {path: " ", db:
  // "x.kovc"} the path is "x.kovc".
  std::string_view path = kDefaultPath;
  if (auto p = Text(o, "path"); p && !connect::IsBlank(*p)) {
    path = *p;
  } else if (auto d = Text(o, "db"); d && !connect::IsBlank(*d)) {
    path = *d;
  }
  t.path = Abs(ctx, path);
  // Only a boolean false changes the mode. A missing `create`, or one of another kind, keeps the
  // default of `t.open`.
  if (const Value* create = o.Get("create");
      create && create->is(ValueKind::Bool) && !create->bool_value()) {
    t.open.Mode = kovra::storage::kOpenExisting;
  }
  if (auto pass = Text(o, "passphrase")) t.open.Passphrase = std::string(*pass);
  if (auto enc = Text(o, "encryption")) {
    auto e = kovra::ParseEncryption(*enc);
    if (!e) return ctx.Errorf("kovra.connect: %v", e.error());
    t.open.Encrypt = *e;
  }
  // The result is checked only for an error; `t` keeps just the path and the open options. These
  // must be complete before this call, because the request is built from them.
  auto db = OpenEmbedded(OpenRequest{t.path, t.open});
  if (!db) return ctx.Errorf("%s", db.error().Message());
  return {};
}

// The password option: `pass`, then `password`, whichever first holds a text.
std::optional<std::string_view> Password(const runtime::Object& o) {
  if (auto p = Text(o, "pass")) return p;
  return Text(o, "password");
}

// Takes no argument, a string or an options object. No argument leaves the options empty, which
// ends in the embedded database at kDefaultPath.
base::Result<Value> Connect(const Context& ctx, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "kovra.connect", args, 0, 1); !st) return st.error();
  runtime::Ref<runtime::Object> options = runtime::NewObject();
  if (!args.empty()) {
    const Value& a = args[0];
    if (a.is(ValueKind::Str) && a.text().starts_with("kovra://")) {
      auto url = kovra::client::ParseURL(a.text());
      if (!url) return ctx.Errorf("kovra.connect: %v", url.error());
      Target t;
      t.remote = true;
      t.addr = url->Addr;
      t.database = url->Database;
      t.user = url->User;
      // Empty means the URL named no such file, so it stays empty instead of being resolved into a
      // path.
      t.ca_file = url->CAFile.empty() ? "" : Abs(ctx, url->CAFile);
      t.cert_file = url->CertFile.empty() ? "" : Abs(ctx, url->CertFile);
      t.key_file = url->KeyFile.empty() ? "" : Abs(ctx, url->KeyFile);
      // The URL form returns here, before the option handling and the login step below.
      return NewConnection(std::make_shared<Handle>(std::move(t)));
    } else if (a.is(ValueKind::Str)) {
      // A plain string becomes the `path` option, so connect("x.kovc") and connect({path:
      // "x.kovc"}) take the same route from here on.
      options->Set("path", a);
    } else if (a.AsObject()) {
      // This refers to the caller's own object, not a copy, so the code below must only read it.
      options = runtime::Ref<runtime::Object>(a.AsObject());
    } else {
      return ctx.Errorf(
          "kovra.connect bir yol, kovra:// adresi ya da secenek nesnesi bekler, %s verildi",
          a.Type().String());
    }
  }
  Target t;
  // A `host` that isn't blank selects the server. A blank one counts as absent and leads to the
  // embedded branch.
  if (auto host = Text(*options, "host"); host && !connect::IsBlank(*host)) {
    if (auto st = RemoteTarget(ctx, *options, *host, t); !st) return st.error();
  } else if (auto st = EmbeddedTarget(ctx, *options, t); !st) {
    return st.error();
  }
  // The user must be set before `t` is moved into the Handle; after that, it is read through
  // handle->target().
  if (auto user = Text(*options, "user"); user && !user->empty()) t.user = std::string(*user);
  auto handle = std::make_shared<Handle>(std::move(t));
  const Value conn = NewConnection(handle);
  // Login runs only when a password option is present. If it fails, connect returns the error and
  // the connection object built above is dropped.
  if (auto pass = Password(*options)) {
    if (auto st = handle->Login(ctx, handle->target().user, *pass); !st) return st.error();
  }
  return conn;
}

// Logs in on the existing Handle, so queries already started from this connection share the
// effect. Returning the receiver allows chaining, as in conn.credentials({...}).query(...).
base::Result<Value> Credentials(const Context& ctx, const std::shared_ptr<Handle>& h,
                                const Value& self, Args args) {
  constexpr std::string_view kName = "kovra.credentials";
  if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  const runtime::Object* o = args[0].AsObject();
  if (!o) {
    return ctx.Errorf("kovra.credentials {user: ..., pass: ...} bekler, %s verildi",
                      args[0].Type().String());
  }
  // Without a `user` option, the name the connection was made with is used.
  std::string user = h->target().user;
  if (auto u = Text(*o, "user"); u && !u->empty()) user = std::string(*u);
  auto pass = Password(*o);
  if (!pass) return ctx.Errorf("kovra.credentials: 'pass' gerekli");
  if (auto st = h->Login(ctx, user, *pass); !st) return st.error();
  // Written after the login has succeeded, so a failed attempt leaves the visible `user` as it
  // was.
  self.AsInstance()->Fields->Set("user", Value::Str(user));
  return self;
}

}  // namespace

namespace {

// What a connection object's methods read: its handle, attached to the object itself.
struct ConnHandle {
  std::shared_ptr<Handle> h;
};

using ConnMethod = base::Result<Value> (*)(const Context&, const std::shared_ptr<Handle>&,
                                           const Value& self, Args);

// A connection method's body: the receiver's attachment gives the handle.
template <ConnMethod M>
base::Result<Value> OnConnection(const Context& ctx, const Value& self, Args args) {
  // The receiver may be any value. One that isn't an instance, or has no ConnHandle attached, gets
  // an error instead of a null dereference.
  const runtime::Instance* inst = self.AsInstance();
  const ConnHandle* c = inst ? inst->Extra<ConnHandle>() : nullptr;
  if (!c) return ctx.Errorf("kovra: baglanti nesnesi olmadan cagrildi");
  return M(ctx, c->h, self, args);
}

// Only assembles text and sends nothing: one argument gives from(A), two give from(A, B), each
// written by KovqlString.
base::Result<Value> From(const Context& ctx, const std::shared_ptr<Handle>& h, const Value&,
                         Args args) {
  if (auto st = stdlib::WantArgs(ctx, "kovra.from", args, 1, 2); !st) return st.error();
  auto schema = stdlib::ArgText(ctx, "kovra.from", args, 0);
  if (!schema) return schema.error();
  auto q = std::make_shared<QueryState>();
  q->head = "from(" + KovqlString(*schema);
  if (args.size() == 2) {
    auto alias = stdlib::ArgText(ctx, "kovra.from", args, 1);
    if (!alias) return alias.error();
    q->head += ", " + KovqlString(*alias);
  }
  q->head += ")";
  return NewQuery(h, std::move(q));
}

base::Result<Value> Query(const Context& ctx, const std::shared_ptr<Handle>& h, const Value&,
                          Args args) {
  auto s = connect::QueryArgs(ctx, "kovra.query", args);
  if (!s) return s.error();
  std::vector<kovra::Param> params;
  // The visitor converts whichever alternative a parameter holds into a kovra::Param, keeping the
  // order of the arguments.
  for (const auto& p : s->params) {
    params.push_back(std::visit([](const auto& x) -> kovra::Param { return x; }, p));
  }
  auto results = h->Run(ctx, s->text, params, kovra::Answers::kPacked);
  if (!results) return results.error();
  // Only the last result is returned: of three, the script sees the third. Text that yields none
  // gives an empty result instead of reading back() of an empty vector.
  if (results->empty()) return NewResult(false, kovra::StatementResult{});
  return NewResult(false, std::move(results->back()));
}

base::Result<Value> SchemaNames(const Context& ctx, const std::shared_ptr<Handle>& h, const Value&,
                                Args args) {
  if (auto st = stdlib::WantArgs(ctx, "kovra.schemas", args, 0, 0); !st) return st.error();
  auto names = h->Schemas(ctx);
  if (!names) return names.error();
  auto list = runtime::NewArray();
  for (auto& n : *names) list->Items.push_back(Value::Str(std::move(n)));
  return Value(list);
}

base::Result<Value> CloseConn(const Context&, const std::shared_ptr<Handle>& h, const Value&,
                              Args) {
  // The object keeps its Handle after closing, so `is_closed` can still answer. Queries made by
  // `from` hold the same Handle and are affected too.
  h->Close();
  return Value::Null();
}

base::Result<Value> IsClosed(const Context&, const std::shared_ptr<Handle>& h, const Value&, Args) {
  return Value::Bool(h->Closed());
}

// The connection's methods, in the order of their names: they wait unbound in each connection
// object (a call runs the body on the receiver), so a connect per request makes none of them.
constexpr runtime::MethodTable::LazyBound kConnectionMethods[] = {
    {"close", {"kovra.close"}, OnConnection<CloseConn>},
    {"credentials", {"kovra.credentials"}, OnConnection<Credentials>},
    {"from", {"kovra.from"}, OnConnection<From>},
    {"is_closed", {"kovra.is_closed"}, OnConnection<IsClosed>},
    {"query", {"kovra.query"}, OnConnection<Query>},
    {"schemas", {"kovra.schemas"}, OnConnection<SchemaNames>},
};

}  // namespace

// The fields set here are for scripts to read. The methods work from the attached Handle, so
// assigning to `path` or `host` doesn't redirect the connection.
Value NewConnection(std::shared_ptr<Handle> h) {
  auto inst = runtime::NewInstance("kovra");
  const Target& t = h->target();
  if (t.remote) {
    inst->Fields->Set("mode", Value::Str("remote"));
    inst->Fields->Set("host", Value::Str(t.addr));
    inst->Fields->Set("database", Value::Str(t.database));
  } else {
    inst->Fields->Set("mode", Value::Str("embedded"));
    inst->Fields->Set("path", Value::Str(t.path));
  }
  // Moving `h` empties the pointer but leaves the Handle in place, now owned by the attachment.
  // Use `h` no further below this line.
  inst->SetExtra(std::make_shared<ConnHandle>(ConnHandle{std::move(h)}));
  // Built once per process: a connect per request then costs no method table of its own.
  static const runtime::MethodTable::Shared kShared(
      [](runtime::MethodTable& m) { m.SetLazyAll(kConnectionMethods); });
  inst->Methods.Share(kShared);
  return Value(inst);
}

namespace {

// One of the expression functions: WORD('a', 'b') attached to a kovra_expr object.
Value ExprFn(std::string name, std::string word) {
  // The lambda captures both strings by value because the function object outlives this call.
  return Value(
      runtime::NewNative(name, [name, word](const Context& ctx, Args args) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(ctx, name, args, 2, 2); !st) return st.error();
        auto a = stdlib::ArgText(ctx, name, args, 0);
        if (!a) return a.error();
        auto b = stdlib::ArgText(ctx, name, args, 1);
        if (!b) return b.error();
        auto inst = runtime::NewInstance("kovra_expr");
        // The attachment is the finished text, such as CAST(A, B) for kovra.cast, stored as a
        // std::string. Code that reads it back must ask for that same type.
        inst->SetExtra(std::make_shared<std::string>(word + "(" + KovqlString(*a) + ", " +
                                                     KovqlString(*b) + ")"));
        return Value(inst);
      }));
}

}  // namespace

runtime::Ref<runtime::Module> KovraModule() {
  auto m = runtime::NewModule("kovra");
  m->Members["version"] = Value::Str("0.2.0-dev");
  m->Members["connect"] = Value(runtime::NewNative("kovra.connect", Connect));
  m->Members["cast"] = ExprFn("kovra.cast", "CAST");
  m->Members["format"] = ExprFn("kovra.format", "FORMAT");
  m->Members["to_date"] = ExprFn("kovra.to_date", "TO_DATE");
  return m;
}

// Passes the function itself, not a built module, so the registry decides when to call it.
void Register(stdlib::Registry& registry) { registry.RegisterModule("kovra", KovraModule); }

void CloseKovra() { CloseAll(); }

}  // namespace tavik::kovraconn
