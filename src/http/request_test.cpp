// Raw HTTP requests through the real server and the request values built from them.

#include "http/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "http/cookies.h"
#include "http/form.h"
#include "http/response.h"
#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::http {
namespace {

using httpserver::testing::Client;
using runtime::Value;

// Every field of a request value but `body` (its length instead), one "name=value" a line.
std::string Describe(const Value& v) {
  // Fields come out in the order the object holds them, so comparing two of these texts checks
  // names, values and field order at once. The two hidden fields keep their leading blank, which
  // is why the expected texts have lines such as " x_real_ip=".
  std::string out;
  for (const auto& [name, field] : v.AsInstance()->Fields->Entries()) {
    // The length is enough to show that no bytes were lost: the 15-byte JSON case gives "body#15".
    if (name == "body") {
      out += "body#" + std::to_string(field.text().size()) + "\n";
      continue;
    }
    if (name == "headers") {  // the client's own lines vary; show the ones the cases set
      out += "headers=";
      for (const auto& [h, hv] : field.AsObject()->Entries()) {
        // These two are left out whatever their value, so a case may send a Content-Length without
        // listing it in its expected headers.
        if (h != "content-length" && h != "connection") out += h + ":" + hv.Display() + ";";
      }
      out += "\n";
      continue;
    }
    // Showing `json` and `data` reads them, so for a JSON request this is where the waiting body
    // gets decoded.
    std::string shown = field.Display();
    // For any field but `files` the condition fails at the first test and nothing is replaced. The
    // searched text is 7 characters long, so adding 7 to its position lands just after the opening
    // quote, where the 36 characters of a UUID's text form start. The next search goes on from the
    // "u" put there, so each file's id is replaced once and the loop ends after the last.
    for (size_t at = 0; name == "files" && (at = shown.find("uuid: \"", at)) != shown.npos;) {
      shown.replace(at += 7, 36, "u");  // random
    }
    out += name + "=" + shown + "\n";
  }
  return out;
}

// A real server on the loopback address for the life of one object, answering each request with
// the text of the request value built from it. The constructor binds, reads back the port, starts
// serving and leaves a thread in Wait; the destructor stops that thread before the server goes
// away. Tests connect to port() and compare the answer's body.
class Serving {
 public:
  Serving() {
    httpserver::Config c;
    c.host = "127.0.0.1";
    c.io_threads = 1;
    server_ = std::make_unique<httpserver::Server>(
        c, httpserver::Handlers{.render = [](httpserver::ResponseWriter&, httpserver::Request& r)
                                    -> base::Result<httpserver::Rendered> {
          // A run's heap, as the server's renders have: it breaks the cycles between the
          // request and its methods when the render ends.
          runtime::Heap heap;
          // Declared before the values below, so that they are destroyed first, while the heap is
          // still there and in scope. Only plain strings leave the handler.
          runtime::HeapScope scope{&heap};
          // The road's value, its response built with the rest, against a response attached
          // to the plain value.
          const Value attached = RequestValue(r);
          // The const Value is a handle to a shared instance, so the response is added in place
          // and the Describe below sees it.
          AttachResponse(attached, std::make_shared<Response>());
          const std::string with_response = Describe(RequestValue(r, std::make_shared<Response>()));
          // A mismatch still answers 200, but the body then starts with "differs:" and equals no
          // case's expected text, so the case fails and prints the one-step value.
          if (with_response != Describe(attached)) {
            return httpserver::Rendered{"differs:\n" + with_response, 200, "text/plain"};
          }
          // The answer describes the value without a response, so the expected texts end with the
          // `data` line.
          return httpserver::Rendered{Describe(RequestValue(r)), 200, "text/plain"};
        }});
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed Bind
    // is recorded and the setup goes on.
    EXPECT_TRUE(server_->Bind().ok());
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve();
    // Wait gets a thread of its own so that the test can act as the client meanwhile. It watches
    // stop_, not the jthread's own stop token, which this lambda does not take.
    waiter_ = std::jthread([this] { (void)server_->Wait(stop_.get_token()); });
  }
  ~Serving() {
    // The stop must come before the join. The jthread's destructor would signal only its own
    // token, which nobody watches here, so Wait would never hear of it.
    stop_.request_stop();
    waiter_.join();
  }
  int port() const { return port_; }

 private:
  // Declared before waiter_, so it is destroyed after it: the thread's lambda uses server_ through
  // `this`.
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  std::stop_source stop_;
  std::jthread waiter_;
};

// The end of a request: its last two header lines, the blank line and the body. What the caller
// puts in front must end with a whole header line, "\r\n" included. The boundary is written
// unquoted, and Content-Length is counted from `parts`, so a changed body needs no other edit.
std::string Multipart(std::string_view boundary, std::string_view parts) {
  return "Content-Type: multipart/form-data; boundary=" + std::string(boundary) +
         "\r\nContent-Length: " + std::to_string(parts.size()) + "\r\n\r\n" + std::string(parts);
}

// One raw request and the exact answer body expected for it, as Describe writes it; `name` only
// labels a failure.
struct Case {
  const char* name;
  std::string request;
  std::string want;
};

TEST(RequestValueTest, RawRequestsBecomeTheirValues) {
  // Four parts: a text field, two files under one name, and a file with no name, which must show
  // up nowhere. The second file sends no Content-Type, yet is expected as text/plain. In the
  // value, `f` is the first file and `f[]` the list of both.
  const std::string two_files =
      "--XX\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhello\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nAAA\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.txt\"\r\n\r\nBB\r\n"
      "--XX\r\nContent-Disposition: form-data; filename=\"c\"\r\n\r\nno name\r\n"
      "--XX--\r\n";
  const std::string empty_filename =
      "--b1\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"\"\r\n\r\ntext\r\n"
      "--b1--\r\n";
  // In the first case x=1&x=2 keeps "1" and bad=%zz is dropped. In the second, the first Cookie
  // line alone counts, so c=9 is lost, while the two X-Forwarded-For lines are joined with a comma
  // in the hidden field and forwarded_ip is the first address, trimmed. X-Forwarded-Proto: https
  // still gives secure=false, because the default settings do not trust it.
  const Case cases[] = {
      {"query and path", "GET /a%20b?x=1&x=2&b=3&bad=%zz HTTP/1.1\r\nHost: h:8080\r\n\r\n",
       "method=GET\npath=/a b\nquery={b: \"3\", x: \"1\"}\nheaders=\nform_data={}\nbody#0\n"
       "cookies={}\ncontent_type=\njson=null\nhost=h:8080\nsecure=false\nip=127.0.0.1\n"
       "forwarded_ip=\n x_forwarded_for=\n x_real_ip=\nfiles={}\ndata={}\n"},
      {"repeated cookies and proxy lines",
       "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; a=2; b=\"x\"; bad name=3\r\nCookie: c=9\r\n"
       "X-Forwarded-For:  10.0.0.1 , 10.0.0.2\r\nX-Forwarded-For: 10.0.0.3\r\n"
       "X-Forwarded-Proto: https\r\n\r\n",
       "method=GET\npath=/\nquery={}\nheaders=cookie:a=1; a=2; b=\"x\"; bad name=3;"
       "x-forwarded-for:10.0.0.1 , 10.0.0.2;x-forwarded-proto:https;\nform_data={}\nbody#0\n"
       "cookies={a: \"1\", b: \"x\"}\ncontent_type=\njson=null\nhost=h\nsecure=false\n"
       "ip=127.0.0.1\nforwarded_ip=10.0.0.1\n x_forwarded_for=10.0.0.1 , 10.0.0.2,10.0.0.3\n"
       " x_real_ip=\nfiles={}\ndata={}\n"},
      {"form under POST",
       "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 11\r\n\r\na=1&a=2&c=+",
       "method=POST\npath=/f\nquery={q: \"1\"}\nheaders=content-type:application/"
       "x-www-form-urlencoded;\nform_data={a: \"1\", c: \" \"}\nbody#11\ncookies={}\n"
       "content_type=application/x-www-form-urlencoded\njson=null\nhost=h\nsecure=false\n"
       "ip=127.0.0.1\nforwarded_ip=\n x_forwarded_for=\n x_real_ip=\nfiles={}\n"
       "data={a: \"1\", c: \" \"}\n"},
      {"form under DELETE is empty",
       "DELETE /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       "method=DELETE\npath=/f\nquery={}\nheaders=content-type:application/"
       "x-www-form-urlencoded;\nform_data={}\nbody#3\ncookies={}\n"
       "content_type=application/x-www-form-urlencoded\njson=null\nhost=h\nsecure=false\n"
       "ip=127.0.0.1\nforwarded_ip=\n x_forwarded_for=\n x_real_ip=\nfiles={}\ndata={}\n"},
      {"json body",
       "PUT /j HTTP/1.1\r\nHost: h\r\nContent-Type: Application/JSON; charset=UTF-8\r\n"
       "X-Real-IP:  9.9.9.9 \r\nContent-Length: 15\r\n\r\n{\"b\":1,\"a\":[2]}",
       "method=PUT\npath=/j\nquery={}\nheaders=content-type:Application/JSON; charset=UTF-8;"
       "x-real-ip:9.9.9.9;\nform_data={}\nbody#15\ncookies={}\ncontent_type=application/json\n"
       "json={a: [2], b: 1}\nhost=h\nsecure=false\nip=127.0.0.1\nforwarded_ip=9.9.9.9\n"
       " x_forwarded_for=\n x_real_ip=9.9.9.9\nfiles={}\ndata={a: [2], b: 1}\n"},
      {"multipart with two files under one name",
       "GET /m HTTP/1.1\r\nHost: h\r\n" + Multipart("XX", two_files),
       "method=GET\npath=/m\nquery={}\nheaders=content-type:multipart/form-data; boundary=XX;\n"
       "form_data={t: \"hello\"}\nbody#" +
           std::to_string(two_files.size()) +
           "\ncookies={}\n"
           "content_type=multipart/form-data\njson=null\nhost=h\nsecure=false\nip=127.0.0.1\n"
           "forwarded_ip=\n x_forwarded_for=\n x_real_ip=\n"
           "files={f: uploaded_file{name: \"a.txt\", size: 3, extension: \"txt\", "
           "mime_type: \"text/plain\", content: binary{length: 3}, safe_name: \"a.txt\", "
           "uuid: \"u\", image: null}, f[]: [uploaded_file{name: \"a.txt\", "
           "size: 3, extension: \"txt\", mime_type: \"text/plain\", content: binary{length: 3}, "
           "safe_name: \"a.txt\", uuid: \"u\", image: null}, uploaded_file{name: \"b.txt\", size: "
           "2, "
           "extension: \"txt\", mime_type: \"text/plain\", content: binary{length: 2}, "
           "safe_name: \"b.txt\", uuid: \"u\", image: null}]}\ndata={t: \"hello\"}\n"},
      {"multipart without a boundary",
       "POST /m HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data\r\n"
       "Content-Length: " +
           std::to_string(two_files.size()) + "\r\n\r\n" + two_files,
       "method=POST\npath=/m\nquery={}\nheaders=content-type:multipart/form-data;\n"
       "form_data={}\nbody#" +
           std::to_string(two_files.size()) +
           "\ncookies={}\n"
           "content_type=multipart/form-data\njson=null\nhost=h\nsecure=false\nip=127.0.0.1\n"
           "forwarded_ip=\n x_forwarded_for=\n x_real_ip=\nfiles={}\ndata={}\n"},
      {"an empty filename is a text field",
       "POST /m HTTP/1.1\r\nHost: h\r\n" + Multipart("b1", empty_filename),
       "method=POST\npath=/m\nquery={}\nheaders=content-type:multipart/form-data; boundary=b1;\n"
       "form_data={doc: \"text\"}\nbody#" +
           std::to_string(empty_filename.size()) +
           "\ncookies={}\ncontent_type=multipart/form-data\njson=null\nhost=h\nsecure=false\n"
           "ip=127.0.0.1\nforwarded_ip=\n x_forwarded_for=\n x_real_ip=\nfiles={}\n"
           "data={doc: \"text\"}\n"},
  };
  Serving s;
  for (const Case& c : cases) {
    // Each case has a connection of its own, so one case's leftovers cannot reach the next.
    Client client(s.port());
    auto answer = client.RoundTrip(c.request);
    // Fatal, since the next line dereferences the answer.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->body, c.want) << c.name;
  }
}

TEST(RequestValueTest, ABodyOverTenMebibytesIsRefusedAndTheConnectionCloses) {
  Serving s;
  // The same number as kMaxBody, which is local to request.cpp; change both together.
  const size_t limit = size_t{10} << 20;
  std::string body = "--XX\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n";
  // The 8 is the length of the ending "\r\n--XX--". With 50 bytes of part header, this adds
  // 10485761 - 50 - 8 = 10485703 letters, and the ending brings the body to one byte over the
  // limit.
  body += std::string(limit + 1 - body.size() - 8, 'a');
  body += "\r\n--XX--";  // the close delimiter lies beyond the cut
  ASSERT_EQ(body.size(), limit + 1);
  Client client(s.port());
  auto answer = client.RoundTrip("POST /big HTTP/1.1\r\nHost: h\r\n" + Multipart("XX", body));
  ASSERT_TRUE(answer);
  // Never a cut form that reads as if it were whole.
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->Get("Connection"), "close");
  // The header only announces the close; this checks that the server really does it.
  EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
}

// One case for each path: a single colon splits off the port, brackets are removed, an IPv4-mapped
// address loses its prefix, and text without a colon comes back whole.
TEST(RequestValueTest, PeerAddresses) {
  EXPECT_EQ(PeerIP("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(PeerIP("[::1]:80"), "::1");
  EXPECT_EQ(PeerIP("[::ffff:10.1.2.3]:80"), "10.1.2.3");
  EXPECT_EQ(PeerIP("pipe"), "pipe");
}

// FirstValues keeps exactly the first value of each name that ParseQuery reads, names ascending.
TEST(RequestValueTest, FirstValuesAgreeWithTheFullParse) {
  std::vector<std::string> inputs = {
      "",
      "a=1&a=2&c=+",
      "x=%41%4&y=%4",
      "b=%zz&a=1&b=2",
      "k;x=1&k=2&;=3",
      "=v&&k&k=late",
      "a%2Bb=c+d%26e&%e2%82%ac=1",
      "z=1&y=2&x=3&w=4&v=5&u=6&t=7&s=8&r=9&q=10&p=11&o=12&n=13&m=14&l=15&k=16&j=17",
      // Names alike in their first 8 bytes, one holding a NUL and one a byte above 0x7f.
      "abcdefghij=1&abcdefgh=2&abcdefghi=3&abcdefgh%00=4&abcdefghij=5&abcdefgh%ff=6&abcdefg=7",
      "field10=a&field9=b&field100=c&field1=d&field10=e",
  };
  // Many repeats of few names, so the sort must keep the first of each on a long input.
  std::string repeats;
  // 200 pairs over the names n0 to n6. n3, for example, comes with 3, 10, 17 and so on, and must
  // keep "3".
  for (int i = 0; i < 200; ++i)
    repeats += "n" + std::to_string(i % 7) + "=" + std::to_string(i) + "&";
  inputs.push_back(repeats);
  // A fixed seed, and plain remainders instead of library distributions, give the same inputs on
  // every run and platform.
  std::mt19937 rng(3);
  // Few characters, chosen to collide: they form valid escapes (%2a), broken ones (%Z), separators
  // and repeated names.
  const std::string alphabet = "ab%2+&=;Z";
  for (int i = 0; i < 300; ++i) {
    std::string in;
    // Lengths run from 0 to 39, so the empty input can occur too.
    for (size_t n = rng() % 40; n > 0; --n) in += alphabet[rng() % alphabet.size()];
    inputs.push_back(in);
  }
  // Long inputs cross many scan blocks, and escaped ones decode more than the object holds.
  for (size_t size : {100, 1500, 5000}) {
    std::string in;
    while (in.size() < size) in += alphabet[rng() % alphabet.size()];
    inputs.push_back(in);
    std::string escaped;
    for (int i = 0; escaped.size() < size; ++i) {
      // Pair 0 is "k0%41=v%42+0", read as name "k0A" and value "vB 0". Names repeat from pair 97
      // on, which the 1500-byte input just reaches, so the later "vB 97" must not replace the
      // first value.
      escaped += "k" + std::to_string(i % 97) + "%41=v%42+" + std::to_string(i) + "&";
    }
    inputs.push_back(escaped);
  }
  for (const std::string& in : inputs) {
    const FormValues full = ParseQuery(in);
    const FirstValues first(in);
    // Fatal, so that the loop below never asks `first` for an index it does not have.
    ASSERT_EQ(first.size(), full.size()) << in;
    size_t i = 0;
    // The full parse is a sorted map, so walking both in step checks the order of the names as
    // well as their values.
    for (const auto& [name, values] : full) {
      EXPECT_EQ(first.name(i), name) << in;
      EXPECT_EQ(first.value(i), values.front()) << in;
      ++i;
    }
  }
}

// A query or form of more fields than the cap keeps none of them; pieces that are no field
// (empty, malformed) do not count. A multipart form of more parts fails the same way.
TEST(RequestValueTest, FormsOverTheFieldCapKeepNothing) {
  // n pairs, each ended by "&": "f0=v&f1=v&" or, with same_name, "f=v&f=v&".
  const auto fields = [](size_t n, bool same_name) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += (same_name ? std::string("f") : "f" + std::to_string(i)) + "=v&";
    }
    return out;
  };
  // Empty pieces, a bad escape and a semicolon. If one of them counted as a field, the case of
  // exactly kMaxFormFields between two runs of noise would go over the cap and keep nothing.
  const std::string noise = "&&x=%zz&k;=1&";
  const struct {
    std::string text;
    // The cap counts pairs, not distinct names: kMaxFormFields repeats of one name keep 1, and one
    // repeat more keeps 0.
    size_t want;  // fields kept
  } cases[] = {
      {fields(kMaxFormFields, false), kMaxFormFields},
      {noise + fields(kMaxFormFields, false) + noise, kMaxFormFields},
      {fields(kMaxFormFields, true), 1},
      {fields(kMaxFormFields + 1, false), 0},
      {fields(kMaxFormFields + 1, true), 0},
      {fields(500000, false), 0},
  };
  for (const auto& c : cases) {
    const FirstValues pairs(c.text);
    EXPECT_EQ(pairs.size(), c.want) << c.text.size();
    // Each case that expects 0 is over the cap, so the flag must be set for those and no others.
    EXPECT_EQ(pairs.too_many(), c.want == 0) << c.text.size();
  }

  // Through the request value: the body stays whole, the form and the query are empty.
  runtime::Heap heap;  // a run's, freeing the request's methods with it
  runtime::HeapScope scope{&heap};
  httpserver::Request r;
  // The method matters: an urlencoded body is read as a form only under POST, PUT or PATCH, and
  // another method would make this check pass for the wrong reason.
  r.method = "POST";
  // The trailing q=1 is a good pair, but it is lost with the rest.
  r.target = "/f?" + fields(kMaxFormFields + 1, false) + "&q=1";
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = fields(kMaxFormFields + 1, false);
  const Value v = RequestValue(r);
  const runtime::Object& f = *v.AsInstance()->Fields;
  EXPECT_EQ(f.Get("form_data")->Display(), "{}");
  EXPECT_EQ(f.Get("query")->Display(), "{}");
  EXPECT_EQ(f.Get("body")->text().size(), r.body.size());
  // The same request right at the cap, showing that the count alone emptied the form above.
  r.body = fields(kMaxFormFields, false);
  r.target = "/f?q=1";
  const Value kept = RequestValue(r);
  EXPECT_EQ(kept.AsInstance()->Fields->Get("form_data")->AsObject()->Entries().size(),
            kMaxFormFields);

  const auto parts = [](size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) {
      body +=
          "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
    }
    return body + "--B--\r\n";
  };
  MultipartForm form;
  EXPECT_TRUE(ParseMultipart(parts(kMaxFormFields), "B", &form));
  EXPECT_EQ(form.values.size(), kMaxFormFields);
  // One part too many fails the whole parse, which the request value turns into an empty form and
  // no files.
  EXPECT_FALSE(ParseMultipart(parts(kMaxFormFields + 1), "B", &form));
}

// Parameters of part headers: the first of a name counts, keys in any case, quotes unescaped.
TEST(RequestValueTest, MultipartParameters) {
  // The parameter is found after another one, with its key in capitals, and loses its quotes.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; charset=x; BOUNDARY=\"q r\""), "q r");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=a; boundary=b"), "a");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  // Part by part: the first `name` wins; a header with odd blanks and case is still read, and an
  // unquoted value keeps its backslash; a quoted one is unescaped to q"r, and its empty filename
  // leaves it a text field; the first `filename` wins and the type is trimmed; a disposition other
  // than form-data is skipped.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\n1\r\n"
      "--B\r\n content-disposition :\tform-data; NAME=c\\\"d ; x=y\r\n\r\n2\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"q\\\"r\"; filename=\"\"\r\n\r\n3\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=\"x.txt\"; filename=y\r\n"
      "Content-Type: text/plain \r\n\r\n4\r\n"
      "--B\r\nContent-Disposition: attachment; name=skip\r\n\r\n5\r\n"
      "--B--\r\n";
  MultipartForm form;
  ASSERT_TRUE(ParseMultipart(body, "B", &form));
  std::string fields;
  for (const auto& [name, values] : form.values) fields += name + "=" + values.front() + ";";
  EXPECT_EQ(fields, "a=1;c\\\"d=2;q\"r=3;");
  // Fatal, because files[0] is read next.
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_EQ(form.files[0].field, "f");
  EXPECT_EQ(form.files[0].filename, "x.txt");
  EXPECT_EQ(form.files[0].content_type, "text/plain");
  EXPECT_EQ(form.files[0].data, "4");
}

// Blanks around pairs and names are trimmed as Unicode white space, ASCII or not.
TEST(RequestValueTest, CookiePairsAroundWhiteSpace) {
  // The bytes C2 A0 and C2 85 are the UTF-8 forms of the no-break space and the next-line
  // character. They are trimmed at the ends of a pair, so "f=1" survives, but the letter in g's
  // value is no blank and that pair is dropped. An empty value, as in "e=", is kept.
  const struct {
    std::string header;
    std::string want;  // name=value pairs of the object, ";"-joined
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a=1; a=2;b=x", "a=1;b=x"},
      {"\u00A0a=1;\t b=2 \u00A0; c =3 ;  d=\"q\"", "a=1;b=2;c=3;d=q"},
      {"\xC2\x85 e=\xC2\xA0", "e="},
      {"f=1\xC2\xA0", "f=1"},
      {"\xC2\xA0", ""},
      {"g=\xC3\xA7; h=1", "h=1"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Kept in a variable, because the loop walks entries inside the object this value refers to.
    const Value cookies = CookieObject(c.header);
    for (const auto& [name, value] : cookies.AsObject()->Entries()) {
      if (!got.empty()) got += ";";
      got += name + "=" + std::string(value.text());
    }
    EXPECT_EQ(got, c.want) << c.header;
  }
}

}  // namespace
}  // namespace tavik::http
