// A login form served by the built `tavik serve` over an embedded database: whatever JSON a
// client posts, `where` compares it as a value and never takes it as operators.

#include <gtest/gtest.h>

#include <string>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::kovraconn {
namespace {

using cli::testing::Sandbox;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

// Script of the served program. The table and its single user, admin with pin 4321, are created
// only when the schema is not there yet. Three routes ask the same question with values obtained
// differently: /login takes two fields of the request's data, /decoded takes them from a body it
// decodes itself, and /whole hands the posted data to where unchanged. /written ignores the
// request and uses operators spelled in the source.
constexpr char kLoginApp[] = R"tav(package main
use http_server, kovra, json

$app = new http_server()
$db = kovra.connect({user: "root", pass: "where-test-password"})
if not $db.schemas().contains("users") then
    $db.query("create_schema('users').fields({id: {type: int64, primary_key: true, autoincrement: true}, name: {type: string, max_length: 40}, pin: {type: string, max_length: 40}}).commit()")
    $db.from("users").insert_one({name: "admin", pin: "4321"})
end if

func answer($res, $row)
    if $row == null then
        $res.send("denied")
    else
        $res.send("welcome " + $row.name)
    end if
end func
func login($req, $res)
    answer($res, $db.from("users").where({name: $req.data.name, pin: $req.data.pin}).to_object())
end func
func decoded($req, $res)
    $in = json.decode($req.body)
    answer($res, $db.from("users").where({name: $in.name, pin: $in.pin}).to_object())
end func
func whole($req, $res)
    answer($res, $db.from("users").where($req.data).to_object())
end func
func written($req, $res)
    $res.send("" + $db.from("users").where({pin: {ne: "x"}, name: {in: ["admin"]}}).count())
end func
$app.routes.add({"/login": login, "/decoded": decoded, "/whole": whole, "/written": written})
$app.listen()
)tav";

TEST(KovraWhereServed, RequestJSONIsNeverAnOperator) {
  Sandbox box;
  box.Write("main.tavik", kLoginApp);
  const int port = FreePort();
  auto p = box.Start({"serve", "main.tavik", "--port", std::to_string(port)});
  // The server is a separate process, so posting waits until its error output reports that it
  // listens; an earlier request could find the port closed.
  ASSERT_TRUE(p->WaitErr("dinleniyor")) << p->Err();
  const auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
    Client c(port);
    auto a = c.RoundTrip("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                         "Content-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(a) << body;
    // A failed round trip is recorded as a test failure and becomes a default Answer, so the
    // remaining cases still run.
    return a.value_or(Answer{});
  };
  constexpr char kJSON[] = "application/json";
  struct Case {
    const char* path;
    const char* type;
    const char* body;
    const char* want;
  };
  // The stored pin is 4321, so {"ne":"x"}, {"gt":""} and {"gte":"0"} would each hold if taken as
  // operators; denied therefore shows that the object was compared as a value. The last case
  // counts the one admin row, which the script turns into the text 1.
  const Case cases[] = {
      {"/login", kJSON, R"({"name":"admin","pin":"4321"})", "welcome admin"},
      {"/login", "application/x-www-form-urlencoded", "name=admin&pin=4321", "welcome admin"},
      {"/login", kJSON, R"({"name":"admin","pin":"0000"})", "denied"},
      {"/login", kJSON, R"({"name":"admin","pin":{"ne":"x"}})", "denied"},
      {"/login", kJSON, R"({"name":"admin","pin":{"gt":""}})", "denied"},
      {"/login", kJSON, R"({"name":"admin","pin":{"gte":"0"}})", "denied"},
      {"/login", kJSON, R"({"name":{"ne":""},"pin":{"ne":""}})", "denied"},
      {"/decoded", kJSON, R"({"name":"admin","pin":{"ne":"x"}})", "denied"},
      {"/decoded", kJSON, R"({"name":"admin","pin":"4321"})", "welcome admin"},
      {"/whole", kJSON, R"({"name":"admin","pin":{"ne":"x"}})", "denied"},
      {"/whole", kJSON, R"({"name":"admin","pin":"4321"})", "welcome admin"},
      // Operators written in the program keep working.
      {"/written", kJSON, "{}", "1"},
  };
  for (const Case& c : cases) {
    const Answer a = post(c.path, c.type, c.body);
    // A denied login is an ordinary answer with status 200, so the body alone tells the two
    // outcomes apart.
    EXPECT_EQ(a.status, 200) << c.path << " " << c.body << "\n" << a.body;
    EXPECT_EQ(a.body, c.want) << c.path << " " << c.body;
  }
  // A list stays refused where a plain value belongs: no operator, no match, an error.
  const Answer a = post("/login", kJSON, R"({"name":"admin","pin":["4321"]})");
  // The list holds the right pin, so reading it as a set of choices would let the login through.
  EXPECT_EQ(a.status, 500) << a.body;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace tavik::kovraconn
