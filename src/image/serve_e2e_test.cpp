// Pictures uploaded to the built `tavik serve`: what one client's upload may cost is bounded by
// its share of the process's picture memory and, for a progressive JPEG, by scans x pixels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"
#include "image/test_pictures.h"

namespace tavik::image {
namespace {

using cli::testing::Sandbox;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

constexpr char kApp[] = R"tav(package main
use http_server, fs

$app = new http_server()
func picture($req, $res)
    try
        $img = fs.image($req.files("photo").content)
        $res.send("" + $img.width + "x" + $img.height)
    catch ($e)
        $res.send("refused: " + $e.message)
    end try
end func
$app.routes.add({"/picture": picture})
$app.listen()
)tav";

// A progressive grey JPEG of `side` x `side`: a DC scan, then one scan per AC coefficient.
std::string ManyScans(int side) {
  static std::vector<jpeg_scan_info> script;
  script.clear();
  script.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k < 64; ++k) script.push_back({1, {0}, k, k, 0, 0});
  std::vector<uint8_t> grey(size_t(side) * side);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i % 251);
  return testing::MakeJpeg(side, side, JCS_GRAYSCALE, 1, grey, [](jpeg_compress_struct& c) {
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  });
}

TEST(PicturesServed, OneClientsUploadIsBounded) {
  Sandbox box;
  box.Write("main.tavik", kApp);
  const int port = FreePort();
  auto p = box.Start({"serve", "main.tavik", "--port", std::to_string(port)});
  ASSERT_TRUE(p->WaitErr("dinleniyor")) << p->Err();
  const auto upload = [&](const std::string& bytes) {
    const std::string body =
        "--XYZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        bytes + "\r\n--XYZ--\r\n";
    Client c(port);
    auto a = c.RoundTrip(
        "POST /picture HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(a);
    return a.value_or(Answer{}).body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"small", testing::ZeroPng(100, 80, 6, 8, 80), "100x80"},
      // 9000 x 9000 at 16-bit RGBA is 648 MB: within the process's 1 GiB, past one client's half.
      // The header alone is enough to refuse it.
      {"most of the budget", testing::ZeroPng(9000, 9000, 6, 16, 1),
       "bir istemci en fazla 536870912 bayt ayirabilir"},
      // 64 scans of 16 megapixels walk a billion pixels.
      {"progressive", ManyScans(4000), "tarama pikseli okunur"},
      {"progressive, small", ManyScans(256), "256x256"},
  };
  for (const Case& c : cases) {
    const std::string got = upload(c.bytes);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace tavik::image
